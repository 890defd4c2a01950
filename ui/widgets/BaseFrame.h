#pragma once
#include "ui/widgets/SystemButton.h"
#include "ui/widgets/TitleBar.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

// The frameless top-level window every dialog is shown in: background
// picture, a draggable title strip with an optional title, and its own
// minimise and close buttons. A host creates it without a parent, sets the
// public fields, hands over its dialog with setContentWidget and calls
// showFrame(); from then on the frame owns the dialog. The class name is what
// the hosts' style sheets select on ("BaseFrame { ... }").
class BaseFrame : public QFrame {
    Q_OBJECT
public:
    explicit BaseFrame(QWidget* parent = nullptr, Qt::WindowFlags f = {});
    ~BaseFrame() override;

    // Resizes the frame to the picture and paints it as the background.
    void setBackgroundImage(const QString& path);
    void setContentWidget(QWidget* w);
    void setCloseButtonImages(const QString& normal, const QString& hover, const QString& pressed);
    // Places strip, title, buttons and content; needs a content widget.
    void updateLayout();
    // Lays out, then shows the content and the frame.
    void showFrame();

    // Bits of m_nFlags.
    enum { ShowTitle = 1, ShowMinimize = 2, ShowClose = 4 };

    int m_nTitleBarWidth = -1;
    int m_nTitleBarHeight = -1;
    TitleBar m_titleBar;
    QWidget* m_pContent = nullptr;
    QString m_sTitleStyle;
    QString m_sTitle;
    int m_nFlags = 0;
    QLabel m_titleLabel;
    QColor m_titleColor;
    SystemButton btnMin;
    SystemButton btnClose;
    int m_nContentLeft = 3;
    int m_nButtonRight = 0;
    int m_nButtonTop = 0;

#ifdef NIMBREL_UPDATER_FRAME
    // The updater's frame: its close button ends the program.
public slots:
    // Closes the content (when set), then quits the application.
    void Close();
#else
signals:
    // The close button was pressed; the frame closes right after.
    void baseClosed();

public slots:
    void onClosed();
#endif

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onContentDestroyed();
};
