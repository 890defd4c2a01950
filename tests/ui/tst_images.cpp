// Every picture the programs load: present, at the size the layouts are built
// on, with the transparency the tray and the shell need, and readable.
#include "support/Shots.h"

#include <QDirIterator>
#include <QFile>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

enum Kind { Plain, Alpha, Indexed };

struct Expected {
  QString name;
  QSize size;
  Kind kind;
};

const char* const kStates[] = {"good", "failed", "unknown", "transferring01", "transferring02"};

QList<Expected> expectedImages() {
  QList<Expected> list;
  auto add = [&](const QString& name, int w, int h, Kind kind = Plain) { list.append({name, QSize(w, h), kind}); };
  for (const char* state : kStates) {
    const QString s = QString::fromLatin1(state);
    add(QStringLiteral("16_%1.png").arg(s), 16, 16, Alpha);
    add(QStringLiteral("32_%1.png").arg(s), 32, 32, Alpha);
    add(QStringLiteral("16_%1_8bit.png").arg(s), 16, 16, Indexed);
    const int big = s == QLatin1String("transferring02") ? 48 : 32;
    add(QStringLiteral("32_%1_8bit.png").arg(s), big, big, Indexed);
  }
  for (int size : {16, 32, 48})
    add(QStringLiteral("Nimbrel_8_%1.png").arg(size), size, size, Indexed);
  for (int size : {16, 32, 48, 64, 256})
    add(QStringLiteral("Nimbrel_32_%1.png").arg(size), size, size, Alpha);
  const struct {
    const char* family;
    int w, h;
  } triples[] = {{"bt_a", 45, 25},     {"bt_b", 53, 25},     {"bt_c", 69, 25},  {"bt_d", 58, 20},
                 {"bt_e", 45, 25},     {"bt_f", 53, 25},     {"bt_g", 52, 20},  {"bt_h", 55, 20},
                 {"bt_close", 7, 7},   {"ic_close", 8, 9},   {"ic_closeb", 17, 17}, {"ic_down", 9, 9}};
  for (const auto& t : triples)
    for (int i = 1; i <= 3; ++i)
      add(QLatin1String(t.family) + QStringLiteral("0%1.png").arg(i), t.w, t.h);
  for (int i = 1; i <= 8; ++i)
    add(QStringLiteral("img_ani0%1.png").arg(i), 17, 17);
  add("bg.png", 240, 110);
  add("bg_alert.png", 339, 92);
  add("bg_setting.png", 374, 337);
  add("bg_set05.png", 336, 241);
  add("bg_syncwizard.png", 336, 285);
  add("bg_update01.png", 316, 177);
  add("bg_update02.png", 316, 123);
  add("layer02.png", 290, 155);
  add("layer_noti.png", 209, 56, Alpha);
  add("bl_01.png", 2, 2);
  add("dot_line.png", 318, 1);
  add("img_dot.png", 350, 1);
  add("img_uncert_bar.png", 278, 1);
  add("img_bar.png", 1, 10);
  add("ic_folder.png", 17, 14, Alpha);
  add("img_help.png", 14, 14);
  add("img_noti.png", 12, 11);
  add("img_ip.png", 58, 20);
  add("img_ip_off.png", 58, 20);
  add("img_progress01.png", 260, 15);
  add("img_progress02.png", 260, 15);
  add("img_title.png", 330, 49);
  add("img_title_v2.png", 330, 49);
  add("img_title03.png", 541, 50);
  add("img_bottom.png", 330, 51);
  add("wizrad3_middle_bg.png", 300, 50);
  return list;
}

QString res(const QString& name) { return QStringLiteral(":/image/res/") + name; }

QString shellPicture(const QString& name) {
  return QStringLiteral(NIMBREL_TEST_SOURCE_DIR "/resources/shellext/") + name;
}

QImage load(const QString& path) {
  QImageReader reader(path);
  reader.setAutoTransform(false);
  return reader.read();
}

bool transparentAt(const QImage& image, int x, int y) { return image.pixelColor(x, y).alpha() == 0; }

// The resource paths a qrc file lists.
QSet<QString> listedIn(const QString& qrc) {
  QFile f(QStringLiteral(NIMBREL_TEST_SOURCE_DIR "/resources/") + qrc);
  if (!f.open(QIODevice::ReadOnly))
    return {};
  QSet<QString> names;
  static const QRegularExpression file(QStringLiteral("<file>image/res/([^<]+)</file>"));
  auto it = file.globalMatch(QString::fromUtf8(f.readAll()));
  while (it.hasNext())
    names.insert(it.next().captured(1));
  return names;
}

}  // namespace

