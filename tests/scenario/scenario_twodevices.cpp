// Two devices on one account, each a real Nimbrel with its own root and X
// screen, against the stand-in service program: start-up, pushes, changes
// travelling both ways, the service's requests and notices, the file
// manager's side, the settings window, the push channel closing, a second
// start closing the program and the installation's removal. Nothing any
// device or the service held may be lost on the way.
#include "app/SyncThread.h"
#include "platform/posix/RegistryStore.h"
#include "scenario/ScenarioChecks.h"
#include "service/Wiring.h"
#include "service/WiringDisplay.h"
#include "support/DbInspect.h"
#include "support/NothingLostOracle.h"
#include "support/RecordingProgram.h"
#include "support/ScratchFiles.h"
#include "support/Shots.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>
#include <cstdio>
#include <memory>

namespace {

// A change's way from one device to the other under load: a pass on each
// side (the first after its settle time, the second perhaps after a pass
// still running there) and a push between them.
constexpr int travelMs = 40000;
// A file the test writes may be met by a pass while the test still has it
// open (under load the test can be held up between its open and its close):
// that pass fails on the file in use, and the program tries again after its
// own retry, which the writer's close does not shorten.
constexpr int writtenTravelMs = SyncThread::accessErrorRetryMs + travelMs;

const QString kLogin = QStringLiteral("tester");
const QString kPassword = QStringLiteral("secret");

QString shotsDir()
{
    return QStringLiteral(NIMBREL_TEST_BUILD_DIR "/shots/scenario");
}

QString resourceImage(const char* name)
{
    return QStringLiteral(NIMBREL_TEST_SOURCE_DIR "/resources/image/res/") + QLatin1String(name);
}

QString sha1Of(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// One entry of the service's request log.
struct Request {
    QString endpoint;
    QString path;
    QHash<QString, QString> query;
    QHash<QString, QString> form;
    QString text; // everything above in one line, for plain searches
};

// Polls until done() holds or timeoutMs has passed.
template <typename Done>
bool pollUntil(Done done, int timeoutMs, int stepMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return done();
        QTest::qWait(stepMs);
    }
    return true;
}

// The last lines of text, indented.
QString lastLines(const QString& text, int count)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    lines = lines.mid(qMax<qsizetype>(0, lines.size() - count));
    if (lines.isEmpty())
        return QStringLiteral("  (nothing)\n");
    return QStringLiteral("  ") + lines.join(QStringLiteral("\n  ")) + QLatin1Char('\n');
}

} // namespace

// One device: its root, its screen and its running program.
struct Device {
    std::unique_ptr<DeviceRoot> root;
    std::unique_ptr<WiringDisplay> display;
    QProcess* program = nullptr;
    QString deviceId;

    QString name() const { return root->name(); }
    QString folder() const { return root->syncFolder(); }
    QString database() const { return root->dataFolder() + QStringLiteral("/nimbrel.sqlite"); }
    QString log() const { return programLog(root->dataFolder()); }
    // What the device's programs get on top of the root's environment.
    QProcessEnvironment screen() const
    {
        QProcessEnvironment extra;
        const QMap<QString, QString> add =
            display->additions(root->environment().value(QStringLiteral("PATH")));
        for (auto it = add.cbegin(); it != add.cend(); ++it)
            extra.insert(it.key(), it.value());
        // The X keyboard library hands counted, unterminated strings to
        // strndup, which strict string checks misread as overflows.
        extra.insert(QStringLiteral("ASAN_OPTIONS"),
                     QStringLiteral("detect_leaks=1:abort_on_error=0:strict_string_checks=0"));
        return extra;
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = root->environment();
        display->applyTo(env);
        return env;
    }
};

class ScenarioTwoDevices : public QObject {
    Q_OBJECT

    Wiring wiring;
    Device a, b;
    NothingLostOracle oracle;

    QList<Request> requests(int from = 0) const;
    int requestCount() const;
    QList<TreeEntry> serverTree() const;
    void checkTreeEquals(const Device& device);
    QString logSince(const Device& device, int from) const { return device.log().mid(from); }

