/*
 * Drawing helpers for the image generator, all painting through QPainter: a blank canvas, painter
 * hints, text and rounded boxes, the app mark (a gradient tile with a cloud, plus sync arrows from
 * 48 px up), and 16-unit status discs with a sign per StatusSign. Callers make a canvas, open a
 * painter on it, call prepare, and then paint. toIndexed turns the result into an 8-bit palette
 * image. uiFont and toIndexed print a message and exit the process when they cannot do their job.
 */
#include "Drawing.h"

#include <QFontInfo>
#include <QHash>
#include <QLinearGradient>
#include <QtMath>
#include <cstdio>
#include <cstdlib>

QImage canvas(int w, int h, const QColor& fill) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(fill);
  return img;
}

void prepare(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
}

// Snaps v to the nearest of 2^bits evenly spaced levels and scales back to 0–255; with bits=2
// there are 3 steps, so 100 → round(1.18)=1 → 85; with bits=8 every value comes back unchanged.
static int quantise(int v, int bits) {
  const int levels = (1 << bits) - 1;
  return qRound(qRound(v * levels / 255.0) * 255.0 / levels);
}

QImage toIndexed(const QImage& source) {
  const QImage img = source.convertToFormat(QImage::Format_ARGB32);
  // Coarsen until the picture fits a palette; the pictures are small and flat,
  // so most keep nearly all their shades.
  for (int bits = 8; bits >= 2; --bits) {
    QHash<QRgb, int> index;
    QVector<QRgb> table;
    QImage out(img.size(), QImage::Format_Indexed8);
    bool fits = true;
    for (int y = 0; y < img.height() && fits; ++y) {
      const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      uchar* dst = out.scanLine(y);
      for (int x = 0; x < img.width(); ++x) {
        const QRgb c = row[x];
        const int a = quantise(qAlpha(c), bits);
        // Every fully transparent pixel maps to one entry, whatever its RGB, saving palette slots.
        const QRgb q = a == 0 ? qRgba(0, 0, 0, 0)
                              : qRgba(quantise(qRed(c), bits), quantise(qGreen(c), bits),
                                      quantise(qBlue(c), bits), a);
        auto it = index.constFind(q);
        if (it == index.constEnd()) {
          // A 257th distinct colour abandons this depth; fits also ends the row loop.
          if (table.size() == 256) {
            fits = false;
            break;
          }
          it = index.insert(q, table.size());
          table.append(q);
        }
        dst[x] = uchar(it.value());
      }
    }
    if (fits) {
      out.setColorTable(table);
      return out;
    }
  }
  std::fprintf(stderr, "picture does not fit a palette\n");
  std::exit(1);
}

QFont uiFont(int px, bool bold) {
  QFont f(QStringLiteral("NanumGothic"));
  f.setPixelSize(px);
  f.setBold(bold);
  f.setHintingPreference(QFont::PreferFullHinting);
  // The check compares the family that actually resolved, so a substituted font stops the run
  // instead of changing the pictures.
  if (QFontInfo(f).family() != QLatin1String("NanumGothic")) {
    std::fprintf(stderr, "NanumGothic is missing (install fonts-nanum)\n");
    std::exit(1);
  }
  return f;
}

void drawText(QPainter& p, const QRectF& rect, const QString& text, const QFont& font,
              const QColor& colour, int flags) {
  // save/restore leaves the caller's font and pen as they were.
  p.save();
  p.setFont(font);
  p.setPen(colour);
  p.drawText(rect, flags, text);
  p.restore();
}

void roundedBox(QPainter& p, const QRectF& rect, qreal radius, const QBrush& fill,
                const QColor& border) {
  p.save();
  // An invalid colour means no border; with a border, the half-pixel inset keeps the 1 px stroke
  // on pixel lines inside rect.
  if (border.isValid()) {
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(rect, radius, radius);
  }
  p.restore();
}

static QPainterPath circle(qreal cx, qreal cy, qreal r) {
  QPainterPath path;
  path.addEllipse(QPointF(cx, cy), r, r);
  return path;
}

// The cloud in unit coordinates of its tile.
static QPainterPath cloud(qreal s) {
  QPainterPath base;
  base.addRoundedRect(QRectF(0.19 * s, 0.50 * s, 0.63 * s, 0.24 * s), 0.12 * s, 0.12 * s);
  return base.united(circle(0.37 * s, 0.53 * s, 0.15 * s))
      .united(circle(0.55 * s, 0.45 * s, 0.20 * s))
      .united(circle(0.69 * s, 0.56 * s, 0.13 * s))
      .simplified();
}

