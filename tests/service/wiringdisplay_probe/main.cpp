// A bare tray program for the display's own test: a magenta icon in the tray
// and, once it is shown, the URL given on the command line handed to the
// desktop. It runs until it is ended.
#include <QApplication>
#include <QDesktopServices>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QPixmap picture(22, 22);
    picture.fill(QColor(255, 0, 255));
    QSystemTrayIcon icon{QIcon(picture)};
    icon.show();
    if (argc > 1)
        QTimer::singleShot(0, [&] { QDesktopServices::openUrl(QUrl(QString::fromUtf8(argv[1]))); });
    return app.exec();
}
