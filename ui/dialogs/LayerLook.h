#pragma once
#include "ui/widgets/BaseFrame.h"

#include <QString>

// The small boxes over the program share their look: the sync direction and
// stop-syncing boxes stretch the layer picture round their content, and
// those and the message box carry the dark close cross.

inline void stretchLayerPicture(BaseFrame* frame)
{
    frame->setStyleSheet(QStringLiteral(
        "BaseFrame {border-color: transparent; border-width: 3px; border-image: url(:image/res/layer01.png) 30 30 "
        "52 30; border-top: 30px transparent; border-bottom: 52px transparent; border-right: 30px transparent; "
        "border-left: 30px transparent;}"));
}

inline void setDarkCloseCross(BaseFrame* frame)
{
    frame->setCloseButtonImages(QStringLiteral(":/image/res/ic_closeb01.png"),
                                QStringLiteral(":/image/res/ic_closeb02.png"),
                                QStringLiteral(":/image/res/ic_closeb03.png"));
}