    // Every wait of the run: polls until done() holds or timeoutMs has
    // passed. One that fails says why on the test's output, since the
    // devices' folders do not outlast a CI run: see explainWait.
    template <typename Done>
    bool waitFor(Done done, int timeoutMs, const QString& file = QString(), int stepMs = 100) const
    {
        if (pollUntil(done, timeoutMs, stepMs))
            return true;
        explainWait(timeoutMs, file);
        return false;
    }
    // Prints the end of each device's log (and of its output, where a
    // sanitizer or a crash speaks), the devices' rows for the file, and the
    // service's requests about it (by name or by an id the rows hold); with
    // no file named, the service's last requests.
    void explainWait(int timeoutMs, const QString& file) const;

private slots:
    void initTestCase();
    void start();
    void putAsThirdDevice();
    void localChangesTravel();
    void fullSyncRequested();
    void noticeShownOnce();
    void fileManagerCommand();
    void settingsWindow();
    void pushChannelClosed();
    void secondStartCloses();
    void removalKeepsTheFolder();
    void nothingLost();
    void cleanupTestCase();
};

QList<Request> ScenarioTwoDevices::requests(int from) const
{
    QList<Request> out;
    const QStringList lines = wiring.control(QStringLiteral("REQUESTS %1").arg(from));
    for (const QString& line : lines) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o.isEmpty())
            continue;
        Request r;
        r.endpoint = o.value("endpoint").toString();
        r.path = o.value("path").toString();
        const QJsonObject query = o.value("query").toObject();
        for (auto it = query.begin(); it != query.end(); ++it)
            r.query.insert(it.key(), it.value().toString());
        const QJsonObject form = o.value("form").toObject();
        for (auto it = form.begin(); it != form.end(); ++it)
            r.form.insert(it.key(), it.value().toString());
        r.text = line;
        out << r;
    }
    return out;
}

int ScenarioTwoDevices::requestCount() const
{
    const QStringList answer = wiring.control(QStringLiteral("REQUESTS 1000000000"));
    return answer.isEmpty() ? -1 : answer.last().section(' ', 1, 1).toInt();
}

void ScenarioTwoDevices::explainWait(int timeoutMs, const QString& file) const
{
    const QString name = file.section(QLatin1Char('/'), -1);
    QString text = QStringLiteral("=== a wait of %1 ms failed%2\n")
                       .arg(timeoutMs)
                       .arg(file.isEmpty() ? QString() : QStringLiteral(" on ") + file);
    QStringList ids;
    for (const Device* device : {&a, &b}) {
        if (!device->root)
            continue;
        text += QStringLiteral("--- %1's program log, its end:\n").arg(device->name()) + lastLines(device->log(), 80);
        const QString output = QString::fromUtf8(readFile(device->root->outputFile()));
        if (!output.trimmed().isEmpty())
            text += QStringLiteral("--- %1's output, its end:\n").arg(device->name()) + lastLines(output, 20);
        if (name.isEmpty())
            continue;
        QString quoted = name;
        quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
        const QStringList rows = sqlRows(
            device->database(),
            QStringLiteral("SELECT FILEID, FULLPATH, STATUS, FILESIZE, HASHADDR, REVISIONID FROM DISKFILE "
                           "WHERE FILENAME = '%1'")
                .arg(quoted));
        text += QStringLiteral("--- %1's rows of %2 (id|path|status|size|hash|revision):\n").arg(device->name(), name)
                + lastLines(rows.join(QLatin1Char('\n')), 20);
        for (const QString& row : rows)
            ids << row.section(QLatin1Char('|'), 0, 0);
    }
    ids.removeAll(QString());
    ids.removeAll(QStringLiteral("<null>"));
    ids.removeDuplicates();
    QStringList lines;
    const QStringList all = wiring.control(QStringLiteral("REQUESTS"));
    for (const QString& line : all) {
        if (line.startsWith(QLatin1String("OK")))
            continue;
        bool about = name.isEmpty() || line.contains(name)
                     || line.contains(QString::fromLatin1(QUrl::toPercentEncoding(name)));
        for (const QString& id : ids)
            about = about || line.contains(id);
        if (about)
            lines << line;
    }
    const QString which = name.isEmpty() ? QStringLiteral("its last requests")
                                         : QStringLiteral("its requests about %1 (ids %2)").arg(name, ids.join(' '));
    text += QStringLiteral("--- the service (%1 requests in all), %2:\n")
                .arg(all.isEmpty() ? 0 : all.size() - 1)
                .arg(which)
            + lastLines(lines.join(QLatin1Char('\n')), 60);
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QList<TreeEntry> ScenarioTwoDevices::serverTree() const
{
    QList<TreeEntry> tree;
    for (const QString& line : wiring.control(QStringLiteral("TREE"))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() != 3)
            continue;
        TreeEntry entry;
        entry.path = fields.at(0);
        entry.isDir = fields.at(1) == QLatin1String("D");
        entry.size = entry.isDir ? 0 : fields.at(1).toLongLong();
        entry.hash = fields.at(2).toLower();
        tree << entry;
    }
    return tree;
}

