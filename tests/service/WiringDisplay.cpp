/*
 * Brings up and tears down the screen side of one device and answers questions about it. start()
 * makes the folder, writes the recording xdg-open script and its empty URL log, then either starts
 * a private Xvfb through the shared script or adopts the given display, and then, if asked, starts
 * trayer and polls until its strip shows. Every later query (strip and icon geometry, URL waits,
 * the screen grab) runs a child process with environment(), the system environment passed through
 * applyTo(). stop() ends the tray host first and then only a server this object started; the
 * destructor calls it. Failures leave their text in m_error through fail().
 */
#include "service/WiringDisplay.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>


namespace {

// The strip height in pixels handed to trayer; waitForTrayIcons takes each icon's width from the
// strip's height.
const int kTrayHeight = 24;

// The Xvfb start and stop script the CTest display fixture uses.
QString xvfbScript()
{
    // The path is fixed at build time from WIRING_SOURCE_DIR; the script runs under sh, and its
    // start leaves "display" and "pid" files in the folder it is given.
    return QStringLiteral(WIRING_SOURCE_DIR "/tests/support/xvfb.sh");
}

// Empty when WIRING_GRAB_PROGRAM is not defined at build time; grab() then fails until
// setGrabProgram supplies a program.
QString defaultGrabProgram()
{
#ifdef WIRING_GRAB_PROGRAM
    return QStringLiteral(WIRING_GRAB_PROGRAM);
#else
    return QString();
#endif
}

}  // namespace

WiringDisplay::WiringDisplay(const QString& dir)
    : WiringDisplay(dir, Options())
{
}

WiringDisplay::WiringDisplay(const QString& dir, const Options& options)
    : m_dir(QDir(dir).absolutePath()), m_options(options), m_grabProgram(defaultGrabProgram())
{
}

WiringDisplay::~WiringDisplay()
{
    stop();
}

// Stores the message for error() and returns false, so callers can write "return fail(...)".
bool WiringDisplay::fail(const QString& message)
{
    m_error = message;
    return false;
}

bool WiringDisplay::start()
{
    // Cleared so error() reports only this attempt.
    m_error.clear();
    if (!QDir().mkpath(m_dir))
        return fail(QStringLiteral("cannot make %1").arg(m_dir));
    // The recorder is written before any display exists, so the URL log is there, empty, as soon
    // as start() returns.
    if (!writeRecorder())
        return false;
    if (m_options.display.isEmpty()) {
        if (!startServer())
            return false;
    } else {
        // A given display is only adopted: m_ownServer stays false, so stop() and serverPid()
        // leave it alone.
        m_display = m_options.display;
    }
    // On a tray host failure, stop() also asks the script to stop an Xvfb started just above.
    if (m_options.trayHost && !startTrayHost()) {
        stop();
        return false;
    }
    return true;
}

