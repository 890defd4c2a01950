/*
 * Builds, at construction, an in-memory list of every picture the programs use: tray and window
 * icons, buttons, frame buttons, window frames, small pictures, title strips and shell badges.
 * Each picture is drawn with the shared palette and drawing helpers and stored with its relative
 * path and an updater flag. The constructor's section methods each append entries through add(),
 * which places the file under image/res/, or addFile(), which takes any path. write() saves every
 * entry as PNG under a chosen directory and then writes two sorted resource lists: all image/res/
 * entries, and the subset flagged for the updater. Shell pictures lie outside image/res/, so
 * neither list names them.
 */
#include "ImageSet.h"

#include "Drawing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLinearGradient>
#include <QTextStream>
#include <QtMath>
#include <cstdio>

// The call order only sets the order of m_entries, which is the order write() saves files in; the
// resource lists are sorted afterwards and do not depend on it. A name added twice is saved twice,
// the later image replacing the earlier file, and it is listed twice.
ImageSet::ImageSet() {
  trayIcons();
  windowIcons();
  buttons();
  frameButtons();
  frames();
  smallPictures();
  titles();
  shellPictures();
}

// The image/res/ prefix is what makes write() put the entry in the resource lists; updater=true
// also lists it in the updater's list.
void ImageSet::add(const QString& name, const QImage& image, bool updater) {
  m_entries.append({QStringLiteral("image/res/") + name, image, updater});
}

// The path is kept as given and is never flagged for the updater, so a path outside image/res/ is
// saved but appears in no resource list.
void ImageSet::addFile(const QString& path, const QImage& image) {
  m_entries.append({path, image, false});
}

// The disc is drawn in 16 units, so the painter is scaled by size/16 and the same factor is passed
// as unit; for example, size 32 gives a factor of 2 and the disc fills the 32 px canvas.
static QImage statusImage(StatusSign sign, int size) {
  QImage img = canvas(size, size);
  QPainter p(&img);
  prepare(p);
  p.scale(size / 16.0, size / 16.0);
  paintStatusDisc(p, sign, size / 16.0);
  return img;
}

// Each of the five states yields four files, 20 in all: full-colour images at 16 and 32 px, and
// palette copies made with toIndexed() under 16_…_8bit and 32_…_8bit names.
void ImageSet::trayIcons() {
  const struct {
    const char* name;
    StatusSign sign;
  } states[] = {{"good", StatusSign::Good},
                {"failed", StatusSign::Failed},
                {"unknown", StatusSign::Unknown},
                {"transferring01", StatusSign::Transferring01},
                {"transferring02", StatusSign::Transferring02}};
  for (const auto& s : states) {
    const QString name = QString::fromLatin1(s.name);
    // For example, the state "failed" produces 16_failed.png here and 32_failed.png on the next
    // line.
    add(QStringLiteral("16_%1.png").arg(name), statusImage(s.sign, 16));
    add(QStringLiteral("32_%1.png").arg(name), statusImage(s.sign, 32));
    add(QStringLiteral("16_%1_8bit.png").arg(name), toIndexed(statusImage(s.sign, 16)));
    // The program looks for this one frame at 48 px.
    const int big = s.sign == StatusSign::Transferring02 ? 48 : 32;
    add(QStringLiteral("32_%1_8bit.png").arg(name), toIndexed(statusImage(s.sign, big)));
  }
}

// The mark fills the whole square canvas; antialiasing comes from prepare().
static QImage mark(int size) {
  QImage img = canvas(size, size);
  QPainter p(&img);
  prepare(p);
  paintMark(p, size);
  return img;
}

// The _8_ set holds palette images at three sizes, and the _32_ set holds full ARGB images at five
// sizes up to 256.
void ImageSet::windowIcons() {
  for (int size : {16, 32, 48})
    add(QStringLiteral("Nimbrel_8_%1.png").arg(size), toIndexed(mark(size)));
  for (int size : {16, 32, 48, 64, 256})
    add(QStringLiteral("Nimbrel_32_%1.png").arg(size), mark(size));
}

// A blank button body; the caption is drawn by the program on top.
static QImage buttonBody(int w, int h, const QBrush& fill, const QColor& border) {
  // The rounded box spans the full canvas with a radius of 3, so every button kind shares the same
  // corners.
  QImage img = canvas(w, h);
  QPainter p(&img);
  prepare(p);
  roundedBox(p, QRectF(0, 0, w, h), 3, fill, border);
  return img;
}

