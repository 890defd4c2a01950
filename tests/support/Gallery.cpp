/*
 * Saves one test program's pictures and the probes checked on each, then builds the gallery's
 * index page from such lists. A Gallery keeps its part's entries in memory and rewrites the whole
 * <part>.list after every picture and every probe, so the file always matches what the test has
 * done so far. take starts an entry, and each check records into the latest entry only. writeIndex
 * reads nothing itself; it compares expected entries with entries loaded from the lists and checks
 * which pictures exist on disk. solidPoint and drawnOver pick a probe point and its expected
 * colour for a picture drawn over a window.
 */
#include "support/Gallery.h"

#include "support/Shots.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>

namespace {

QString listPath(const QString& part)
{
  return Gallery::folder() + QLatin1Char('/') + part + QStringLiteral(".list");
}

QString escaped(const QString& text)
{
  return text.toHtmlEscaped();
}

} // namespace

Gallery::Gallery(const QString& part) : m_part(part)
{
  QDir().mkpath(folder());
  // The old list is read before it is removed, since it is the only record of which pictures the
  // previous run left.
  for (const GalleryEntry& e : load(part))
    QFile::remove(folder() + QLatin1Char('/') + e.file + QStringLiteral(".png"));
  QFile::remove(listPath(part));
}

QString Gallery::folder()
{
  return QStringLiteral(NIMBREL_TEST_BUILD_DIR "/shots/gallery");
}

QImage Gallery::take(QWidget* widget, const QString& file, const QString& window, const QString& state)
{
  m_last = shot(widget, QStringLiteral("gallery/") + file);
  m_entries.append({file, window, state, {}, {}});
  // Written as it grows, so a test that stops half way still shows what it
  // shot.
  save();
  return m_last;
}

bool Gallery::check(const QString& what, QPoint at, const QColor& colour, int tolerance)
{
  // A null last picture counts as a missed probe instead of reading pixels from an empty image.
  return check(what, !m_last.isNull() && probe(m_last, at, colour, tolerance));
}

bool Gallery::check(const QString& what, bool held)
{
  // With no picture taken yet, nothing is recorded and the probe reports false whatever held says.
  if (m_entries.isEmpty())
    return false;
  GalleryEntry& e = m_entries.last();
  // A miss wins for good: it drops an earlier pass of the same name, and a later pass is not
  // recorded. For example, probeFrame's two "close image" checks, visible then wrong colour, leave
  // only a miss.
  if (!held) {
    e.passed.removeAll(what);
    if (!e.missed.contains(what))
      e.missed << what;
  } else if (!e.missed.contains(what) && !e.passed.contains(what)) {
    e.passed << what;
  }
  save();
  return held;
}

bool Gallery::lastHeld() const
{
  return !m_entries.isEmpty() && m_entries.last().missed.isEmpty() && !m_entries.last().passed.isEmpty();
}

void Gallery::save() const
{
  QFile file(listPath(m_part));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
    return;
  QTextStream out(&file);
  // Five tab-separated fields per line, the probe lists joined by ';', which is the layout load
  // splits back.
  for (const GalleryEntry& e : m_entries)
    out << e.file << '\t' << e.window << '\t' << e.state << '\t' << e.passed.join(QLatin1Char(';')) << '\t'
        << e.missed.join(QLatin1Char(';')) << '\n';
}

QList<GalleryEntry> Gallery::load(const QString& part)
{
  QList<GalleryEntry> entries;
  QFile file(listPath(part));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    return entries;
  QTextStream in(&file);
  while (!in.atEnd()) {
    const QStringList f = in.readLine().split(QLatin1Char('\t'));
    // Lines without exactly five fields are skipped; SkipEmptyParts turns an empty probe field
    // into an empty list rather than one empty name.
    if (f.size() != 5)
      continue;
    entries.append({f[0], f[1], f[2], f[3].split(QLatin1Char(';'), Qt::SkipEmptyParts),
                    f[4].split(QLatin1Char(';'), Qt::SkipEmptyParts)});
  }
  return entries;
}