void ScenarioTwoDevices::checkTreeEquals(const Device& device)
{
    const QStringList differences = treeDifferences(scanLocalTree(device.folder()), serverTree());
    QVERIFY2(differences.isEmpty(), qPrintable(device.root->name() + ": " + differences.join('\n')));
}

void ScenarioTwoDevices::initTestCase()
{
    // In the build tree, so a failed run leaves the devices' logs to read.
    const QString top = QStringLiteral(NIMBREL_TEST_BUILD_DIR "/scenario");
    QDir(top).removeRecursively();
    QVERIFY(QDir().mkpath(top));
    QDir(shotsDir()).removeRecursively();
    QVERIFY(QDir().mkpath(shotsDir()));
    QVERIFY2(wiring.startCloud({QStringLiteral("--demo")}, top + QStringLiteral("/cloud.err")),
             qPrintable(QString::fromUtf8(readFile(top + QStringLiteral("/cloud.err")))));
    for (Device* device : {&a, &b}) {
        const QString name = device == &a ? QStringLiteral("A") : QStringLiteral("B");
        device->root = std::make_unique<DeviceRoot>(top, name);
        device->display = std::make_unique<WiringDisplay>(top + QStringLiteral("/screen-") + name);
        QVERIFY2(device->display->start(), qPrintable(device->display->error()));
        QVERIFY2(wiring.seed(*device->root, QStringLiteral("PC-") + name),
                 qPrintable(QString::fromUtf8(readFile(device->root->outputFile()))));
        device->deviceId = sqlRows(device->database(), QStringLiteral("SELECT SYNCID FROM DISKUSER")).value(0);
        QVERIFY(!device->deviceId.isEmpty());
    }
    QVERIFY(a.deviceId != b.deviceId);
}

