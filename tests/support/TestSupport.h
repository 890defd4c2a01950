#pragma once
#include <QByteArray>
#include <QString>
#include <functional>

// A scratch folder private to this test process (run_test.sh provides it).
QString testTempDir();

// size bytes of fixed pseudo-random content: the same for a size on every
// call, different at every offset, so data out of place shows.
QByteArray patternData(qint64 size);

// Runs body(0) .. body(count - 1), each on a thread of its own, all at once,
// and returns when every thread has ended.
void runOnThreads(int count, const std::function<void(int index)>& body);

// Drops every credential-store entry ("cred...") from the settings and
// saves them, so no saved password can be loaded. False when saving failed.
bool dropSavedPassword();
