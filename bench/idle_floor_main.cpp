// The idle bench's floor: a bare Qt program with a tray icon and nothing
// else, on the same display as Nimbrel. What it costs at rest is what any Qt
// tray program costs there.
#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QPixmap picture(16, 16);
    picture.fill(Qt::darkCyan);
    QSystemTrayIcon icon{QIcon(picture)};
    icon.setToolTip(QStringLiteral("idle floor"));
    icon.show();
    return app.exec();
}
