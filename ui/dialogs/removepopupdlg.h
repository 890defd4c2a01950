#pragma once
#include <QDialog>

class Ui_removepopupdlg;

// Asked when the installation removes the program: remove it (which unlinks
// this PC), and delete the sync folder with it? Modal, in the system's own
// window frame; the caller reads deleteFolder after exec().
class removepopupdlg : public QDialog {
    Q_OBJECT
public:
    explicit removepopupdlg(QWidget* parent = nullptr);
    ~removepopupdlg() override;

    // True when "예" was pressed with the box ticked; never reset.
    bool deleteFolder;

private slots:
    void on_buttonBox_rejected();
    void on_buttonBox_accepted();

private:
    Ui_removepopupdlg* ui;
};
