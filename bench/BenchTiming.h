#pragma once
#include <QElapsedTimer>

// Wall-clock seconds one call of f takes.
template <typename F>
double seconds(F f)
{
    QElapsedTimer t;
    t.start();
    f();
    return t.nsecsElapsed() / 1e9;
}