// Each device in turn, so the service's log tells their calls apart.
void ScenarioTwoDevices::start()
{
    for (Device* device : {&a, &b}) {
        const int from = requestCount();
        QVERIFY(from >= 0);
        device->program = wiring.startNimbrel(*device->root, {}, device->screen());
        QVERIFY(device->program);
        QVERIFY2(waitFor([&] { return Wiring::waitForText(device->root->logFile(), QStringLiteral("synced 0"), 0); },
                         60000),
                 qPrintable(device->name() + ": no first pass"));
        const QString log = device->log();
        QVERIFY(log.contains(QLatin1String("main start")));

        // The controller's start, then the engine's session set-up, then the
        // thread's status server, listener and watcher, then the first pass.
        QString why;
        QVERIFY2(inOrder(log.split(QLatin1Char('\n')),
                         {"main start", "SyncStartup initialize", "SyncStartup login", "set sync state = 6",
                          "start sync thread", "start ipc thread", "start VelkoOn thread",
                          "start file system watcher", "velkoOnConnected", "sync start", "synced 0"},
                         &why),
                 qPrintable(device->name() + ": " + why));
        QStringList calls;
        for (const Request& r : requests(from)) {
            if (r.endpoint == QLatin1String("click") && !r.text.contains(QLatin1String("user=DAV")))
                continue; // clicks other than the daily ping, sent without waiting
            calls << r.endpoint;
        }
        QVERIFY2(inOrder(calls, {"version", "login", "click", "info/host", "account/info", "device/info"}, &why),
                 qPrintable(device->name() + ": " + why));
    }

    // One subscription each, on the push server's TLS port, naming its
    // device: "USER pc_<login cookie>_<device id> ...".
    const QStringList users = linesWith(wiring.control(QStringLiteral("PUSHLINES")).join(QLatin1Char('\n')),
                                        {QStringLiteral("\tUSER ")});
    QCOMPARE(users.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QString id = (i == 0 ? a : b).deviceId;
        QVERIFY2(users.at(i).contains(QLatin1Char('_') + id + QLatin1Char('@')), qPrintable(users.at(i) + " " + id));
    }

    for (Device* device : {&a, &b}) {
        checkTreeEquals(*device);
        // A later pass may be running (the other device's start pushes a
        // history note, a watcher note after the first pass retries): what
        // counts is that the state settles at synced.
        QString status;
        waitFor([&] { return (status = diskStatus(device->database())) == QLatin1String("G"); }, OutcomeWaitMs);
        QCOMPARE(status, QStringLiteral("G"));
        QCOMPARE(statusAnswer(device->environment(), device->folder() + QStringLiteral("/Docs/a.txt")),
                 QStringLiteral("G"));
    }
    oracle.recordBefore(scanLocalTree(a.folder()), serverTree());
    oracle.recordBefore(scanLocalTree(b.folder()), {});

    // A's icon in the tray host: the synced picture's green, none of the
    // other states' colours.
    QVERIFY2(waitFor([&] { return a.display->waitForTrayIcons(1, 0); }, OutcomeWaitMs),
             "the icon never docked in the tray host");
    const QColor good = dominantColour(QImage(resourceImage("16_good.png")).convertToFormat(QImage::Format_ARGB32));
    QList<QColor> others;
    for (const char* picture : {"16_failed.png", "16_unknown.png", "16_transferring01.png"})
        others << dominantColour(QImage(resourceImage(picture)).convertToFormat(QImage::Format_ARGB32));
    QImage screen;
    QRect strip;
    int green = 0;
    waitFor([&] {
        const QString out = shotsDir() + QStringLiteral("/1_tray_A.png");
        if (!a.display->grab(out))
            return false;
        screen = QImage(out).convertToFormat(QImage::Format_ARGB32);
        strip = a.display->trayHostGeometry();
        green = pixelsNear(screen, strip, good, 24);
        return green >= 20;
    }, OutcomeWaitMs, QString(), 500);
    QVERIFY2(green >= 20, qPrintable(QStringLiteral("%1 green pixels in the tray host at %2,%3 %4x%5")
                                         .arg(green)
                                         .arg(strip.x())
                                         .arg(strip.y())
                                         .arg(strip.width())
                                         .arg(strip.height())));
    for (const QColor& other : others)
        QVERIFY2(pixelsNear(screen, strip, other, 24) < 5, qPrintable(other.name()));
}

void ScenarioTwoDevices::putAsThirdDevice()
{
    const QStringList answer = wiring.control(QStringLiteral("PUT /Docs/from-third.txt 3000"));
    QVERIFY2(Wiring::answeredOk(answer), qPrintable(answer.join('\n')));
    const QString hash = answer.last().section(QLatin1Char(' '), 2, 2);
    QCOMPARE(hash.size(), 40);
    QVERIFY2(answer.last().section(QLatin1Char(' '), 3, 3).toLongLong() > 0, "no history push left the service");
    QElapsedTimer clock;
    clock.start();
    for (Device* device : {&a, &b}) {
        const QString path = device->folder() + QStringLiteral("/Docs/from-third.txt");
        // Brought by the push: without it the change would wait for a poll
        // or the hourly pass, far later.
        const int left = int(qMax<qint64>(0, 30000 - clock.elapsed()));
        QVERIFY2(waitFor([&] { return sha1Of(readFile(path)) == hash; }, left, QStringLiteral("/Docs/from-third.txt")),
                 qPrintable(device->name() + QStringLiteral(": not there within 30 s")));
    }
}

