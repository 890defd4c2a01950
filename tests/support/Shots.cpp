/*
 * Helps tests check rendered widgets by their pixels. shot grabs a widget's picture and saves it
 * as a PNG, and probe tests one pixel against a colour with a tolerance per channel.
 * dominantColour and colourDistance summarise and compare colours.
 */
#include "support/Shots.h"

#include <QDebug>
#include <QDir>
#include <QHash>
#include <QPixmap>
#include <QWidget>
#include <QtMath>

QImage shot(QWidget* widget, const QString& name) {
  widget->ensurePolished();
  const QImage image = widget->grab().toImage();
  const QString dir = QStringLiteral(NIMBREL_TEST_BUILD_DIR "/shots");
  QDir().mkpath(dir);
  if (!image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png")))
    qWarning() << "shot: cannot save" << name;
  return image;
}

bool probe(const QImage& image, QPoint point, const QColor& colour, int tolerance) {
  if (!image.valid(point)) {
    qWarning() << "probe:" << point << "lies outside the" << image.size() << "picture";
    return false;
  }
  const QColor found = image.pixelColor(point);
  const bool near = qAbs(found.red() - colour.red()) <= tolerance &&
                    qAbs(found.green() - colour.green()) <= tolerance &&
                    qAbs(found.blue() - colour.blue()) <= tolerance &&
                    qAbs(found.alpha() - colour.alpha()) <= tolerance;
  if (!near)
    qWarning().noquote() << "probe at" << point.x() << point.y() << "wanted" << colour.name(QColor::HexArgb)
                         << "found" << found.name(QColor::HexArgb);
  return near;
}

QColor dominantColour(const QImage& source) {
  // Converting first makes each scan line an array of QRgb, whatever format the source had.
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  struct Sum {
    qint64 r = 0, g = 0, b = 0, n = 0;
  };
  QHash<int, Sum> buckets;
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb c = row[x];
      if (qAlpha(c) < 224)
        continue;
      // Each channel keeps its top three bits, giving 512 buckets; e.g. red 200 (6), green 40 (1),
      // blue 255 (7) lands in bucket 6<<6 | 1<<3 | 7 = 399.
      Sum& s = buckets[(qRed(c) >> 5) << 6 | (qGreen(c) >> 5) << 3 | (qBlue(c) >> 5)];
      s.r += qRed(c);
      s.g += qGreen(c);
      s.b += qBlue(c);
      ++s.n;
    }
  }
  Sum best;
  // On a tie the first bucket met in hash order wins, so which of two equally full buckets is
  // chosen is not fixed.
  for (const Sum& s : std::as_const(buckets))
    if (s.n > best.n)
      best = s;
  if (best.n == 0)
    return QColor();
  // The mean of the bucket's own pixels rather than the bucket's corner, so the result stays close
  // to the colours actually drawn.
  return QColor(int(best.r / best.n), int(best.g / best.n), int(best.b / best.n));
}

double colourDistance(const QColor& a, const QColor& b) {
  const int dr = a.red() - b.red(), dg = a.green() - b.green(), db = a.blue() - b.blue();
  // Alpha takes no part in the distance.
  return qSqrt(double(dr * dr + dg * dg + db * db));
}