// Eight kinds times three states gives 24 files. Letter, size, accent style and updater flag come
// from the table; kinds c and e are also placed in the updater's list.
void ImageSet::buttons() {
  const struct {
    char letter;
    int w, h;
    bool accent;
    bool updater;
  } kinds[] = {{'a', 45, 25, true, false},  {'b', 53, 25, true, false},
               {'c', 69, 25, true, true},   {'d', 58, 20, true, false},
               {'e', 45, 25, false, true},  {'f', 53, 25, false, false},
               {'g', 52, 20, false, false}, {'h', 55, 20, false, false}};
  for (const auto& k : kinds) {
    for (int state = 1; state <= 3; ++state) {
      QImage img;
      if (k.accent) {
        // State 1 uses the accent colour, state 2 the lighter accent and state 3 the darker one.
        const QColor fill = state == 1 ? Ink::accent : state == 2 ? Ink::accentLight : Ink::accentDark;
        // A vertical gradient runs from 4% lighter at the top to 4% darker at the bottom (factor
        // 104/100), and the border is 18% darker than the fill.
        QLinearGradient g(0, 0, 0, k.h);
        g.setColorAt(0, fill.lighter(104));
        g.setColorAt(1, fill.darker(104));
        img = buttonBody(k.w, k.h, g, fill.darker(118));
      } else {
        // Plain buttons use fixed light greys, with white for state 2; each state's border is
        // chosen separately.
        const QColor fill = state == 1 ? QColor(0xf7, 0xf8, 0xfa)
                            : state == 2 ? Ink::white
                                         : QColor(0xe6, 0xe9, 0xef);
        const QColor border = state == 1 ? Ink::line
                              : state == 2 ? QColor(0xa9, 0xb6, 0xe6)
                                           : QColor(0xa8, 0xae, 0xba);
        img = buttonBody(k.w, k.h, fill, border);
      }
      // The state is zero-padded to two digits, so letter 'c' in state 2 gives "bt_c02.png".
      add(QStringLiteral("bt_%1%2.png").arg(QChar::fromLatin1(k.letter)).arg(state, 2, 10, QLatin1Char('0')),
          img, k.updater);
    }
  }
}

// The two diagonals of box are drawn with round caps. An invalid backdrop, the default, means no
// rounded plate is drawn behind them.
static QImage cross(int w, int h, const QRectF& box, qreal width, const QColor& colour,
                    const QColor& backdrop = QColor()) {
  QImage img = canvas(w, h);
  QPainter p(&img);
  prepare(p);
  if (backdrop.isValid()) {
    p.setPen(Qt::NoPen);
    p.setBrush(backdrop);
    p.drawRoundedRect(QRectF(0, 0, w, h), 3, 3);
  }
  p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(box.topLeft(), box.bottomRight());
  p.drawLine(box.topRight(), box.bottomLeft());
  return img;
}

