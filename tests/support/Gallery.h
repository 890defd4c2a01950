#pragma once
// The gallery: every window of the programs in its telling states, as
// pictures under <build>/shots/gallery/ for people to look through. Each
// test program that adds to it keeps its own list there (<part>.list): the
// picture, its window, its state and the probes it passed or missed. The
// index page lists the expected pictures against those lists.
#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>

struct GalleryEntry {
  QString file;  // without ".png"
  QString window;
  QString state;
  QStringList passed;  // the probes that held
  QStringList missed;  // the probes that did not
};

class Gallery {
public:
  // Forgets the part's earlier pictures and list.
  explicit Gallery(const QString& part);

  static QString folder();

  // Saves the widget's picture as <file>.png and starts its entry.
  QImage take(QWidget* widget, const QString& file, const QString& window, const QString& state);
  // One probe on the picture last taken, recorded under what; true when it held.
  bool check(const QString& what, QPoint at, const QColor& colour, int tolerance = 6);
  bool check(const QString& what, bool held);
  // True when every probe on the picture last taken held.
  bool lastHeld() const;

  // Writes <part>.list.
  void save() const;
  const QList<GalleryEntry>& entries() const { return m_entries; }
  static QList<GalleryEntry> load(const QString& part);

  // Writes index.html: every expected picture with its window and state,
  // the probes found for it, or that it is missing. Returns the files that
  // are missing or missed a probe.
  static QStringList writeIndex(const QList<GalleryEntry>& expected, const QList<GalleryEntry>& found);

private:
  QString m_part;
  QImage m_last;
  QList<GalleryEntry> m_entries;
};

// The point of picture that covers most of what lies behind it: the most
// opaque pixel, nearest the centre among equals.
QPoint solidPoint(const QImage& picture);

// The colour window shows at part's point inside when part draws picture
// unscaled at its top-left: the picture's pixel over what the window shows
// there without part.
QColor drawnOver(QWidget* window, QWidget* part, const QImage& picture, QPoint inside);

// The probes of a framed window: the frame's picture in its top-left
// corner, the close button's picture where the frame put it (or that it has
// none), and the main button's picture at the left of its body, clear of its
// caption.
template <typename Frame>
void probeFrame(Gallery& gallery, Frame* frame, const QString& background, const QString& close, QWidget* button,
                const QString& buttonPicture)
{
  const QImage back(background);
  gallery.check(QStringLiteral("background corner"), QPoint(4, 4), back.pixelColor(4, 4));
  if (close.isEmpty()) {
    gallery.check(QStringLiteral("no close button"), !frame->btnClose.isVisible());
  } else {
    const QImage picture(close);
    const QPoint inside = solidPoint(picture);
    gallery.check(QStringLiteral("close image"), frame->btnClose.isVisible());
    gallery.check(QStringLiteral("close image"), frame->btnClose.geometry().topLeft() + inside,
                  drawnOver(frame, &frame->btnClose, picture, inside));
  }
  if (button) {
    const QImage picture(buttonPicture);
    const QPoint inside(4, button->height() / 2);
    gallery.check(QStringLiteral("main button"), button->isVisible());
    gallery.check(QStringLiteral("main button"), button->mapTo(frame, inside), picture.pixelColor(inside));
  }
}
