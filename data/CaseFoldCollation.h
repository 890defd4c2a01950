#pragma once
#include <QtGlobal>

class QSqlDatabase;

// The collation the store's name and path columns are declared with. SQLite's
// own NOCASE folds only the 26 ASCII letters, while the on-disk resolver and
// the engine's name keys fold every script (caseFold): with NOCASE a rename
// from "äpfel.txt" to "ÄPFEL.txt" found no row and was taken for a new file.
// This collation folds as caseFold does, so the three always agree.
inline constexpr char caseFoldCollationName[] = "CASEFOLD";

// Orders two UTF-8 texts by their folded code points: 0 exactly when their
// caseFold() forms are equal. A byte that is no part of valid UTF-8 counts
// as U+FFFD.
int compareCaseFolded(const char* a, qsizetype aLength, const char* b, qsizetype bLength);

// Makes the collation known to an open SQLite connection, which must have it
// before it touches a table declared with it. False when the connection is
// not an open SQLite one.
bool installCaseFoldCollation(const QSqlDatabase& db);
