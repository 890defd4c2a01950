#include "support/TestSupport.h"

#include <QDir>

QString testTempDir()
{
    const QString dir = qEnvironmentVariable("NIMBREL_TEST_TMP", QDir::tempPath());
    QDir().mkpath(dir);
    return dir;
}
