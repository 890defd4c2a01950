/*
 * Keeps a process-wide list of the pages this process wrote, each with a deadline, under one
 * mutex. write creates the page file, records it and, when an application object exists, schedules
 * an expiry sweep on that object's thread; every write also sweeps first, and removeAll,
 * registered once as a post routine, clears the rest at shutdown. removeLeftovers compares the
 * runtime folder's matching files with the list, so a listed page is never taken.
 */
#include "net/HandOffPage.h"

#include "net/NetLog.h"
#include "platform/posix/RuntimeFolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QTimer>
#include <algorithm>
#include <mutex>

int HandOffPage::lifetimeMs = 60000;

namespace {

struct Page {
    std::string name;
    QDeadlineTimer due;
};

QMutex pagesMutex;
QList<Page> livePages;

QString htmlEscaped(const QByteArray& text)
{
    // The encoded URL is ASCII, so Latin-1 reads it unchanged; the single quote is escaped as
    // well, which toHtmlEscaped leaves alone.
    return QString::fromLatin1(text).toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

// Nothing in it but the address; the browser goes on at once, with a link
// for one that does not follow by itself.
std::string pageText(const QUrl& address)
{
    const QByteArray encoded = address.toEncoded();
    const QString attribute = htmlEscaped(encoded);
    QString text = QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                                  "<meta name=\"referrer\" content=\"no-referrer\">\n"
                                  "<meta http-equiv=\"refresh\" content=\"0; url=%1\">\n"
                                  "<title>Nimbrel</title></head>\n"
                                  "<body><a href=\"%1\">Nimbrel</a></body></html>\n")
                       .arg(attribute);
    return text.toStdString();
}

void removeExpired(bool all)
{
    QMutexLocker locker(&pagesMutex);
    // Walks backwards so removeAt never shifts an entry not yet visited.
    for (qsizetype i = livePages.size() - 1; i >= 0; --i) {
        if (all || livePages[i].due.hasExpired()) {
            removeRuntimeFile(livePages[i].name);
            livePages.removeAt(i);
        }
    }
}

} // namespace

QUrl HandOffPage::write(const QUrl& address)
{
    static std::once_flag once;
    // Registered once for the process, so repeated writes do not stack exit routines.
    std::call_once(once, [] { qAddPostRoutine(&HandOffPage::removeAll); });
    removeExpired(false);

    const std::string name = createRuntimeFile(namePrefix, nameSuffix, pageText(address));
    if (name.empty()) {
        qCWarning(lcNet, "no hand-off page could be written (errno %d)", errno);
        return QUrl();
    }
    const QString folder = QString::fromStdString(runtimeFolder());
    {
        QMutexLocker locker(&pagesMutex);
        // The deadline starts before the timer below, so when that timer fires after the same
        // lifetimeMs this page has already expired and the sweep removes it.
        livePages.append(Page{name, QDeadlineTimer(lifetimeMs)});
    }
    // The removal runs on the application's thread, whichever thread wrote.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        const int after = lifetimeMs;
        QMetaObject::invokeMethod(
            app,
            [app, after] { QTimer::singleShot(after, Qt::PreciseTimer, app, [] { removeExpired(false); }); },
            Qt::QueuedConnection);
    }
    return QUrl::fromLocalFile(folder + QLatin1Char('/') + QString::fromStdString(name));
}

void HandOffPage::removeAll()
{
    removeExpired(true);
}

int HandOffPage::removeLeftovers()
{
    QMutexLocker locker(&pagesMutex);
    int removed = 0;
    // The lock keeps the live list still while each matching file is checked; only files actually
    // removed are counted.
    for (const std::string& name : createdRuntimeFiles(namePrefix, nameSuffix)) {
        const bool live =
            std::any_of(livePages.cbegin(), livePages.cend(), [&name](const Page& page) { return page.name == name; });
        if (!live && removeRuntimeFile(name))
            ++removed;
    }
    if (removed > 0)
        qCInfo(lcNet, "hand-off pages of an earlier run removed: %d", removed);
    return removed;
}

QStringList HandOffPage::pages()
{
    const QString folder = QString::fromStdString(runtimeFolder());
    QStringList out;
    QMutexLocker locker(&pagesMutex);
    for (const Page& page : livePages)
        out << folder + QLatin1Char('/') + QString::fromStdString(page.name);
    return out;
}
