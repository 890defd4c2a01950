#pragma once
#include <QMap>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

class QProcess;

// The screen side of one device of the wiring: an X display (a private Xvfb
// on a free display number, or one the user already has), an XEmbed tray host
// along its top edge (clear of the toasts, which rise from the bottom right)
// and a recording "xdg-open" first on PATH, which Qt's xcb platform hands every
// URL to. Programs started with its environment additions show their icon and
// windows there, and their URLs land in urlLog().
class WiringDisplay
{
public:
    struct Options
    {
        // Empty: a private Xvfb. Else an existing display (":0"), left running.
        QString display;
        bool trayHost = true;
        // The recorder passes each URL on to the next "xdg-open" on PATH too,
        // so a person at a real display sees the page.
        bool forwardUrls = false;
    };

    // dir holds the display's files (server log, the recorder, the URL log).
    explicit WiringDisplay(const QString& dir);
    WiringDisplay(const QString& dir, const Options& options);
    ~WiringDisplay();
    WiringDisplay(const WiringDisplay&) = delete;
    WiringDisplay& operator=(const WiringDisplay&) = delete;

    // Everything up and the tray host ready to dock icons; false with error().
    bool start();
    // Ends what start() began, by process id. Safe to call twice.
    void stop();
    QString error() const { return m_error; }

    QString display() const { return m_display; }   // ":N"
    qint64 serverPid() const;                       // 0 when not our own server
    qint64 trayHostPid() const;

    // What a device's environment gains: DISPLAY, QT_QPA_PLATFORM=xcb and
    // PATH with the recorder's folder in front of basePath.
    QMap<QString, QString> additions(const QString& basePath) const;
    // The same merged into env (its PATH is the base); the desktop hints that
    // would send URLs past the recorder are dropped.
    void applyTo(QProcessEnvironment& env) const;
    QProcessEnvironment environment() const;   // the system's, with applyTo

    QString urlLog() const;
    QStringList openedUrls() const;
    // Waits until a URL containing part was opened; false at the time-out.
    bool waitForUrl(const QString& part, int timeoutMs) const;

    // The tray host's strip on the screen; empty while it is not there.
    QRect trayHostGeometry() const;
    // Waits until the tray host holds at least count icons (it grows by one
    // icon's width each); false at the time-out.
    bool waitForTrayIcons(int count, int timeoutMs) const;
    // Where the tray icon of the program whose windows have that class
    // (WM_CLASS) sits: its window inside the tray host's strip; empty when
    // none is docked.
    QRect trayIconGeometry(const QString& windowClass) const;

    // A picture of the whole screen as a PNG file; false with error().
    bool grab(const QString& pngPath);
    // The program that grabs (built from tests/support/grabscreen).
    void setGrabProgram(const QString& path) { m_grabProgram = path; }

    // A tool run on this display (xdotool, ...): its standard output, trimmed.
    QString runOnDisplay(const QString& program, const QStringList& arguments, int timeoutMs = 60000) const;

private:
    bool startServer();
    bool startTrayHost();
    bool writeRecorder();
    bool fail(const QString& message);
    QRect windowGeometry(const QString& id) const;

    QString m_dir;
    Options m_options;
    QString m_display;
    QString m_error;
    QString m_grabProgram;
    QProcess* m_trayHost = nullptr;
    bool m_ownServer = false;
};
