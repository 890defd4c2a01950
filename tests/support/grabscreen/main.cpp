// Saves a picture of the whole screen. On X11 the root window holds every
// process's windows, so a test can see what another program shows.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstring>

namespace {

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
    QGuiApplication app(argc, argv);
    QScreen* screen = app.primaryScreen();
    const QPixmap picture = screen ? screen->grabWindow(0) : QPixmap();
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot grab the screen\n");
        return 1;
    }
    return 0;
}