void ScenarioTwoDevices::localChangesTravel()
{
    // A file has arrived when it holds the data and its device tells the
    // file manager it is synced: a change made while the download still
    // finishes is one the device cannot tell from a clash, and it keeps it
    // beside the service's file.
    const auto arrived = [](const Device& device, const QString& path, const QByteArray& data) {
        return readFile(path) == data && statusAnswer(device.environment(), path) == QLatin1String("G");
    };

    // Written in A: the watcher, a pass, the upload, the push, B's pass.
    const QByteArray first = QByteArrayLiteral("written in A\n").repeated(500);
    QVERIFY(writeFile(a.folder() + QStringLiteral("/Docs/from-a.txt"), first));
    const QString inB = b.folder() + QStringLiteral("/Docs/from-a.txt");
    QVERIFY2(waitFor([&] { return arrived(b, inB, first); }, writtenTravelMs, QStringLiteral("/Docs/from-a.txt")),
             "A's new file never reached B");

    // Edited in B, most likely while B's pass that brought the file still
    // runs.
    const QByteArray edited = QByteArrayLiteral("edited in B\n").repeated(300);
    QVERIFY(writeFile(inB, edited));
    const QString inA = a.folder() + QStringLiteral("/Docs/from-a.txt");
    QVERIFY2(waitFor([&] { return arrived(a, inA, edited); }, writtenTravelMs, QStringLiteral("/Docs/from-a.txt")),
             "B's edit never reached A");

    // Renamed in A.
    QVERIFY(QFile::rename(inA, a.folder() + QStringLiteral("/Docs/renamed-in-a.txt")));
    const QString renamedInB = b.folder() + QStringLiteral("/Docs/renamed-in-a.txt");
    QVERIFY2(waitFor([&] { return readFile(renamedInB) == edited && !QFile::exists(inB); }, travelMs,
                     QStringLiteral("/Docs/renamed-in-a.txt")),
             "A's rename never reached B");
    for (Device* device : {&a, &b})
        QVERIFY2(waitFor([&] { return treeDifferences(scanLocalTree(device->folder()), serverTree()).isEmpty(); },
                         OutcomeWaitMs),
                 qPrintable(device->name()));
}

void ScenarioTwoDevices::fullSyncRequested()
{
    const QString rootId = wiring.control(QStringLiteral("ACCOUNT")).value(0).section(QLatin1Char(' '), 2, 2);
    QVERIFY(!rootId.isEmpty());
    const int from = requestCount();
    const QHash<Device*, int> logged{{&a, int(a.log().size())}, {&b, int(b.log().size())}};
    const QStringList sent = wiring.control(QStringLiteral("SEND :s MSG SYNC F all"));
    QVERIFY2(Wiring::answeredOk(sent) && sent.last() == QLatin1String("OK 2"), qPrintable(sent.join('\n')));
    for (Device* device : {&a, &b}) {
        const int offset = logged.value(device);
        QString why;
        QVERIFY2(waitFor([&] {
            return inOrder(logSince(*device, offset).split(QLatin1Char('\n')),
                           {"Request sync by VelkoOn", "sync start", "synced 0"}, &why);
        }, OutcomeWaitMs), qPrintable(device->name() + ": " + why));
    }
    // A full pass lists the root folder from the server; a history replay
    // does not.
    int rootListings = 0;
    for (const Request& r : requests(from)) {
        if (r.endpoint == QLatin1String("metadata") && r.path.contains(rootId))
            ++rootListings;
    }
    QVERIFY2(rootListings >= 2, qPrintable(QString::number(rootListings)));
}

namespace {

// Silent, unlike probe(): a search tries many places that do not match.
bool near(const QImage& image, QPoint at, const QColor& colour, int tolerance)
{
    if (!image.rect().contains(at))
        return false;
    const QColor c = image.pixelColor(at);
    return qAbs(c.red() - colour.red()) <= tolerance && qAbs(c.green() - colour.green()) <= tolerance
           && qAbs(c.blue() - colour.blue()) <= tolerance;
}

// The toast stack's window on a screen: found by its folder picture and its
// close button, at the right edge of the work area (no window manager: the
// whole screen). Empty when it is not there.
QRect findToast(const QImage& screen)
{
    const QImage frame(resourceImage("bg_alert.png"));
    const QImage folder = QImage(resourceImage("ic_folder.png")).convertToFormat(QImage::Format_ARGB32);
    const QImage close = QImage(resourceImage("bt_close01.png")).convertToFormat(QImage::Format_ARGB32);
    const QPoint mid(folder.width() / 2, folder.height() / 2);
    const int left = screen.width() - 1 - frame.width();
    for (int top = 0; top + 40 < screen.height(); ++top) {
        const QPoint origin(left, top);
        if (near(screen, origin + QPoint(9, 10) + mid, folder.pixelColor(mid), 8)
            && near(screen, origin + QPoint(321 + 3, 12 + 3), close.pixelColor(3, 3), 8))
            return QRect(origin, QPoint(screen.width() - 1, screen.height() - 1));
    }
    return QRect();
}

} // namespace

