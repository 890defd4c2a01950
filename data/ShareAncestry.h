#pragma once
#include "data/SyncItem.h"

#include <QString>

// Whether one of the item's parent folders, as the database records them for
// that disk, is a share root. The engine, the context-menu commands and the
// status server ask the same question, so they share this walk. A damaged
// database (a folder below itself, a chain deeper than any real tree) answers
// false rather than walking on.
bool isBelowShareRoot(const QString& diskId, const SyncItem& item);
