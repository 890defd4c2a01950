// The windows name the font "돋움"; on Linux that must come out as NanumGothic
// at the asked size, with its Hangul.
#include "support/GuiTestMain.h"
#include "support/Shots.h"

#include <QFontInfo>
#include <QLabel>

class TestUiFont : public QObject {
  Q_OBJECT

private slots:
  void nameResolvesToNanumGothic() {
    QFont font(QStringLiteral("돋움"));
    font.setPixelSize(12);
    const QFontInfo info(font);
    QCOMPARE(info.family(), QStringLiteral("NanumGothic"));
    QCOMPARE(info.pixelSize(), 12);
  }

  // What the forms actually write: a style sheet naming the font.
  void styleSheetsGetIt_data() {
    QTest::addColumn<QString>("style");
    QTest::addColumn<int>("px");
    QTest::addColumn<bool>("bold");
    QTest::newRow("12px") << "font: 12px \"돋움\";" << 12 << false;
    QTest::newRow("11px bold") << "font: 11px \"돋움\"; font-weight:600; color:#222222;" << 11 << true;
  }

  void styleSheetsGetIt() {
    QFETCH(QString, style);
    QFETCH(int, px);
    QFETCH(bool, bold);
    QLabel label(QStringLiteral("싱크가 연결되지 않았습니다."));
    label.setStyleSheet(style);
    label.ensurePolished();
    const QFontInfo info(label.font());
    QCOMPARE(info.family(), QStringLiteral("NanumGothic"));
    QCOMPARE(info.pixelSize(), px);
    QCOMPARE(info.bold(), bold);
    QVERIFY(QFontMetrics(label.font()).inFontUcs4(0xC2F1));  // 싱
  }

  // The text shows on screen: ink where the words are, paper around them.
  void labelRendersHangul() {
    QLabel label(QStringLiteral("최신내역으로 싱크되었습니다."));
    label.setStyleSheet(QStringLiteral("QLabel { font: 12px \"돋움\"; color: #333333; background: white; }"));
    label.resize(200, 24);
    const QImage image = shot(&label, QStringLiteral("uifont_label"));
    QVERIFY(probe(image, {199, 0}, Qt::white));
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        ink += image.pixelColor(x, y).lightness() < 128;
    QVERIFY2(ink > 150, qPrintable(QString::number(ink)));
  }
};

NIMBREL_GUI_TEST_MAIN(TestUiFont)
#include "tst_uifont.moc"
