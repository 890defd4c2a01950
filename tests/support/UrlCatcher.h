#pragma once
#include "platform/UrlOpener.h"

#include <QFile>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QUrl>

// Where the browser ends up for url: for the page of a signed-in hand-off
// (a file:// page that forwards the browser), the address it forwards to;
// else url itself. Read at once: the page does not stay.
inline QUrl browserDestination(const QUrl& url)
{
    if (!url.isLocalFile() || !url.fileName().startsWith(QLatin1String("handoff-")))
        return url;
    QFile page(url.toLocalFile());
    if (!page.open(QIODevice::ReadOnly))
        return QUrl();
    static const QRegularExpression refresh(QStringLiteral("http-equiv=\"refresh\" content=\"0; url=([^\"]*)\""));
    const QRegularExpressionMatch m = refresh.match(QString::fromUtf8(page.readAll()));
    if (!m.hasMatch())
        return QUrl();
    QString address = m.captured(1);
    address.replace(QLatin1String("&#39;"), QLatin1String("'"))
        .replace(QLatin1String("&quot;"), QLatin1String("\""))
        .replace(QLatin1String("&lt;"), QLatin1String("<"))
        .replace(QLatin1String("&gt;"), QLatin1String(">"))
        .replace(QLatin1String("&amp;"), QLatin1String("&"));
    return QUrl::fromEncoded(address.toLatin1());
}

// Takes the place of the browser: the program's URL opener while it lives,
// and a desktop URL handler when registered with
// QDesktopServices::setUrlHandler(scheme, &catcher, "open").
class UrlCatcher : public QObject, public UrlOpener {
    Q_OBJECT
public:
    UrlCatcher() { UrlOpener::setInstance(this); }
    ~UrlCatcher() override { UrlOpener::setInstance(nullptr); }

    // Where the browser went (a hand-off page read for its address), and
    // what the program handed over.
    QList<QUrl> opened;
    QList<QUrl> handed;

    Q_INVOKABLE bool open(const QUrl& url) override
    {
        handed << url;
        opened << browserDestination(url);
        return true;
    }
};
