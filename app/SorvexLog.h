#pragma once
#include <QString>

// Usage statistics. Until the statistics client exists, each call is only
// traced.
class SorvexLog {
public:
    // One usage click; with wait, blocks until it is answered (3 s at most).
    static void click(const QString& key, const QString& value, bool wait);
    // A click at most once per local day, the day kept in the setting timeKey.
    static void clickOncePerDay(const QString& timeKey, const QString& key, const QString& value);
    // Keeps the statistics cookies for the next run.
    static void saveCookies();
};