void ScenarioTwoDevices::noticeShownOnce()
{
    const QString line = QStringLiteral("SEND :s MSG NOTI 7 all https://%1/n").arg(wiring.cloud().host);
    QVERIFY(Wiring::answeredOk(wiring.control(line)));
    QHash<Device*, QRect> shown;
    for (Device* device : {&a, &b}) {
        QVERIFY2(waitFor([&] { return savedSetting(device->database(), QStringLiteral("LastNotiId")) == "7"; }, OutcomeWaitMs),
                 qPrintable(device->name()));
        QImage screen;
        QRect toast;
        int lastTop = -1;
        waitFor([&] {
            const QString out = shotsDir() + QStringLiteral("/5_notice_") + device->name() + QStringLiteral(".png");
            if (!device->display->grab(out))
                return false;
            screen = QImage(out).convertToFormat(QImage::Format_ARGB32);
            toast = findToast(screen);
            // Risen to its full height: its top stays where it was a grab
            // before.
            const bool still = toast.isValid() && toast.top() == lastTop;
            lastTop = toast.isValid() ? toast.top() : -1;
            return still;
        }, OutcomeWaitMs, QString(), 500);
        QVERIFY2(toast.isValid(), qPrintable(device->name() + ": no toast at the corner"));
        // The notice's link, in the accent colour, in the newest item.
        const int link = pixelsNear(screen, QRect(toast.topLeft() + QPoint(20, 30), QSize(300, 40)),
                                    QColor(0x52, 0x6f, 0xe4), 40);
        QVERIFY2(link >= 15, qPrintable(QStringLiteral("%1: %2 link pixels").arg(device->name()).arg(link)));
        // Its frame reaches the corner: no bare root there.
        QVERIFY(!near(screen, QPoint(screen.width() - 3, screen.height() - 3), Qt::black, 4));
        shown.insert(device, toast);
    }

    // The same notice again: nothing new on either screen.
    QVERIFY(Wiring::answeredOk(wiring.control(line)));
    QTest::qWait(3000);
    for (Device* device : {&a, &b}) {
        const QString out = shotsDir() + QStringLiteral("/5_notice_again_") + device->name() + QStringLiteral(".png");
        QVERIFY(device->display->grab(out));
        const QRect toast = findToast(QImage(out).convertToFormat(QImage::Format_ARGB32));
        QVERIFY2(toast.isValid(), qPrintable(device->name()));
        // A new item would raise the stack's top; a faded one lowers it.
        QVERIFY2(toast.top() >= shown.value(device).top(),
                 qPrintable(QStringLiteral("%1: top %2 -> %3")
                                .arg(device->name())
                                .arg(shown.value(device).top())
                                .arg(toast.top())));
        QCOMPARE(savedSetting(device->database(), QStringLiteral("LastNotiId")), QStringLiteral("7"));
    }
}

