#pragma once
#include <QString>
#include <functional>

// Parts of the program that are not built yet are reached through stand-ins
// that do nothing but report the call here ("SorvexLog::click install total"),
// so tests see what the program asked of them.
void traceSeam(const QString& call);
// Null: calls go nowhere (the program's case).
void setSeamTracer(std::function<void(const QString& call)> tracer);