// Two circling arrows: the sync sign inside the cloud on larger tiles.
static void syncArrows(QPainter& p, QPointF c, qreal r, qreal width, const QColor& colour) {
  p.save();
  QPen pen(colour, width, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
  for (qreal start : {20.0, 200.0}) {
    const qreal sweep = 125.0;
    QPainterPath arc;
    arc.arcMoveTo(box, start);
    arc.arcTo(box, start, sweep);
    p.drawPath(arc);
    // Head at the arc's end, pointing along the way it turns.
    const qreal a = qDegreesToRadians(start + sweep);
    // For the first arc, a = 145°, so end = c + r·(cos 145°, −sin 145°).
    const QPointF end(c.x() + r * qCos(a), c.y() - r * qSin(a));
    // along is the tangent of counter-clockwise travel on screen, so the tip lies h ahead and the
    // base points lie h out and in along the radius.
    const QPointF along(-qSin(a), -qCos(a));
    const QPointF out(qCos(a), -qSin(a));
    const qreal h = width * 1.9;
    QPolygonF head;
    head << end + along * h << end + out * h << end - out * h;
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPolygon(head);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
  }
  p.restore();
}

void paintMark(QPainter& p, int size) {
  p.save();
  // Only marks of 48 px and up get a 5% margin; size 64 gives an inset of 3.2 and a 57.6 tile.
  const qreal inset = size >= 48 ? size * 0.05 : 0.0;
  const QRectF tile(inset, inset, size - 2 * inset, size - 2 * inset);
  QLinearGradient g(tile.topLeft(), tile.bottomLeft());
  g.setColorAt(0, QColor(0x70, 0x8b, 0xf2));
  g.setColorAt(1, QColor(0x45, 0x60, 0xd6));
  const qreal radius = tile.width() * 0.22;
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(tile, radius, radius);
  // After the translate, the cloud and arrows are drawn in tile coordinates, with the cloud
  // dropped by 2% of s.
  p.translate(tile.topLeft());
  const qreal s = tile.width();
  p.setBrush(Ink::white);
  p.drawPath(cloud(s).translated(0, 0.02 * s));
  if (size >= 48)
    syncArrows(p, QPointF(0.52 * s, 0.58 * s), 0.095 * s, 0.032 * s, Ink::accent);
  p.restore();
}

static QColor discColour(StatusSign sign) {
  switch (sign) {
  case StatusSign::Good: return Ink::good;
  case StatusSign::Failed: return Ink::failed;
  case StatusSign::Unknown: return Ink::unknown;
  case StatusSign::Transferring:
  case StatusSign::Transferring01: return Ink::busy;
  case StatusSign::Transferring02: return Ink::busyDark;
  }
  // Reached only for a value outside the listed signs.
  return Ink::unknown;
}

static void arrow(QPainter& p, qreal x, qreal tailY, qreal tipY, qreal width, const QColor& c) {
  // For an arrow pointing up, dir=1 puts the barbs 2.3 below the tip, since y grows downward.
  const qreal dir = tipY < tailY ? 1.0 : -1.0;  // 1: pointing up
  QPainterPath path;
  path.moveTo(x, tailY);
  path.lineTo(x, tipY);
  path.moveTo(x - 2.1, tipY + dir * 2.3);
  path.lineTo(x, tipY);
  path.lineTo(x + 2.1, tipY + dir * 2.3);
  p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

void paintStatusDisc(QPainter& p, StatusSign sign, qreal unit) {
  p.save();
  const QColor fill = discColour(sign);
  // The rim is one device pixel of a darker shade, so the disc holds on light
  // and dark panels alike.
  const qreal px = 1.0 / unit;
  p.setPen(QPen(fill.darker(135), px));
  p.setBrush(fill);
  p.drawEllipse(QRectF(px / 2, px / 2, 16 - px, 16 - px));
  const QColor ink = Ink::white;
  switch (sign) {
  case StatusSign::Good: {
    QPainterPath check;
    check.moveTo(4.3, 8.2);
    check.lineTo(6.9, 10.8);
    check.lineTo(11.8, 5.6);
    p.setPen(QPen(ink, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(check);
    break;
  }
  case StatusSign::Failed:
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRoundedRect(QRectF(7.0, 3.4, 2.0, 6.2), 1.0, 1.0);
    p.drawEllipse(QPointF(8.0, 11.7), 1.2, 1.2);
    break;
  case StatusSign::Unknown:
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    for (qreal x : {4.5, 8.0, 11.5})
      p.drawEllipse(QPointF(x, 8.0), 1.3, 1.3);
    break;
  case StatusSign::Transferring:
  case StatusSign::Transferring01:
  case StatusSign::Transferring02: {
    // The tray's phases light the upload and the download arrow in turn.
    QColor dim = ink;
    dim.setAlphaF(0.55);
    // The left arrow points up and dims on Transferring02; the right one points down and dims on
    // Transferring01; plain Transferring lights both.
    arrow(p, 5.8, 11.9, 4.3, 1.7, sign == StatusSign::Transferring02 ? dim : ink);
    arrow(p, 10.2, 4.1, 11.7, 1.7, sign == StatusSign::Transferring01 ? dim : ink);
    break;
  }
  }
  p.restore();
}