// Three states each of the band's close and down pictures are made, then three light-strip closes
// and three toast closes. Only the ic_close set is flagged for the updater.
void ImageSet::frameButtons() {
  // On the accent title band: white, brighter under the mouse.
  const QColor onBand[] = {QColor(255, 255, 255, 200), QColor(255, 255, 255, 255),
                           QColor(255, 255, 255, 150)};
  for (int i = 0; i < 3; ++i) {
    // i = 0..2 becomes "01", "02" and "03".
    const QString n = QString::number(i + 1).rightJustified(2, QLatin1Char('0'));
    add(QStringLiteral("ic_close%1.png").arg(n),
        cross(8, 9, QRectF(1, 1.5, 6, 6), 1.4, onBand[i]), true);
    // The inner block ends its painter before the image is handed to add(), so the stored copy
    // holds the finished line.
    QImage down = canvas(9, 9);
    {
      QPainter p(&down);
      prepare(p);
      p.setPen(QPen(onBand[i], 1.4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(1.2, 7.0), QPointF(7.8, 7.0));
    }
    add(QStringLiteral("ic_down%1.png").arg(n), down);
  }
  // On light title strips: grey, dark on a soft backdrop under the mouse.
  add(QStringLiteral("ic_closeb01.png"), cross(17, 17, QRectF(5, 5, 7, 7), 1.5, Ink::secondary));
  add(QStringLiteral("ic_closeb02.png"),
      cross(17, 17, QRectF(5, 5, 7, 7), 1.5, Ink::text, QColor(0xea, 0xec, 0xf1)));
  add(QStringLiteral("ic_closeb03.png"),
      cross(17, 17, QRectF(5, 5, 7, 7), 1.5, QColor(0x22, 0x22, 0x22), QColor(0xda, 0xdd, 0xe4)));
  // The toast's own close.
  const QColor toast[] = {QColor(0x9a, 0x9f, 0xa8), QColor(0x55, 0x55, 0x55), QColor(0x22, 0x22, 0x22)};
  for (int i = 0; i < 3; ++i)
    add(QStringLiteral("bt_close0%1.png").arg(i + 1), cross(7, 7, QRectF(1, 1, 5, 5), 1.3, toast[i]));
}

// A window body under an accent title band of the title strip's height.
static QImage bandFrame(int w, int h, int band, const QColor& bodyColour) {
  // No prepare() is called here, so no antialiasing is on and every line lands on whole pixels.
  // For bg_setting (374×337, band 29), rows 0–28 are accent, and the line-coloured outline runs
  // from y=29 to y=336.
  QImage img = canvas(w, h, bodyColour);
  QPainter p(&img);
  p.fillRect(0, 0, w, band, Ink::accent);
  p.setPen(Ink::line);
  // With a one-pixel pen, drawRect(0, band, w-1, h-band-1) covers x 0..w-1 and y band..h-1, so the
  // outline sits on the canvas's outer pixels below the band.
  p.drawRect(0, band, w - 1, h - band - 1);
  p.setPen(Ink::accentDark);
  p.drawLine(0, 0, w - 1, 0);
  p.drawLine(0, 0, 0, band - 1);
  p.drawLine(w - 1, 0, w - 1, band - 1);
  return img;
}

// A light window body with a thin accent edge on top.
static QImage lightFrame(int w, int h, const QColor& bodyColour) {
  // The outline is drawn first, then the 3-row accent strip, which covers the outline's top row.
  QImage img = canvas(w, h, bodyColour);
  QPainter p(&img);
  p.setPen(Ink::line);
  p.drawRect(0, 0, w - 1, h - 1);
  p.fillRect(0, 0, w, 3, Ink::accent);
  return img;
}

void ImageSet::frames() {
  // Only the two bg_update frames are flagged for the updater.
  add(QStringLiteral("bg_setting.png"), bandFrame(374, 337, 29, Ink::body));
  add(QStringLiteral("bg_set05.png"), bandFrame(336, 241, 18, Ink::white));
  add(QStringLiteral("bg_syncwizard.png"), bandFrame(336, 285, 18, Ink::white));
  add(QStringLiteral("bg_update01.png"), bandFrame(316, 177, 18, Ink::body), true);
  add(QStringLiteral("bg_update02.png"), bandFrame(316, 123, 18, Ink::body), true);
  add(QStringLiteral("bg.png"), lightFrame(240, 110, Ink::body));
  add(QStringLiteral("layer01.png"), lightFrame(100, 120, Ink::body));
  add(QStringLiteral("layer02.png"), lightFrame(290, 155, Ink::white));
  add(QStringLiteral("bg_alert.png"), lightFrame(339, 92, Ink::toastBody));

  // The help bubble: points down-left at the help icon, clear outside.
  QImage bubble = canvas(209, 56);
  {
    QPainter p(&bubble);
    prepare(p);
    QPainterPath shape;
    // The half-pixel offset puts the one-pixel outline on whole pixels.
    shape.addRoundedRect(QRectF(0.5, 0.5, 208, 47), 5, 5);
    QPainterPath tail;
    tail.moveTo(22, 47);
    tail.lineTo(31, 55.5);
    tail.lineTo(36, 47);
    tail.closeSubpath();
    // Uniting the tail triangle (x 22 to 36 at y=47) with the body and simplifying it yields a
    // single outline, so no stroke crosses where the tail joins.
    shape = shape.united(tail).simplified();
    p.setPen(QPen(QColor(0x2c, 0x31, 0x3c), 1));
    p.setBrush(QColor(0x3a, 0x40, 0x4c));
    p.drawPath(shape);
    QFont f = uiFont(11);
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
    // The text wraps inside a 192×40 box with letter spacing tightened by 0.3 px.
    drawText(p, QRectF(9, 4, 192, 40), QStringLiteral("타인이 로그인 정보를 가로채어 부정하게 사용하는 것을 방지합니다."),
             f, Ink::white, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap);
  }
  add(QStringLiteral("layer_noti.png"), bubble);
}

// The fill colour covers every pixel, with no painter involved.
static QImage solid(int w, int h, const QColor& c) { return canvas(w, h, c); }

// Only even x positions are set, so width 318 gives 159 dots with transparent gaps between them.
static QImage dotted(int w, const QColor& c) {
  QImage img = canvas(w, 1);
  for (int x = 0; x < w; x += 2)
    img.setPixelColor(x, 0, c);
  return img;
}

void ImageSet::smallPictures() {
  add(QStringLiteral("bl_01.png"), solid(2, 2, Ink::accent));
  add(QStringLiteral("dot_line.png"), dotted(318, Ink::line));
  add(QStringLiteral("img_dot.png"), dotted(350, Ink::line));
  add(QStringLiteral("img_uncert_bar.png"), solid(278, 1, Ink::hairline));
  add(QStringLiteral("img_bar.png"), solid(1, 10, Ink::line));

  QImage folder = canvas(17, 14);
  {
    QPainter p(&folder);
    prepare(p);
    p.setPen(Qt::NoPen);
    p.setBrush(Ink::accentDark);
    // The tab and the back body are merged into one path so they fill as one shape without an
    // overlap seam; the gradient front face is then drawn over their lower part.
    QPainterPath back;
    back.addRoundedRect(QRectF(0.5, 0.5, 7.5, 4), 1.5, 1.5);
    back.addRoundedRect(QRectF(0.5, 2, 16, 11.5), 1.5, 1.5);
    p.drawPath(back.simplified());
    QLinearGradient g(0, 4, 0, 14);
    g.setColorAt(0, QColor(0x7a, 0x94, 0xf4));
    g.setColorAt(1, Ink::accent);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(0.5, 4.5, 16, 9), 1.5, 1.5);
  }
  add(QStringLiteral("ic_folder.png"), folder);

  // Eight steps of a spinner: a bright head and a fading tail.
  for (int frame = 0; frame < 8; ++frame) {
    QImage img = canvas(17, 17);
    QPainter p(&img);
    prepare(p);
    p.setPen(Qt::NoPen);
    // The dots sit 6 px from the centre at 45° steps clockwise from the top (screen y is flipped
    // by the minus sign). "behind" counts how many steps a dot trails the head at index frame.
    // Alpha is 1 − 0.16·behind, floored at 0.15. For frame 0, dot 0 has alpha 1, dot 7 (behind 1)
    // has 0.84, and dot 1 (behind 7) is clamped to 0.15. The head therefore moves clockwise as
    // frames advance.
    for (int dot = 0; dot < 8; ++dot) {
      const int behind = (frame - dot + 8) % 8;
      QColor c = Ink::accent;
      c.setAlphaF(qMax(0.15, 1.0 - behind * 0.16));
      const qreal a = qDegreesToRadians(90.0 - dot * 45.0);
      p.setBrush(c);
      p.drawEllipse(QPointF(8.5 + 6.0 * qCos(a), 8.5 - 6.0 * qSin(a)), 1.7, 1.7);
    }
    // The painter lives in the loop body, so it is ended explicitly before the image is copied
    // into the list.
    p.end();
    add(QStringLiteral("img_ani0%1.png").arg(frame + 1), img);
  }

  QImage help = canvas(14, 14);
  {
    QPainter p(&help);
    prepare(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x9a, 0xa1, 0xad));
    p.drawEllipse(QRectF(0.5, 0.5, 13, 13));
    // A bold "?" is centred over the grey disc; the text rectangle covers the whole canvas.
    drawText(p, QRectF(0, 0, 14, 14), QStringLiteral("?"), uiFont(10, true), Ink::white, Qt::AlignCenter);
  }
  add(QStringLiteral("img_help.png"), help);

  QImage noti = canvas(12, 11);
  {
    QPainter p(&noti);
    prepare(p);
    p.setPen(Qt::NoPen);
    p.setBrush(Ink::accent);
    p.drawEllipse(QRectF(0.5, 0, 11, 11));
    p.setBrush(Ink::white);
    // A white dot above a rounded bar is drawn on the accent disc; this picture is flagged for the
    // updater.
    p.drawEllipse(QPointF(6, 3.0), 0.9, 0.9);
    p.drawRoundedRect(QRectF(5.2, 4.6, 1.6, 4.4), 0.6, 0.6);
  }
  add(QStringLiteral("img_noti.png"), noti, true);

  QImage track = canvas(260, 15);
  {
    QPainter p(&track);
    prepare(p);
    // A radius of 7.5, half the 15 px height, makes both ends fully round. The track and the chunk
    // share the same size so they line up.
    roundedBox(p, QRectF(0, 0, 260, 15), 7.5, QColor(0xe8, 0xeb, 0xf1), QColor(0xd6, 0xda, 0xe3));
  }
  add(QStringLiteral("img_progress01.png"), track, true);
  QImage chunk = canvas(260, 15);
  {
    QPainter p(&chunk);
    prepare(p);
    QLinearGradient g(0, 0, 0, 15);
    g.setColorAt(0, Ink::accentLight);
    g.setColorAt(1, Ink::accent);
    roundedBox(p, QRectF(0, 0, 260, 15), 7.5, g, Ink::accentDark);
  }
  add(QStringLiteral("img_progress02.png"), chunk, true);

  QImage box = canvas(300, 50);
  {
    QPainter p(&box);
    prepare(p);
    roundedBox(p, QRectF(0, 0, 300, 50), 4, QColor(0xf5, 0xf7, 0xfb), Ink::hairline);
  }
  add(QStringLiteral("wizrad3_middle_bg.png"), box);

  // No antialiasing is used: the filled canvas gets a hairline on its top row only.
  QImage bottom = canvas(330, 51, QColor(0xf5, 0xf6, 0xf9));
  {
    QPainter p(&bottom);
    p.setPen(Ink::hairline);
    p.drawLine(0, 0, 329, 0);
  }
  add(QStringLiteral("img_bottom.png"), bottom, true);

  // The IP-security switch: a pill whose knob and colour say on or off.
  for (bool on : {true, false}) {
    QImage sw = canvas(58, 20);
    QPainter p(&sw);
    prepare(p);
    // "On" uses the accent colour with the knob at x=48 and the label in the left 38 px. "Off"
    // uses grey with the knob at x=10 and the label shifted right by 14 px. The 7 px knob sits
    // inside the 20 px pill, whose radius is 10.
    roundedBox(p, QRectF(0, 0, 58, 20), 10, on ? Ink::accent : QColor(0xd9, 0xdd, 0xe4),
               on ? Ink::accentDark : QColor(0xc4, 0xc9, 0xd2));
    p.setPen(Qt::NoPen);
    p.setBrush(Ink::white);
    p.drawEllipse(QPointF(on ? 48.0 : 10.0, 10.0), 7.0, 7.0);
    const QRectF label = on ? QRectF(4, 0, 38, 20) : QRectF(18, 0, 38, 20);
    drawText(p, label, QStringLiteral("IP보안"), uiFont(11, true),
             on ? Ink::white : QColor(0x6b, 0x72, 0x80), Qt::AlignCenter);
    // As with the spinner, the painter is ended before the image is copied.
    p.end();
    add(on ? QStringLiteral("img_ip.png") : QStringLiteral("img_ip_off.png"), sw);
  }
}

