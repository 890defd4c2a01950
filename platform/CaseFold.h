#pragma once
#include <QString>

// The one folding used wherever names compare without regard to letter case
// (hash keys, the on-disk name resolver), so both always agree.
inline QString caseFold(const QString& text) { return text.toCaseFolded(); }
