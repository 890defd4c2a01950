/*
 * Drains any entries still unread before the QDirIterator base is destroyed.
 */
#include "data/DirIterator.h"

DirIterator::~DirIterator()
{
    while (hasNext())
        next();
}