void ScenarioTwoDevices::fileManagerCommand()
{
#ifndef NIMBREL_SHELLHOST
    QSKIP("the file manager's host program is not built in this tree");
#else
    const QString host = QStringLiteral(NIMBREL_SHELLHOST);
    const QString file = a.folder() + QStringLiteral("/Docs/a.txt");
    const QProcessEnvironment env = a.environment();
    QByteArray said;
    QCOMPARE(runToEnd(host, {QStringLiteral("overlay"), file}, env, OutcomeWaitMs, &said), 0);
    QVERIFY2(said.startsWith("overlay 1 "), said.constData()); // the synced picture

    QCOMPARE(runToEnd(host, {QStringLiteral("menu"), file}, env, OutcomeWaitMs, &said), 0);
    QString offset;
    for (const QString& line : QString::fromUtf8(said).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("item "))
            && line.section(QLatin1Char(' '), 2) == QStringLiteral("Nimbrel 가기"))
            offset = line.section(QLatin1Char(' '), 1, 1);
    }
    QVERIFY2(!offset.isEmpty(), said.constData());

    // The installation's "run" value names the program; here a wrapper that
    // runs it and keeps its arguments and exit code.
    const QString wrapper = a.root->root() + QStringLiteral("/run-nimbrel");
    QVERIFY(writeRecordingProgram(wrapper, 0,
                                  "\"" + Wiring::program(Wiring::Program::Nimbrel).toUtf8()
                                      + "\" \"$@\"\necho $? > \"$0.exit\""));
    {
        const QByteArray saved = qgetenv("XDG_CONFIG_DIRS");
        qputenv("XDG_CONFIG_DIRS", a.root->configDirs().toUtf8());
        const bool set = RegistryStore::setString(RegistryStore::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel", "run",
                                                  wrapper.toStdString());
        qputenv("XDG_CONFIG_DIRS", saved);
        QVERIFY(set);
    }

    const QString docsId = serviceItemId(QByteArray("https://") + wiring.cloud().host.toUtf8(), kLogin, kPassword,
                                         QStringLiteral("/Docs"));
    QVERIFY(!docsId.isEmpty());
    const int from = requestCount();
    QCOMPARE(runToEnd(host, {QStringLiteral("run"), file, offset}, env, OutcomeWaitMs, &said), 0);
    QVERIFY2(said.contains("result 0x00000000"), said.constData());
    QVERIFY2(waitFor([&] { return QFile::exists(wrapper + QStringLiteral(".exit")); }, OutcomeWaitMs),
             "the second start never ended");
    QCOMPARE(recordedArguments(wrapper), QStringList({QStringLiteral("-openweb"), QStringLiteral("/Docs")}));
    QCOMPARE(readFile(wrapper + QStringLiteral(".exit")).trimmed(), QByteArray("0"));

    // The running instance hands the folder's page to the browser through
    // the login hand-off, and counts the click.
    QVERIFY2(waitFor([&] { return a.display->waitForUrl(QStringLiteral("cookielogin.do"), 0); }, OutcomeWaitMs),
             qPrintable(a.display->openedUrls().join('\n')));
    const QUrl handOff(a.display->openedUrls().last());
    const QString target = QUrlQuery(handOff).queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
    QVERIFY2(target.endsWith(QStringLiteral("folderid=") + docsId), qPrintable(target));
    QVERIFY2(waitFor([&] {
        for (const Request& r : requests(from)) {
            if (r.endpoint == QLatin1String("click") && r.text.contains(QLatin1String("menu=norfweb")))
                return true;
        }
        return false;
    }, OutcomeWaitMs), "no \"menu\" click at the service");
#endif
}

void ScenarioTwoDevices::settingsWindow()
{
    QCOMPARE(wiring.runNimbrel(*a.root, {QStringLiteral("-env")}, 60000, a.screen()), 0);
    QString window;
    waitFor([&] {
        window = a.display->runOnDisplay(QStringLiteral("xdotool"),
                                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                          QStringLiteral("--name"), QStringLiteral("^환경설정$")})
                     .section(QLatin1Char('\n'), 0, 0);
        return !window.isEmpty();
    }, OutcomeWaitMs, QString(), 300);
    QVERIFY2(!window.isEmpty(), "no settings window on A's screen");
    QTest::qWait(500);
    QHash<QString, int> geometry;
    for (const QString& line :
         a.display
             ->runOnDisplay(QStringLiteral("xdotool"),
                            {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window})
             .split(QLatin1Char('\n'))) {
        geometry.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1).toInt());
    }
    const QPoint origin(geometry.value(QStringLiteral("X")), geometry.value(QStringLiteral("Y")));
    QCOMPARE(QSize(geometry.value(QStringLiteral("WIDTH")), geometry.value(QStringLiteral("HEIGHT"))), QSize(374, 337));

    const QString out = shotsDir() + QStringLiteral("/7_settings_A.png");
    QVERIFY(a.display->grab(out));
    const QImage screen = QImage(out).convertToFormat(QImage::Format_ARGB32);
    // The frame's background beside the title, and the close picture over it.
    const QImage background = QImage(resourceImage("bg_setting.png")).convertToFormat(QImage::Format_ARGB32);
    QVERIFY(probe(screen, origin + QPoint(300, 3), background.pixelColor(300, 3), 6));
    // The close picture's light cross over the blue title bar.
    const QImage close(resourceImage("ic_close01.png"));
    int light = 0;
    const QRect at(origin + QPoint(357, 9), close.size());
    for (int y = at.top(); y <= at.bottom(); ++y)
        for (int x = at.left(); x <= at.right(); ++x)
            light += screen.pixelColor(x, y).lightness() > 200
                     && background.pixelColor(x - origin.x(), y - origin.y()).lightness() < 180;
    QVERIFY2(light >= 6, qPrintable(QString::number(light)));
}

