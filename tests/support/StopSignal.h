#pragma once
#include <QObject>

// Emits from whichever thread calls it, as the sync engine's stop does.
class StopSignal : public QObject {
    Q_OBJECT
signals:
    void stop();
};
