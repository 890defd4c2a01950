#pragma once
#include "ui/widgets/ImageButton.h"

#include <QDialog>

class BaseFrame;
class Ui_TermsOfUseDlg;

// The terms of use from "license.txt" in the application folder (EUC-KR),
// with "동의" (accept) and "취소" (reject). Without a readable file it says
// so and only rejecting is left. No flow opens it yet: a caller shows it and
// reads the standard result. It deletes itself with its frame.
class TermsOfUseDlg : public QDialog {
    Q_OBJECT
public:
    explicit TermsOfUseDlg(QWidget* parent);
    ~TermsOfUseDlg() override;

    void showDialog();
    void closeDialog();

    BaseFrame* frameWindow() const { return frame; }

private:
    Ui_TermsOfUseDlg* ui;
    ImageButton btnAccept;
    ImageButton btnReject;
    BaseFrame* frame;
};
