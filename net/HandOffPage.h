#pragma once
#include <QString>
#include <QStringList>
#include <QUrl>

// The browser's way into a signed-in page without the login cookies ever
// standing on a command line (which every user of the machine can read while
// the opener and the browser run): a small page in the private runtime
// folder sends the browser on to the hand-off address, and the browser is
// given only the page's file:// address. Each page is removed a short while
// after it was written, and at exit; what a run could not remove (it was
// killed, or the machine lost power) the next instance does. Any thread.
class HandOffPage {
public:
    // Writes a page that takes the browser to address; its file:// URL, or
    // an empty URL when no page could be written.
    static QUrl write(const QUrl& address);
    // Removes every page still there.
    static void removeAll();
    // Removes the pages an earlier run left: every page in the runtime
    // folder, by its name's shape, but this process's own. Only the one
    // running instance may, as pages of another are not its to take; the
    // count removed.
    static int removeLeftovers();
    // The pages still there, as paths.
    static QStringList pages();

    // How long a page stays for the browser to read it (test seam).
    static int lifetimeMs;
    static constexpr const char* namePrefix = "handoff-";
    static constexpr const char* nameSuffix = ".html";
};
