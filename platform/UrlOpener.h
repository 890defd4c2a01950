#pragma once
#include <QUrl>

// Opens an address with the user's default handler (the web browser for
// http and https). The engine layers link no GUI module, so the desktop's
// opener lives above them (app/DesktopUrlOpener) and the program installs it
// at start; until one is installed nothing is opened. Any thread.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // false when nothing could be started.
    virtual bool open(const QUrl& url);

    static UrlOpener* instance();
    // The program's opener, or a test's; nullptr restores the one that opens
    // nothing.
    static void setInstance(UrlOpener* opener);
};

bool openUrl(const QUrl& url);
