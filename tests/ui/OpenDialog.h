#pragma once
// A framed dialog opened as the program opens it: the dialog and its frame,
// both gone at the end whatever became of them meanwhile.
#include "support/QtTestDefaults.h"
#include "ui/dialogs/AboutDialog.h"
#include "ui/dialogs/SyncSelectDialog.h"
#include "ui/dialogs/TermsOfUseDlg.h"
#include "ui/dialogs/UnSyncPopupDlg.h"
#include "ui/dialogs/UserNotiDialog.h"
#include "ui/widgets/BaseFrame.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QFile>
#include <QPointer>
#include <QStringEncoder>
#include <QPushButton>
#include <QtTest>

template <typename Dialog> struct OpenDialog {
    QPointer<Dialog> dialog;
    QPointer<BaseFrame> frame;

    OpenDialog(Dialog* d, BaseFrame* f) : dialog(d), frame(f) {}
    OpenDialog(const OpenDialog&) = delete;
    OpenDialog& operator=(const OpenDialog&) = delete;
    ~OpenDialog()
    {
        delete frame;
        delete dialog;
    }
    template <typename T> T* child(const char* name) const
    {
        return dialog->template findChild<T*>(QLatin1String(name));
    }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }
    // True once both are gone (within the wait).
    bool released()
    {
        return QTest::qWaitFor([this] { return frame.isNull() && dialog.isNull(); }, OutcomeWaitMs);
    }
};

struct OpenAbout : OpenDialog<AboutDialog> {
    OpenAbout() : OpenDialog(AboutDialog::instance(), AboutDialog::instance()->frame()) { dialog->showDialog(); }
};

struct OpenNotice : OpenDialog<UserNotiDialog> {
    explicit OpenNotice(int type, const QString& arg = QString()) : OpenDialog(new UserNotiDialog(nullptr), nullptr)
    {
        frame = dialog->frame();
        dialog->setMessage(type, arg);
        dialog->showDialog();
    }
};

struct OpenSyncSelect : OpenDialog<SyncSelectDialog> {
    OpenSyncSelect() : OpenDialog(new SyncSelectDialog, nullptr)
    {
        frame = dialog->frame();
        dialog->showDialog();
    }
};

struct OpenTerms : OpenDialog<TermsOfUseDlg> {
    OpenTerms() : OpenDialog(new TermsOfUseDlg(nullptr), nullptr)
    {
        frame = dialog->frameWindow();
        dialog->showDialog();
    }
};

// The terms of use are read from beside the program, in EUC-KR.
inline QString licensePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/license.txt");
}

inline void writeLicense(const QByteArray& bytes)
{
    QFile file(licensePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

inline QByteArray eucKr(const QString& text)
{
    QStringEncoder encoder("EUC-KR");
    return encoder.encode(text);
}

// The mouse enters the settings window's help icon: the help layer it
// shows, or null when none shows.
inline QLabel* enterSettingsHelp(QLabel* icon)
{
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(icon, &enter);
    QLabel* layer = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* l = qobject_cast<QLabel*>(w); l && l->isVisible() && l->windowFlags().testFlag(Qt::ToolTip))
            layer = l;
    return layer;
}

struct OpenUnSync : OpenDialog<UnSyncPopupDlg> {
    OpenUnSync() : OpenDialog(new UnSyncPopupDlg, nullptr)
    {
        frame = dialog->frame();
        dialog->showDialog();
    }
};
