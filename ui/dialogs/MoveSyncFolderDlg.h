#pragma once
#include <QDialog>
#include <QList>
#include <QPixmap>
#include <QTimer>

class BaseFrame;
class Ui_MoveSyncFolderDlg;

// Shown while the sync folder is copied to another disk: a turning
// eight-frame animation above two lines of text, no buttons. The settings
// window closes it; it animates only while the GUI thread runs events.
class MoveSyncFolderDlg : public QDialog {
    Q_OBJECT
public:
    explicit MoveSyncFolderDlg(QWidget* parent = nullptr);
    ~MoveSyncFolderDlg() override;

    void showDialog();
    void closeDialog();

    BaseFrame* frame() const { return m_pFrame; }
    int frameIndex() const { return m_nFrameIndex; }

public slots:
    void onChangeImg();

private:
    Ui_MoveSyncFolderDlg* ui;
    BaseFrame* m_pFrame;
    int m_nFrameIndex;
    int m_nFrameCount;
    QList<QPixmap*> m_frames;
    QTimer m_timer;
};
