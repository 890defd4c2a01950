#pragma once
#include "ui/widgets/ImageButton.h"

#include <QFont>
#include <QPoint>
#include <QString>
#include <QWidget>

// The look every wizard page shares: tight "돋움" lettering, the grey field
// text, and image buttons placed on the page at the size of their picture.

inline QString wizardFieldStyle()
{
    return QStringLiteral("font-family:'돋움'; font-size:11px; font-weight:400; font-style:normal; color:#777777;");
}

// Letters a pixel closer together (absolute spacing); pixels 0 keeps the size.
inline void setWizardFont(QWidget* widget, int pixels, bool tight = true)
{
    QFont font = widget->font();
    if (pixels > 0)
        font.setPixelSize(pixels);
    if (tight)
        font.setLetterSpacing(QFont::AbsoluteSpacing, -1);
    widget->setFont(font);
}

// textLeft and textBottom: where the text starts and its baseline's distance
// above the picture's bottom edge.
inline void placeWizardButton(ImageButton& button, QWidget* page, const char* name, QPoint at, const QString& text,
                              const QString& style, int textLeft, int textBottom)
{
    button.setObjectName(QLatin1String(name));
    button.setParent(page);
    button.setGeometry(QRect(at, button.m_normal.size()));
    button.setText(text);
    button.setStyleSheet(style);
    button.m_nTextLeft = textLeft;
    button.m_nTextBottom = textBottom;
}
