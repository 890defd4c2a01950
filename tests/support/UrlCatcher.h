#pragma once
#include "platform/UrlOpener.h"

#include <QList>
#include <QObject>
#include <QUrl>

// Takes the place of the browser: the program's URL opener while it lives,
// and a desktop URL handler when registered with
// QDesktopServices::setUrlHandler(scheme, &catcher, "open").
class UrlCatcher : public QObject, public UrlOpener {
    Q_OBJECT
public:
    UrlCatcher() { UrlOpener::setInstance(this); }
    ~UrlCatcher() override { UrlOpener::setInstance(nullptr); }

    QList<QUrl> opened;

    Q_INVOKABLE bool open(const QUrl& url) override
    {
        opened << url;
        return true;
    }
};