// A title image: the mark, the product name and what the window is for.
static QImage titleImage(int w, int h, const QString& subject) {
  QImage img = canvas(w, h, Ink::white);
  QPainter p(&img);
  prepare(p);
  // The gradient covers all but the last row, which takes the hairline.
  QLinearGradient g(0, 0, w, 0);
  g.setColorAt(0, QColor(0xee, 0xf2, 0xfe));
  g.setColorAt(1, Ink::white);
  p.fillRect(QRect(0, 0, w, h - 1), g);
  p.setPen(Ink::hairline);
  p.drawLine(0, h - 1, w - 1, h - 1);
  const int tile = 26;
  // The 26 px mark is centred vertically, so h=49 gives y=(49−26)/2=11.
  const int y = (h - tile) / 2;
  p.save();
  p.translate(18, y);
  paintMark(p, tile);
  p.restore();
  const QFont name = uiFont(16, true);
  const QFont sub = uiFont(13);
  const QString product = QStringLiteral("Nimbrel");
  // The name's advance is measured so the separator follows it exactly. With an advance of 70,
  // sepX is 54+70+10=134 and the subject starts at x=144, filling to the right edge.
  const int nameWidth = QFontMetrics(name).horizontalAdvance(product);
  drawText(p, QRectF(54, 0, nameWidth + 4, h - 1), product, name, Ink::text);
  const int sepX = 54 + nameWidth + 10;
  p.setPen(Ink::line);
  p.drawLine(sepX, h / 2 - 6, sepX, h / 2 + 6);
  drawText(p, QRectF(sepX + 10, 0, w - sepX - 10, h - 1), subject, sub, Ink::secondary);
  return img;
}

