#pragma once
#include <QString>

// How two paths ("/" separators, letters compared exactly) lie in each other.
// Stateless and safe on any thread.

// Whether path is folder or lies below it.
bool isAtOrUnder(const QString& path, const QString& folder);
// The deepest folder both paths are or lie in; empty when they share none
// (one of them is relative).
QString deepestSharedFolder(const QString& first, const QString& second);
