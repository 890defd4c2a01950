// The five tray icons as the tray shows them, at both tray sizes, on one
// sheet for people to look at and for probes to check.
#include "support/GuiTestMain.h"
#include "app/SyncStartup.h"
#include "support/Shots.h"
#include "ui/tray/MainDialog.h"

#include <QGridLayout>
#include <QIcon>
#include <QLabel>

namespace {

const char* const kStates[] = {"unknown", "good", "failed", "transferring01", "transferring02"};

// The icon the tray shows for a state: the life-cycle states for three,
// the two frames of the syncing animation for the others.
QIcon trayIcon(SyncStartup& startup, MainDialog& dialog, const QString& state) {
  static const QHash<QString, int> states{{"unknown", SyncStartup::StateNotSetUp},
                                          {"good", SyncStartup::StateSynced},
                                          {"failed", SyncStartup::StateSyncFailed},
                                          {"transferring01", SyncStartup::StateSyncing},
                                          {"transferring02", SyncStartup::StateSyncing}};
  startup.setState(SyncStartup::StateStopped);
  startup.setState(states.value(state));
  if (state == QLatin1String("transferring02")) {
    // Which frame a tick shows depends on the ticks before: tick until the
    // first frame is gone.
    const qint64 first = dialog.trayIcon()->icon().cacheKey();
    while (dialog.trayIcon()->icon().cacheKey() == first)
      dialog.trayManager()->onTrayAnimation();
  }
  return dialog.trayIcon()->icon();
}

// A colour drawn over white, as the sheet shows it.
QColor overWhite(const QColor& c) {
  const double a = c.alphaF();
  auto mix = [a](int v) { return int(v * a + 255 * (1 - a) + 0.5); };
  return QColor(mix(c.red()), mix(c.green()), mix(c.blue()));
}

}  // namespace

class TestTraySheet : public QObject {
  Q_OBJECT

private slots:
  void fiveStatesAtBothSizes() {
    SyncStartup startup;
    MainDialog dialog;
    QWidget sheet;
    sheet.setStyleSheet(QStringLiteral("QWidget { background: white; } QLabel#caption { font: 11px \"돋움\"; color: #777777; }"));
    auto* grid = new QGridLayout(&sheet);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(10);
    const int sizes[] = {16, 32};
    QList<QLabel*> cells[2];
    for (int col = 0; col < 5; ++col) {
      const QString state = QString::fromLatin1(kStates[col]);
      const QIcon icon = trayIcon(startup, dialog, state);
      for (int row = 0; row < 2; ++row) {
        auto* cell = new QLabel;
        cell->setFixedSize(40, 40);
        cell->setAlignment(Qt::AlignCenter);
        cell->setPixmap(icon.pixmap(sizes[row]));
        grid->addWidget(cell, row, col, Qt::AlignCenter);
        cells[row].append(cell);
      }
      auto* caption = new QLabel(state);
      caption->setObjectName(QStringLiteral("caption"));
      grid->addWidget(caption, 2, col, Qt::AlignCenter);
    }
    sheet.adjustSize();
    const QImage image = shot(&sheet, QStringLiteral("tray_states"));

    for (int row = 0; row < 2; ++row) {
      const int size = sizes[row];
      for (int col = 0; col < 5; ++col) {
        const QString state = QString::fromLatin1(kStates[col]);
        const QImage source(QStringLiteral(":/image/res/%1_%2.png").arg(size).arg(state));
        // The icon sits centred in its cell; its centre shows the icon's own
        // centre, and a point high on the disc shows the state's colour.
        const int inset = (cells[row][col]->width() - size) / 2;
        const QPoint origin = cells[row][col]->geometry().topLeft() + QPoint(inset, inset);
        const QPoint iconCentre(size / 2, size / 2);
        const QPoint onDisc(size / 2, size * 5 / 32);
        QVERIFY2(probe(image, origin + iconCentre, overWhite(source.pixelColor(iconCentre))), qPrintable(state));
        QVERIFY2(probe(image, origin + onDisc, dominantColour(source), 12), qPrintable(state));
      }
    }
  }
};

NIMBREL_GUI_TEST_MAIN(TestTraySheet)
#include "tst_traysheet.moc"
