#include "app/SorvexLog.h"

#include "app/SeamTrace.h"

void SorvexLog::click(const QString& key, const QString& value, bool wait)
{
    traceSeam(QStringLiteral("SorvexLog::click %1 %2%3").arg(key, value, wait ? QStringLiteral(" wait") : QString()));
}

void SorvexLog::clickOncePerDay(const QString& timeKey, const QString& key, const QString& value)
{
    traceSeam(QStringLiteral("SorvexLog::clickOncePerDay %1 %2 %3").arg(timeKey, key, value));
}

void SorvexLog::saveCookies()
{
    traceSeam(QStringLiteral("SorvexLog::saveCookies"));
}