void ScenarioTwoDevices::pushChannelClosed()
{
    const QHash<Device*, int> logged{{&a, int(a.log().size())}, {&b, int(b.log().size())}};
    const QStringList closed = wiring.control(QStringLiteral("CLOSE"));
    QVERIFY2(Wiring::answeredOk(closed), qPrintable(closed.join('\n')));
    for (Device* device : {&a, &b}) {
        const auto disconnected = [&] {
            return logSince(*device, logged.value(device)).contains(QLatin1String("velkoOnDisconnected"));
        };
        QVERIFY2(waitFor(disconnected, OutcomeWaitMs), qPrintable(device->name()));
    }
    // The channel going away is no reason for a pass.
    QTest::qWait(3000);
    for (Device* device : {&a, &b}) {
        QVERIFY2(!logSince(*device, logged.value(device)).contains(QLatin1String("sync start")),
                 qPrintable(device->name()));
    }
}

void ScenarioTwoDevices::secondStartCloses()
{
    const QString file = a.folder() + QStringLiteral("/Docs/a.txt");
    QCOMPARE(statusAnswer(a.environment(), file), QStringLiteral("G"));
    QCOMPARE(wiring.runNimbrel(*a.root, {QStringLiteral("-close")}, 60000, a.screen()), 0);
    QVERIFY2(waitFor([&] { return a.program->state() == QProcess::NotRunning; }, OutcomeWaitMs), "A did not end");
    QCOMPARE(a.program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(a.program->exitCode(), 0);
    // No root list published: the file manager is told nothing syncs.
    QCOMPARE(statusAnswer(a.environment(), file), QStringLiteral("not-syncing"));
#ifdef NIMBREL_SHELLHOST
    QByteArray said;
    QCOMPARE(runToEnd(QStringLiteral(NIMBREL_SHELLHOST), {QStringLiteral("overlay"), file}, a.environment(), OutcomeWaitMs, &said),
             0);
    QVERIFY2(said.startsWith("overlay 0 "), said.constData());
#endif
    QCOMPARE(diskStatus(a.database()), QStringLiteral("X"));
}

void ScenarioTwoDevices::removalKeepsTheFolder()
{
    // The installation ends the program before it removes the product.
    QCOMPARE(wiring.runNimbrel(*b.root, {QStringLiteral("-close")}, 60000, b.screen()), 0);
    QVERIFY2(waitFor([&] { return b.program->state() == QProcess::NotRunning; }, OutcomeWaitMs), "B did not end");
    QCOMPARE(b.program->exitCode(), 0);

    const QList<TreeEntry> before = scanLocalTree(b.folder());
    QVERIFY(!before.isEmpty());
    const int from = requestCount();
    QCOMPARE(wiring.runNimbrel(*b.root, {QStringLiteral("-remove"), QStringLiteral("0")}, 60000, b.screen()), 0);

    QStringList calls;
    for (const Request& r : requests(from)) {
        if (r.endpoint == QLatin1String("click") && !r.text.contains(QLatin1String("remove=remove")))
            continue;
        if (r.endpoint == QLatin1String("device/update"))
            QCOMPARE(r.query.value(QStringLiteral("status")), QStringLiteral("N"));
        calls << r.endpoint;
    }
    QString why;
    QVERIFY2(inOrder(calls, {"click", "login", "device/info", "device/update"}, &why), qPrintable(why));
    QVERIFY2(treeDifferences(scanLocalTree(b.folder()), before).isEmpty(), "B's folder changed");
    QCOMPARE(savedSetting(b.database(), QStringLiteral("SyncState")), QStringLiteral("false"));
}

void ScenarioTwoDevices::nothingLost()
{
    const QStringList lost = oracle.lost({scanLocalTree(a.folder()), scanLocalTree(b.folder()), serverTree()});
    QVERIFY2(lost.isEmpty(), qPrintable(lost.join('\n')));
}

void ScenarioTwoDevices::cleanupTestCase()
{
    wiring.stop();
    for (Device* device : {&a, &b}) {
        if (device->display)
            device->display->stop();
    }
}

QTEST_GUILESS_MAIN(ScenarioTwoDevices)
#include "scenario_twodevices.moc"
