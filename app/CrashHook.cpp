#include "app/CrashHook.h"

#include "app/SeamTrace.h"

void installCrashHook(const QString& dumpPath, const QString& reporter, const QString& productName,
                      const QString& version)
{
    traceSeam(QStringLiteral("crash hook %1 %2 %3 %4").arg(dumpPath, reporter, productName, version));
}
