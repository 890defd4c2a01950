#pragma once
#include <QPoint>
#include <QWidget>

// The draggable strip at the top of a BaseFrame: dragging it moves the frame.
class TitleBar : public QWidget {
    Q_OBJECT
public:
    TitleBar();
    ~TitleBar() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // Where the mouse went down, from the frame's top-left corner.
    QPoint m_pressPos;
};
