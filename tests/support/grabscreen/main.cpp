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
// promises exit 1 for that, with one line that says why.
bool displayAnswers()
{
    std::signal(SIGALRM, displayTimedOut);
    ::alarm(displayWaitSeconds);
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ::alarm(0);
    std::signal(SIGALRM, SIG_DFL);
    const bool answered = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answered;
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
    if (!displayAnswers()) {
        std::fputs(noDisplay, stderr);
        return 1;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = app.primaryScreen();
    const QPixmap picture = screen ? screen->grabWindow(0) : QPixmap();
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot grab the screen\n");
        return 1;
    }
    return 0;
}