bool WiringDisplay::startServer()
{
    const QString serverDir = m_dir + QStringLiteral("/xvfb");
    QProcess script;
    script.start(QStringLiteral("sh"), {xvfbScript(), QStringLiteral("start"), serverDir});
    // Success needs a normal exit with code 0 within a minute; otherwise the script's stderr
    // becomes the error text.
    if (!script.waitForFinished(60000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0)
        return fail(QStringLiteral("Xvfb did not start: %1")
                        .arg(QString::fromLocal8Bit(script.readAllStandardError()).trimmed()));
    // Set before the number is read, so stop() still shuts the server down when the number file is
    // missing.
    m_ownServer = true;
    QFile number(serverDir + QStringLiteral("/display"));
    if (!number.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Xvfb left no display number"));
    // The file holds the bare number; "99\n" becomes ":99".
    m_display = QLatin1Char(':') + QString::fromLatin1(number.readAll()).trimmed();
    return true;
}

bool WiringDisplay::startTrayHost()
{
    m_trayHost = new QProcess;
    // trayer gets this display's environment, so its DISPLAY points at this server.
    m_trayHost->setProcessEnvironment(environment());
    m_trayHost->setStandardOutputFile(m_dir + QStringLiteral("/trayhost.log"));
    // Both streams share one log; stderr opens in append mode so it does not cut off what stdout
    // wrote.
    m_trayHost->setStandardErrorFile(m_dir + QStringLiteral("/trayhost.log"), QIODevice::Append);
    // Without a window manager the strip stays where it is put; it grows to
    // the left as icons dock, so its width tells how many there are.
    m_trayHost->start(QStringLiteral("trayer"),
                      {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                       QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                       QStringLiteral("--height"), QString::number(kTrayHeight), QStringLiteral("--transparent"),
                       QStringLiteral("false"), QStringLiteral("--tint"), QStringLiteral("0x404040"),
                       QStringLiteral("--SetDockType"), QStringLiteral("true"),
                       QStringLiteral("--SetPartialStrut"), QStringLiteral("true")});
    // A minute: however loaded the machine, only a fault takes that long.
    if (!m_trayHost->waitForStarted(60000))
        return fail(QStringLiteral("the tray host (trayer) did not start: %1").arg(m_trayHost->errorString()));
    // Polls every 50 ms until xdotool finds the strip with a non-empty geometry; an early exit of
    // trayer fails at once and points at its log.
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (m_trayHost->state() != QProcess::Running)
            return fail(QStringLiteral("the tray host (trayer) ended at start; see %1/trayhost.log").arg(m_dir));
        if (!trayHostGeometry().isEmpty())
            return true;
        QThread::msleep(50);
    }
    return fail(QStringLiteral("the tray host (trayer) showed no strip within 60 s"));
}

bool WiringDisplay::writeRecorder()
{
    const QString binDir = m_dir + QStringLiteral("/bin");
    QDir().mkpath(binDir);
    QFile script(binDir + QStringLiteral("/xdg-open"));
    if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("cannot write %1").arg(script.fileName()));
    // A signed-in page reaches it as a private file:// page that forwards
    // the browser: the line after such a page is where it leads, with the
    // login cookies masked.
    const QByteArray log = urlLog().toLocal8Bit();
    // The script appends each argument to the log, whose path sits inside single quotes. For a
    // handoff page it pulls the meta refresh target, undoes the HTML entities with &amp; last so
    // that "&amp;lt;" stays "&lt;", replaces the values of the listed query parameters with ***,
    // and logs that line too.
    QByteArray text = "#!/bin/sh\n# Records each URL it is asked to open, one a line.\n"
                      "for u in \"$@\"; do\n"
                      "  printf '%s\\n' \"$u\" >> '" + log + "'\n"
                      "  case \"$u\" in\n"
                      "  file://*/handoff-*.html)\n"
                      "    t=$(sed -n 's/.*http-equiv=\"refresh\" content=\"0; url=\\([^\"]*\\)\".*/\\1/p' \"${u#file://}\" \\\n"
                      "      | sed -e \"s/&#39;/'/g\" -e 's/&quot;/\"/g' -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&amp;/\\&/g' \\\n"
                      "            -e 's/\\([?&]\\(TS\\|HTS\\|RZ_CU\\|PROF\\|ALID\\)=\\)[^&]*/\\1***/g')\n"
                      "    [ -n \"$t\" ] && printf '%s\\n' \"$t\" >> '" + log + "';;\n"
                      "  esac\n"
                      "done\n";
    // Appended after the loop, so every URL is logged before the real opener runs; skipping the
    // script's own folder keeps it from calling itself.
    if (m_options.forwardUrls) {
        // The next xdg-open on PATH after this folder.
        text += "self=$(dirname \"$0\")\nIFS=:\nfor d in $PATH; do\n"
                "  [ \"$d\" = \"$self\" ] && continue\n"
                "  [ -x \"$d/xdg-open\" ] && exec \"$d/xdg-open\" \"$@\"\ndone\n";
    }
    // Reached without forwarding, or when no other xdg-open is on PATH; the caller then sees
    // success.
    text += "exit 0\n";
    script.write(text);
    script.close();
    // The run prints the log's path at once; it exists before any URL does.
    QFile logFile(urlLog());
    // Append mode creates the log if needed without erasing URLs already in it.
    if (!logFile.open(QIODevice::Append))
        return fail(QStringLiteral("cannot write %1").arg(logFile.fileName()));
    logFile.close();
    // Adds execute rights for owner, group and others; a failed setPermissions falls through to
    // fail().
    return script.setPermissions(script.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup
                                 | QFileDevice::ExeOther)
        || fail(QStringLiteral("cannot make %1 runnable").arg(script.fileName()));
}