// All three strips share the same layout and differ only in size and subject text.
void ImageSet::titles() {
  add(QStringLiteral("img_title.png"), titleImage(330, 49, QStringLiteral("싱크 설정")));
  add(QStringLiteral("img_title_v2.png"), titleImage(330, 49, QStringLiteral("프로그램 정보")));
  add(QStringLiteral("img_title03.png"), titleImage(541, 50, QStringLiteral("이용약관동의")));
}

// The menu picture and 12 overlays (three signs at four sizes) all go through addFile(), so none
// of them enters either resource list.
void ImageSet::shellPictures() {
  QImage menu = canvas(16, 16);
  {
    QPainter p(&menu);
    prepare(p);
    paintMark(p, 16);
  }
  addFile(QStringLiteral("shellext/menu.png"), menu);
  // Overlays: a badge in the lower left with a light ring, so it stands out
  // on any file icon.
  const struct {
    const char* name;
    StatusSign sign;
  } overlays[] = {{"synced", StatusSign::Good},
                  {"syncing", StatusSign::Transferring},
                  {"failed", StatusSign::Failed}};
  for (const auto& o : overlays) {
    for (int size : {16, 32, 48, 256}) {
      QImage img = canvas(size, size);
      QPainter p(&img);
      prepare(p);
      // At 16 px the badge is 10 px; otherwise it is half the size, so 32, 48 and 256 give 16, 24
      // and 128. The ring is badge/12 but at least 1, so 10, 16, 24 and 128 give 1, 1.33, 2 and
      // 10.67.
      const qreal badge = size <= 16 ? 10 : qRound(size * 0.5);
      const qreal ring = qMax<qreal>(1.0, badge / 12.0);
      p.setPen(Qt::NoPen);
      p.setBrush(Ink::white);
      p.drawEllipse(QRectF(0, size - badge, badge, badge));
      // The white circle fills the lower-left badge square. The painter is then moved in by ring
      // and scaled so the 16-unit disc fills the badge minus the ring on each side. For 48 px,
      // unit = (24−4)/16 = 1.25, which puts a 20 px disc inside a 24 px white circle.
      p.translate(ring, size - badge + ring);
      const qreal unit = (badge - 2 * ring) / 16.0;
      p.scale(unit, unit);
      paintStatusDisc(p, o.sign, unit);
      p.end();
      addFile(QStringLiteral("shellext/overlay_%1_%2.png").arg(QLatin1String(o.name)).arg(size), img);
    }
  }
}

static bool writeQrc(const QString& path, const QStringList& files) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
    return false;
  QTextStream out(&f);
  out << "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/\">\n";
  for (const QString& file : files)
    out << "    <file>" << file << "</file>\n";
  out << "</qresource>\n</RCC>\n";
  return true;
}

// Parent folders are created for each entry before it is saved. The first save that fails prints
// the path and returns false at once, leaving earlier files on disk and neither list written. Only
// image/res/ paths are listed.
bool ImageSet::write(const QString& dir) const {
  QStringList all, updater;
  for (const Entry& e : m_entries) {
    const QString path = dir + QLatin1Char('/') + e.path;
    QDir().mkpath(QFileInfo(path).path());
    if (!e.image.save(path, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return false;
    }
    if (e.path.startsWith(QLatin1String("image/res/"))) {
      all << e.path;
      if (e.updater)
        updater << e.path;
    }
  }
  all.sort();
  updater.sort();
  // Because of &&, the updater list is not written if the main list cannot be opened.
  return writeQrc(dir + QStringLiteral("/nimbrel.qrc"), all) &&
         writeQrc(dir + QStringLiteral("/updater.qrc"), updater);
}
