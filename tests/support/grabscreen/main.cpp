// Saves a picture of the whole screen. On X11 the root window holds every
// process's windows, so a test can see what another program shows.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

const char noDisplay[] = "nimbrel-grabscreen: the X display that DISPLAY names does not answer\n";
const char noScreen[] = "nimbrel-grabscreen: the X display that DISPLAY names has no such screen\n";
// A display that takes the connection and never answers would hold the
// caller for good.
constexpr unsigned displayWaitSeconds = 10;

void displayTimedOut(int)
{
    // Only what is safe inside a signal handler.
    const ssize_t unused = ::write(STDERR_FILENO, noDisplay, sizeof noDisplay - 1);
    (void)unused;
    ::_exit(1);
}

// Qt aborts the program when it cannot open the display; the usage
// promises exit 1 for that, with one line that says why. Null when the
// display can be used, else that line.
const char* displayFault()
{
    std::signal(SIGALRM, displayTimedOut);
    ::alarm(displayWaitSeconds);
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    ::alarm(0);
    std::signal(SIGALRM, SIG_DFL);
    // Asked for the screen, the connection checks that the server has it.
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error == XCB_CONN_CLOSED_INVALID_SCREEN)
        return noScreen;
    return error != 0 ? noDisplay : nullptr;
}

QtMessageHandler qtHandler = nullptr;

// Anything else that keeps Qt from starting on the display ends in its
// abort as well: the same exit 1, with Qt's reason on one line.
void fatalAsFailure(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        if (qtHandler)
            qtHandler(type, context, message);
        else
            std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
        return;
    }
    std::fprintf(stderr, "nimbrel-grabscreen: cannot use the display: %s\n",
                 message.section(QLatin1Char('\n'), 0, 0).toLocal8Bit().constData());
    std::fflush(stderr);
    ::_exit(1);
}

const char usageText[] =
    "usage: nimbrel-grabscreen <out.png>\n"
    "Saves a picture of the whole screen of the X display that DISPLAY names,\n"
    "every program's windows included, as a PNG file.\n"
    "\n"
    "  --help    this text\n"
    "\n"
    "Exit code 0; 1 when the screen cannot be grabbed or the file written;\n"
    "2 for a wrong call.\n";

// A wrong call says how to call, where a script's error output shows it.
int usage(bool asked)
{
    std::fputs(usageText, asked ? stdout : stderr);
    return asked ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Before the display is opened: the usage needs none, and an option is
    // never taken for the file to write.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return usage(true);
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0')
        return usage(false);
    if (const char* fault = displayFault()) {
        std::fputs(fault, stderr);
        return 1;
    }
    qtHandler = qInstallMessageHandler(fatalAsFailure);
    QGuiApplication app(argc, argv);
    QScreen* screen = app.primaryScreen();
    const QPixmap picture = screen ? screen->grabWindow(0) : QPixmap();
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot grab the screen\n");
        return 1;
    }
    return 0;
}
