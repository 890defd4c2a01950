#pragma once
#include "support/QtTestDefaults.h"

#include <QProcess>
#include <QString>

// Another process that keeps a file open (read-only) until it is destroyed.
class FileHolder {
public:
    explicit FileHolder(const QString& path)
    {
        process.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), QStringLiteral("exec 3<\"$1\" && echo ready && exec sleep 60"),
                       QStringLiteral("sh"), path});
    }
    ~FileHolder() { release(); }
    // True once the child has the file open.
    bool isHolding()
    {
        while (!process.canReadLine())
            if (!process.waitForReadyRead(OutcomeWaitMs))
                return false;
        return process.readLine().trimmed() == "ready";
    }
    void release()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(OutcomeWaitMs);
        }
    }

private:
    QProcess process;
};
