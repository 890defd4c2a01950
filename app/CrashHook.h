#pragma once
#include <QString>

// Sets up the hand-off of a crash dump to the reporter program. Until the
// crash handler exists it is only traced.
void installCrashHook(const QString& dumpPath, const QString& reporter, const QString& productName,
                      const QString& version);