void WiringDisplay::stop()
{
    // The tray host goes first, while its display still exists: terminate, wait 3 s, then kill and
    // wait up to 3 s more.
    if (m_trayHost) {
        if (m_trayHost->state() != QProcess::NotRunning) {
            m_trayHost->terminate();
            if (!m_trayHost->waitForFinished(3000)) {
                m_trayHost->kill();
                m_trayHost->waitForFinished(3000);
            }
        }
        // Deleted and nulled so a second stop() skips this block.
        delete m_trayHost;
        m_trayHost = nullptr;
    }
    // Only a server this object started is stopped; clearing the flag makes a second call a no-op
    // and makes serverPid() return 0.
    if (m_ownServer) {
        QProcess script;
        script.start(QStringLiteral("sh"), {xvfbScript(), QStringLiteral("stop"), m_dir + QStringLiteral("/xvfb")});
        script.waitForFinished(30000);
        m_ownServer = false;
    }
}

qint64 WiringDisplay::serverPid() const
{
    if (!m_ownServer)
        return 0;
    QFile pid(m_dir + QStringLiteral("/xvfb/pid"));
    // The pid the start script wrote; 0 when the file is missing or unreadable.
    return pid.open(QIODevice::ReadOnly) ? pid.readAll().trimmed().toLongLong() : 0;
}

qint64 WiringDisplay::trayHostPid() const
{
    return m_trayHost ? m_trayHost->processId() : 0;
}

QMap<QString, QString> WiringDisplay::additions(const QString& basePath) const
{
    QMap<QString, QString> out;
    out.insert(QStringLiteral("DISPLAY"), m_display);
    out.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const QString binDir = m_dir + QStringLiteral("/bin");
    // With dir /t/d and base /usr/bin, PATH becomes /t/d/bin:/usr/bin; with an empty base it is
    // the recorder's folder alone.
    out.insert(QStringLiteral("PATH"), basePath.isEmpty() ? binDir : binDir + QLatin1Char(':') + basePath);
    return out;
}

void WiringDisplay::applyTo(QProcessEnvironment& env) const
{
    // The PATH already in env is the base, so the recorder goes in front of whatever the caller
    // set.
    const QMap<QString, QString> add = additions(env.value(QStringLiteral("PATH")));
    for (auto it = add.cbegin(); it != add.cend(); ++it)
        env.insert(it.key(), it.value());
    // A named desktop makes Qt try that desktop's own opener first, and a
    // Wayland socket would take the windows elsewhere.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    // The X keyboard library hands counted, unterminated strings to strndup,
    // which AddressSanitizer's strict string checks misread as overflows.
    const QString asan = QStringLiteral("ASAN_OPTIONS");
    // Only an existing ASAN_OPTIONS is edited, and only the exact text "strict_string_checks=1"
    // changes.
    if (env.contains(asan))
        env.insert(asan, env.value(asan).replace(QStringLiteral("strict_string_checks=1"),
                                                 QStringLiteral("strict_string_checks=0")));
}

QProcessEnvironment WiringDisplay::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    applyTo(env);
    return env;
}

QString WiringDisplay::urlLog() const
{
    return m_dir + QStringLiteral("/urls.log");
}

