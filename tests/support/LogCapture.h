#pragma once
#include <QMutex>
#include <QStringList>
#include <QtGlobal>

// Records every message the code under test logs, from any thread, while it
// lives (make it after QtTest has set up its own handler, e.g. in
// initTestCase). Warnings and worse still reach the previous handler (so they show in
// the test output); debug lines are only recorded.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    QStringList lines() const;
    // The lines logged at one level.
    QStringList lines(QtMsgType type) const;
    bool contains(const QString& line) const;
    // True when any line contains text anywhere.
    bool mentions(const QString& text) const;
    void clear();

private:
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};
