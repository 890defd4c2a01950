#pragma once
#include <QThread>

// Lowers the calling thread's scheduling weight for a QThread priority:
// nice +10 for Idle and Lowest, +5 for Low, nothing otherwise. Call it first
// in run() of a thread started with InheritPriority. (Qt maps IdlePriority to
// SCHED_IDLE here, which child threads inherit and which starves them on a
// busy machine.)
void lowerCurrentThreadPriority(QThread::Priority priority);
