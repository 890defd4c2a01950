#pragma once
#include "ui/widgets/ImageButton.h"

#include <QDialog>
#include <QLabel>
#include <QString>

class BaseFrame;
class MoveSyncFolderDlg;
class UnSyncPopupDlg;
class UserNotiDialog;
class Ui_EnvDialog;

// The settings window: the account, this PC's name, the sync folder, auto
// start, IP security, notices, and stopping syncing. Nothing applies while
// the user edits: "저장" applies the whole form, "취소" throws it away. At
// most one exists: instance() builds it, and closing its frame deletes both.
class EnvDialog : public QDialog {
    Q_OBJECT
public:
    explicit EnvDialog(QWidget* parent = nullptr);
    ~EnvDialog() override;

    static EnvDialog* instance();
    // Reloads every field, then shows the frame.
    void showDialog();
    void closeDialog();
    // Dismisses the stop-syncing confirmation this window opened.
    void closeUnSyncPopup();
    void loadSettings();
    void setAutoStart(bool on);
    // Applies the form; false leaves the window open with a message shown.
    bool saveSettings();

    BaseFrame* frame() const { return m_pFrame; }

private slots:
    void onCancelButtonClicked();
    void onChangepathButtonClicked();
    void onUnSyncButtonClicked();
    void onSaveButtonClicked();

public slots:
    void onEnvClose();
    void onUnSyncClose();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void showMessage(int nType, const QString& sArg = QString());
    bool moveSyncFolder(const QString& target);
    void setFrameOpacity(qreal opacity);
    // The database, the folder's device and the shortcut learn the new place.
    void recordNewPlace(const QString& diskId, const QString& target);

    Ui_EnvDialog* ui;
    BaseFrame* m_pFrame;
    ImageButton btnUnSync;
    ImageButton btnChangePath;
    ImageButton btnSave;
    ImageButton btnCancel;
    QLabel m_tooltipLayer;
    QString m_sCurPath;
    QString m_sNewPath;
    UnSyncPopupDlg* m_pUnSyncPopup;
    UserNotiDialog* m_pNotiDlg;
    MoveSyncFolderDlg* m_pMoveDlg;
};
