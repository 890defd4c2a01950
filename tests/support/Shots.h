#pragma once
#include <QColor>
#include <QImage>
#include <QPoint>
#include <QString>

class QWidget;

// Renders widget as a user would see it (offscreen), saves the picture as
// <build>/shots/<name>.png for people to look at, and returns it.
QImage shot(QWidget* widget, const QString& name);

// True when the pixel at point is colour, each channel within tolerance.
// A miss is logged with what was found, so a failing check says why.
bool probe(const QImage& image, QPoint point, const QColor& colour, int tolerance = 8);

// The colour most of the clearly visible pixels share: the pixels with alpha
// of at least 224 are sorted into coarse buckets, and the mean of the fullest
// bucket is returned. Invalid when no pixel is visible.
QColor dominantColour(const QImage& image);

// Euclidean distance of two colours in RGB.
double colourDistance(const QColor& a, const QColor& b);
