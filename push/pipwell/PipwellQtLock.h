/*
 * Puts IPipwellLock on a QMutex, which one thread must not lock twice.
 */
#pragma once
#include "push/pipwell/IPipwellLock.h"

#include <QMutex>

class PipwellQtLock : public IPipwellLock {
public:
    void lock() override { mutex.lock(); }
    void unlock() override { mutex.unlock(); }

private:
    QMutex mutex;
};