QStringList Gallery::writeIndex(const QList<GalleryEntry>& expected, const QList<GalleryEntry>& found)
{
  QHash<QString, GalleryEntry> byFile;
  for (const GalleryEntry& e : found)
    byFile.insert(e.file, e);
  QStringList faults;
  QString rows;
  for (const GalleryEntry& want : expected) {
    // A picture counts as shot only when a list names it and its .png is still in the folder.
    const bool shot = byFile.contains(want.file)
                      && QFileInfo::exists(folder() + QLatin1Char('/') + want.file + QStringLiteral(".png"));
    const GalleryEntry got = byFile.value(want.file);
    QString status;
    if (!shot)
      status = QStringLiteral("missing");
    else if (!got.missed.isEmpty() || got.passed.isEmpty())
      status = QStringLiteral("missed: ") + got.missed.join(QStringLiteral(", "));
    else
      status = QStringLiteral("probed: ") + got.passed.join(QStringLiteral(", "));
    if (!shot || !got.missed.isEmpty() || got.passed.isEmpty())
      faults << want.file;
    rows += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td></tr>\n")
                .arg(escaped(want.window), escaped(want.state), escaped(status),
                     shot ? QStringLiteral("<a href=\"%1.png\"><img src=\"%1.png\" alt=\"%1\"></a>").arg(escaped(want.file))
                          : escaped(want.file));
  }
  QFile file(folder() + QStringLiteral("/index.html"));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
    return QStringList{QStringLiteral("index.html")} + faults;
  QTextStream out(&file);
  out << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Nimbrel windows</title>\n"
         "<style>body{font-family:sans-serif} td{vertical-align:top;padding:6px;border-bottom:1px solid #ddd}"
         " img{max-width:640px}</style></head>\n<body><h1>Nimbrel windows</h1>\n<p>"
      << expected.size() - faults.size() << " of " << expected.size()
      << " pictures shot and probed.</p>\n<table>\n<tr><th>Window</th><th>State</th><th>Probes</th><th>Picture</th></tr>\n"
      << rows << "</table></body></html>\n";
  return faults;
}

QPoint solidPoint(const QImage& source)
{
  // Converted first so that qAlpha reads a real alpha channel whatever format the picture came in.
  const QImage picture = source.convertToFormat(QImage::Format_ARGB32);
  const QPoint centre(picture.width() / 2, picture.height() / 2);
  QPoint best;
  // bestAlpha starts at -1 so the first pixel is always taken; strict comparisons keep the first
  // one scanned among exact ties. For an all-opaque 3x3 picture the result is (1,1). An empty
  // picture returns QPoint().
  int bestAlpha = -1, bestDistance = INT_MAX;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const int alpha = qAlpha(picture.pixel(x, y));
      const int d = (QPoint(x, y) - centre).manhattanLength();
      if (alpha > bestAlpha || (alpha == bestAlpha && d < bestDistance)) {
        bestAlpha = alpha;
        bestDistance = d;
        best = QPoint(x, y);
      }
    }
  return best;
}

QColor drawnOver(QWidget* window, QWidget* part, const QImage& picture, QPoint inside)
{
  const bool shown = part->isVisible();
  // The part is hidden so that the grab shows what lies under it, then its earlier visibility is
  // restored.
  part->hide();
  const QImage behind = window->grab().toImage();
  part->setVisible(shown);
  const QColor top = picture.pixelColor(inside);
  const QColor under = behind.pixelColor(part->mapTo(window, inside));
  const double a = top.alphaF();
  // Alpha blending with rounding: a=0.25, t=200, u=100 gives int(50+75+0.5)=125. The returned
  // colour is opaque.
  const auto mix = [a](int t, int u) { return int(t * a + u * (1 - a) + 0.5); };
  return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}