QStringList WiringDisplay::openedUrls() const
{
    QFile log(urlLog());
    if (!log.open(QIODevice::ReadOnly))
        return QStringList();
    // One URL a line, empty lines dropped; a missing log gives an empty list.
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool WiringDisplay::waitForUrl(const QString& part, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    // The do-while checks at least once, even with a zero time-out, and matches substrings in
    // every line logged so far, including URLs opened before the call.
    do {
        for (const QString& url : openedUrls())
            if (url.contains(part))
                return true;
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    return false;
}

QString WiringDisplay::runOnDisplay(const QString& program, const QStringList& arguments, int timeoutMs) const
{
    QProcess tool;
    tool.setProcessEnvironment(environment());
    tool.start(program, arguments);
    // On time-out the tool is killed and an empty string returned, just as for a tool that prints
    // nothing; a non-zero exit still returns its output.
    if (!tool.waitForFinished(timeoutMs)) {
        tool.kill();
        tool.waitForFinished(3000);
        return QString();
    }
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

QRect WiringDisplay::trayHostGeometry() const
{
    // Only the first window whose class name is exactly "panel" counts; no match gives an empty id
    // and so an empty rectangle.
    return windowGeometry(runOnDisplay(QStringLiteral("xdotool"), {QStringLiteral("search"),
                                                                   QStringLiteral("--classname"),
                                                                   QStringLiteral("^panel$")})
                              .section(QLatin1Char('\n'), 0, 0));
}

QRect WiringDisplay::trayIconGeometry(const QString& windowClass) const
{
    // A window counts as the icon only when it lies wholly inside the strip, which tells the
    // docked icon apart from the program's other windows of the same class.
    const QRect strip = trayHostGeometry();
    if (strip.isEmpty())
        return QRect();
    const QString ids = runOnDisplay(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--class"),
                                                                 QStringLiteral("^%1$").arg(windowClass)});
    for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRect window = windowGeometry(id);
        if (!window.isEmpty() && strip.contains(window))
            return window;
    }
    return QRect();
}

QRect WiringDisplay::windowGeometry(const QString& id) const
{
    if (id.isEmpty())
        return QRect();
    QMap<QString, int> values;
    // The --shell output is KEY=VALUE lines; keys that are absent read as 0, so a failed query
    // gives an empty rectangle.
    const QString shell = runOnDisplay(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"),
                                                                   QStringLiteral("--shell"), id});
    for (const QString& line : shell.split(QLatin1Char('\n')))
        values.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1).toInt());
    return QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
                 values.value(QStringLiteral("WIDTH")), values.value(QStringLiteral("HEIGHT")));
}

bool WiringDisplay::waitForTrayIcons(int count, int timeoutMs) const
{
    // The empty strip is a few pixels wide; each docked icon adds about its height.
    const QDeadlineTimer deadline(timeoutMs);
    do {
        const QRect strip = trayHostGeometry();
        // Each icon is taken as the strip's height less 4 pixels: with height 24, three icons need
        // a width of at least 60; a count of 0 passes once the strip exists.
        if (!strip.isEmpty() && strip.width() >= count * (strip.height() - 4))
            return true;
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    return false;
}

bool WiringDisplay::grab(const QString& pngPath)
{
    if (m_grabProgram.isEmpty())
        return fail(QStringLiteral("no screen-grab program"));
    // The PNG's folder is made first, since the grab program receives only the file path.
    QDir().mkpath(QFileInfo(pngPath).absolutePath());
    QProcess tool;
    tool.setProcessEnvironment(environment());
    tool.start(m_grabProgram, {pngPath});
    // The program runs on this display with the path as its only argument; a time-out, crash or
    // non-zero exit fails with its stderr.
    if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return fail(QStringLiteral("cannot grab the screen: %1")
                        .arg(QString::fromLocal8Bit(tool.readAllStandardError()).trimmed()));
    return true;
}
