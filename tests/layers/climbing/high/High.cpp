#include "../low/Low.h"
#include "High.h"
#include "NotInTheTree.h"