class TestImages : public QObject {
  Q_OBJECT

private slots:
  void everyImage_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("kind");
    for (const Expected& e : expectedImages())
      QTest::newRow(qPrintable(e.name)) << e.name << e.size << int(e.kind);
  }

  void everyImage() {
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(int, kind);
    const QImage image = load(res(name));
    QVERIFY2(!image.isNull(), qPrintable(name));
    QCOMPARE(image.size(), size);
    if (kind == Indexed)
      QCOMPARE(image.format(), QImage::Format_Indexed8);
    if (kind != Plain) {
      QVERIFY(image.hasAlphaChannel());
      // Round pictures: the corners show what lies behind.
      QVERIFY(transparentAt(image, size.width() - 1, 0));
    }
  }

  // The frame image of small dialogs may have any size that leaves its slices
  // (30 pixels, 52 at the bottom) something to stretch.
  void frameLayerHasRoomToStretch() {
    const QImage image = load(res("layer01.png"));
    QVERIFY(!image.isNull());
    QVERIFY(image.width() >= 61 && image.height() >= 83);
  }

  // What the resource file holds is the table, nothing more or less; the
  // updater's own file holds its list and nothing the table lacks.
  void resourceFilesMatchTheTable() {
    QSet<QString> expected;
    for (const Expected& e : expectedImages())
      expected.insert(e.name);
    expected.insert("layer01.png");
    QSet<QString> compiled;
    QDirIterator it(QStringLiteral(":/image/res"));
    while (it.hasNext())
      compiled.insert(QFileInfo(it.next()).fileName());
    QCOMPARE(compiled, expected);
    QCOMPARE(listedIn("nimbrel.qrc"), expected);
    const QSet<QString> updater{"bg_update01.png", "bg_update02.png", "bt_c01.png",     "bt_c02.png",
                                "bt_c03.png",      "bt_e01.png",      "bt_e02.png",     "bt_e03.png",
                                "img_progress01.png", "img_progress02.png", "img_noti.png", "img_bottom.png",
                                "ic_close01.png",  "ic_close02.png",  "ic_close03.png"};
    QCOMPARE(listedIn("updater.qrc"), updater);
  }

  // Five icons a user tells apart by colour alone, at both tray sizes.
  void trayStatesDifferInColour_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("16") << 16;
    QTest::newRow("32") << 32;
  }

  void trayStatesDifferInColour() {
    QFETCH(int, size);
    QList<QColor> colours;
    for (const char* state : kStates) {
      const QColor c = dominantColour(load(res(QStringLiteral("%1_%2.png").arg(size).arg(QLatin1String(state)))));
      QVERIFY2(c.isValid(), state);
      colours.append(c);
    }
    for (int i = 0; i < colours.size(); ++i)
      for (int j = i + 1; j < colours.size(); ++j)
        QVERIFY2(colourDistance(colours[i], colours[j]) >= 40,
                 qPrintable(QStringLiteral("%1 and %2 look alike").arg(kStates[i], kStates[j])));
  }

  // The two animation frames are different pictures at every size.
  void transferringFramesDiffer() {
    for (const QString& suffix : {QStringLiteral("16_%1.png"), QStringLiteral("32_%1.png"),
                                  QStringLiteral("16_%1_8bit.png")}) {
      const QImage a = load(res(suffix.arg("transferring01"))).convertToFormat(QImage::Format_ARGB32);
      const QImage b = load(res(suffix.arg("transferring02"))).convertToFormat(QImage::Format_ARGB32);
      int differing = 0;
      for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
          differing += a.pixel(x, y) != b.pixel(x, y);
      QVERIFY2(differing > a.width() * a.height() / 4, qPrintable(suffix));
    }
  }

  // The palette set shows the same pictures as the full-colour set.
  void paletteSetMatchesFullColour() {
    for (const char* state : kStates) {
      for (int size : {16, 32}) {
        const QString s = QString::fromLatin1(state);
        const QColor full = dominantColour(load(res(QStringLiteral("%1_%2.png").arg(size).arg(s))));
        const QColor palette = dominantColour(load(res(QStringLiteral("%1_%2_8bit.png").arg(size).arg(s))));
        QVERIFY2(colourDistance(full, palette) < 12, qPrintable(s));
      }
    }
  }

  // Nine-slice frames: the edges Qt stretches are the same all along, so
  // stretching them leaves no smear; the corners keep any detail.
  void nineSliceEdgesStretchCleanly_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("bottom");
    QTest::newRow("layer01") << "layer01.png" << 52;
    QTest::newRow("bg_set05") << "bg_set05.png" << 52;
    QTest::newRow("bg_setting") << "bg_setting.png" << 52;
    QTest::newRow("bg_alert") << "bg_alert.png" << 30;
  }

  void nineSliceEdgesStretchCleanly() {
    QFETCH(QString, name);
    QFETCH(int, bottom);
    const QImage image = load(res(name)).convertToFormat(QImage::Format_ARGB32);
    const int w = image.width(), h = image.height(), side = 30, top = 30;
    for (int y = 0; y < h; ++y) {
      if (y >= top && y < h - bottom)
        continue;
      for (int x = side + 1; x < w - side; ++x)
        QVERIFY2(image.pixel(x, y) == image.pixel(side, y), qPrintable(QStringLiteral("row %1").arg(y)));
    }
    for (int x = 0; x < w; ++x) {
      if (x >= side && x < w - side)
        continue;
      for (int y = top + 1; y < h - bottom; ++y)
        QVERIFY2(image.pixel(x, y) == image.pixel(x, top), qPrintable(QStringLiteral("column %1").arg(x)));
    }
  }

  // The help bubble points down-left at the icon and is clear around its shape.
  void helpBubbleShape() {
    const QImage bubble = load(res("layer_noti.png"));
    QVERIFY(probe(bubble, {150, 3}, QColor(0x3a, 0x40, 0x4c)));
    QVERIFY(transparentAt(bubble, 0, 55));
    QVERIFY(transparentAt(bubble, 208, 55));
    QVERIFY(transparentAt(bubble, 104, 53));
    QCOMPARE(bubble.pixelColor(30, 52).alpha(), 255);  // the tail
    // It carries its sentence: light text covers part of the dark body.
    int lit = 0;
    for (int y = 4; y < 44; ++y)
      for (int x = 8; x < 200; ++x)
        lit += bubble.pixelColor(x, y).lightness() > 200;
    QVERIFY2(lit > 300, qPrintable(QString::number(lit)));
  }

  // The shell extension's pictures: the menu mark, and the three overlays as
  // badges in the lower left corner with the rest of the square clear.
  void shellPictures_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    QTest::newRow("menu") << "menu.png" << 16;
    for (const char* overlay : {"synced", "syncing", "failed"})
      for (int size : {16, 32, 48, 256}) {
        const QString name = QStringLiteral("overlay_%1_%2.png").arg(QLatin1String(overlay)).arg(size);
        QTest::newRow(qPrintable(name)) << name << size;
      }
  }

  void shellPictures() {
    QFETCH(QString, name);
    QFETCH(int, size);
    const QImage image = load(shellPicture(name));
    QVERIFY2(!image.isNull(), qPrintable(name));
    QCOMPARE(image.size(), QSize(size, size));
    QVERIFY(image.hasAlphaChannel());
    if (!name.startsWith(QLatin1String("overlay_")))
      return;
    // Right of the badge and above it, the item's own icon shows through.
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        if (x >= size * 5 / 8 || y < size * 3 / 8)
          QVERIFY2(transparentAt(image, x, y), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
    const int badgeCentre = size <= 16 ? 5 : size / 4;
    QCOMPARE(image.pixelColor(badgeCentre, size - badgeCentre).alpha(), 255);
  }

  // Each overlay carries its state's colour.
  void overlaysShareTheTrayColours() {
    const struct {
      const char* overlay;
      const char* tray;
    } pairs[] = {{"synced", "good"}, {"syncing", "transferring01"}, {"failed", "failed"}};
    for (const auto& p : pairs) {
      const QColor overlay = dominantColour(load(shellPicture(QStringLiteral("overlay_%1_256.png").arg(p.overlay))));
      const QColor tray = dominantColour(load(res(QStringLiteral("32_%1.png").arg(p.tray))));
      QVERIFY2(colourDistance(overlay, tray) < 12, p.overlay);
    }
  }
};

QTEST_GUILESS_MAIN(TestImages)
#include "tst_images.moc"
