#pragma once
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>
#include <QString>

// The palette every image is drawn from.
namespace Ink {
inline const QColor accent(0x52, 0x6f, 0xe4);
inline const QColor accentLight(0x6b, 0x87, 0xef);
inline const QColor accentDark(0x3f, 0x5a, 0xcc);
inline const QColor text(0x33, 0x33, 0x33);
inline const QColor secondary(0x77, 0x77, 0x77);
inline const QColor body(0xfc, 0xfc, 0xfc);
inline const QColor toastBody(0xfd, 0xfd, 0xfd);
inline const QColor white(0xff, 0xff, 0xff);
inline const QColor line(0xc6, 0xcb, 0xd4);
inline const QColor hairline(0xe4, 0xe7, 0xed);
inline const QColor good(0x2b, 0xa8, 0x60);
inline const QColor failed(0xe0, 0x44, 0x4a);
inline const QColor unknown(0x8c, 0x93, 0x9d);
inline const QColor busy(0x52, 0x6f, 0xe4);
inline const QColor busyDark(0x33, 0x4d, 0xc2);
}

// The pictures a state can show: in the tray, as an overlay, on a badge.
// Transferring01 and 02 are the tray's two animation frames; Transferring is
// the still picture with both arrows lit.
enum class StatusSign { Good, Failed, Unknown, Transferring, Transferring01, Transferring02 };

// A transparent ARGB canvas.
QImage canvas(int w, int h, const QColor& fill = Qt::transparent);
// A painter with antialiasing and smooth scaling on.
void prepare(QPainter& p);
// The same picture as an 8-bit palette image; alpha lives in the palette.
QImage toIndexed(const QImage& img);

// NanumGothic at a pixel size; the generator refuses to run without it.
QFont uiFont(int px, bool bold = false);
// Draws text in rect with alignment flags.
void drawText(QPainter& p, const QRectF& rect, const QString& text, const QFont& font,
              const QColor& colour, int flags = Qt::AlignLeft | Qt::AlignVCenter);

// A rounded rectangle filled and outlined on whole pixels.
void roundedBox(QPainter& p, const QRectF& rect, qreal radius, const QBrush& fill,
                const QColor& border = QColor());

// The product mark (a white cloud on an accent tile) filling a size x size square.
void paintMark(QPainter& p, int size);
// A status disc drawn into a 16-unit square (scale the painter first).
void paintStatusDisc(QPainter& p, StatusSign sign, qreal unit);
