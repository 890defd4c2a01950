#pragma once
// The five tray icons as the tray shows them, at both tray sizes, on one
// white sheet: for people to look at, and for probes to check each icon
// where the sheet put it.
#include "app/SyncStartup.h"
#include "support/Shots.h"
#include "ui/tray/MainDialog.h"

#include <QGridLayout>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QSystemTrayIcon>

class TraySheet : public QWidget {
public:
  static constexpr int sizes[2] = {16, 32};
  static QStringList states() { return {"unknown", "good", "failed", "transferring01", "transferring02"}; }

  // The icon the tray shows for a state: the life-cycle states for three,
  // the two frames of the syncing animation for the others.
  static QIcon trayIcon(SyncStartup& startup, MainDialog& dialog, const QString& state)
  {
    static const QHash<QString, int> lifeCycle{{"unknown", SyncStartup::StateNotSetUp},
                                               {"good", SyncStartup::StateSynced},
                                               {"failed", SyncStartup::StateSyncFailed},
                                               {"transferring01", SyncStartup::StateSyncing},
                                               {"transferring02", SyncStartup::StateSyncing}};
    startup.setState(SyncStartup::StateStopped);
    startup.setState(lifeCycle.value(state));
    if (state == QLatin1String("transferring02")) {
      // Which frame a tick shows depends on the ticks before: tick until the
      // first frame is gone.
      const qint64 first = dialog.trayIcon()->icon().cacheKey();
      while (dialog.trayIcon()->icon().cacheKey() == first)
        dialog.trayManager()->onTrayAnimation();
    }
    return dialog.trayIcon()->icon();
  }

  TraySheet(SyncStartup& startup, MainDialog& dialog)
  {
    setStyleSheet(QStringLiteral("QWidget { background: white; } QLabel#caption { font: 11px \"돋움\"; color: #777777; }"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(10);
    const QStringList all = states();
    for (int col = 0; col < all.size(); ++col) {
      const QIcon icon = trayIcon(startup, dialog, all[col]);
      for (int row = 0; row < 2; ++row) {
        auto* cell = new QLabel;
        cell->setFixedSize(40, 40);
        cell->setAlignment(Qt::AlignCenter);
        cell->setPixmap(icon.pixmap(sizes[row]));
        grid->addWidget(cell, row, col, Qt::AlignCenter);
        cells[row].append(cell);
      }
      auto* caption = new QLabel(all[col]);
      caption->setObjectName(QStringLiteral("caption"));
      grid->addWidget(caption, 2, col, Qt::AlignCenter);
    }
    adjustSize();
  }

  // The icons the picture of the sheet does not show as their images: the
  // icon's centre shows the image's own centre, and a point high on the disc
  // shows the state's colour. "<state> at <size>" for each miss.
  QStringList misses(const QImage& image) const
  {
    QStringList missed;
    const QStringList all = states();
    for (int row = 0; row < 2; ++row) {
      const int size = sizes[row];
      for (int col = 0; col < all.size(); ++col) {
        const QImage source(QStringLiteral(":/image/res/%1_%2.png").arg(size).arg(all[col]));
        const int inset = (cells[row][col]->width() - size) / 2;
        const QPoint origin = cells[row][col]->geometry().topLeft() + QPoint(inset, inset);
        const QPoint iconCentre(size / 2, size / 2);
        const QPoint onDisc(size / 2, size * 5 / 32);
        if (!probe(image, origin + iconCentre, overWhite(source.pixelColor(iconCentre)))
            || !probe(image, origin + onDisc, dominantColour(source), 12))
          missed << QStringLiteral("%1 at %2").arg(all[col]).arg(size);
      }
    }
    return missed;
  }

private:
  QList<QLabel*> cells[2];

  // A colour drawn over white, as the sheet shows it.
  static QColor overWhite(const QColor& c)
  {
    const double a = c.alphaF();
    auto mix = [a](int v) { return int(v * a + 255 * (1 - a) + 0.5); };
    return QColor(mix(c.red()), mix(c.green()), mix(c.blue()));
  }
};
