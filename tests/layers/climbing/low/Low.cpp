#include "Low.h"
#include "low/Low.h"
#include "Low.moc"
