#include "ui/dialogs/SyncWizardDialog2.h"

#include "data/FileOperations.h"
#include "data/PathUtils.h"
#include "platform/FileSystem.h"
#include "ui/desktop/FolderChooser.h"
#include "ui/dialogs/SyncWizardBaseDialog.h"
#include "ui/dialogs/WizardKeys.h"
#include "ui/dialogs/WizardLook.h"
#include "ui_SyncWizardDialog2.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString productFolder = QStringLiteral("Nimbrel");

// A folder is there (in any letter case); a file of that name is not one.
bool folderExists(const QString& path)
{
    return FileSystem::instance()->attributes(path).directory;
}

// One level, as the user sees it made: the folder itself, never its parents.
bool makeFolder(const QString& path)
{
    return FileSystem::instance()->makeDirectory(path);
}

} // namespace

SyncWizardDialog2::SyncWizardDialog2(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_SyncWizardDialog2),
      btnPrev(QStringLiteral(":/image/res/bt_f01.png"), QStringLiteral(":/image/res/bt_f02.png"),
              QStringLiteral(":/image/res/bt_f03.png")),
      btnNext(QStringLiteral(":/image/res/bt_b01.png"), QStringLiteral(":/image/res/bt_b02.png"),
              QStringLiteral(":/image/res/bt_b03.png")),
      btnSelectFolder(QStringLiteral(":/image/res/bt_g01.png"), QStringLiteral(":/image/res/bt_g02.png"),
                      QStringLiteral(":/image/res/bt_g03.png"))
{
    ui->setupUi(this);

    setWizardFont(this, 0);
    setWizardFont(ui->label_state_1_1, 12);
    setWizardFont(ui->label_state_1_3, 12);
    setWizardFont(ui->label_state_1_2, 11);
    setWizardFont(ui->label_state_1_4, 11);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    placeWizardButton(btnPrev, this, "btnPrev", QPoint(110, 224), QStringLiteral("이전"),
                      QStringLiteral("font: 12px \"돋움\"; font-weight:300; color:#333333;"), 14, 8);
    placeWizardButton(btnNext, this, "btnNext", QPoint(167, 224), QStringLiteral("다음"),
                      QStringLiteral("font: 12px \"돋움\"; font-weight:600; color:#FFFFFF;"), 14, 8);
    placeWizardButton(btnSelectFolder, this, "btnSelectFolder", QPoint(246, 175), QStringLiteral("찾아보기"),
                      QStringLiteral("font: 11px \"돋움\"; font-weight:300; color:#222222;"), 6, 6);
    setWizardFont(&btnSelectFolder, 11);

    connect(&btnPrev, &QPushButton::clicked, this, &SyncWizardDialog2::onBtnPrevClicked);
    connect(&btnNext, &QPushButton::clicked, this, &SyncWizardDialog2::onBtnNextClicked);
    connect(&btnSelectFolder, &QPushButton::clicked, this, &SyncWizardDialog2::onBtnSelectFolderClicked);
    connect(ui->lineEdit_state_1_comname, &QLineEdit::returnPressed, this, &SyncWizardDialog2::onBtnNextClicked);
    connect(ui->lineEdit_state_1_syncpath, &QLineEdit::returnPressed, this, &SyncWizardDialog2::onBtnNextClicked);

    ui->lineEdit_state_1_comname->setStyleSheet(wizardFieldStyle());
    ui->lineEdit_state_1_syncpath->setStyleSheet(wizardFieldStyle());
}

SyncWizardDialog2::~SyncWizardDialog2()
{
    delete ui;
}

void SyncWizardDialog2::setSyncInfo(const QString& name, const QString& path, bool bSynced)
{
    ui->lineEdit_state_1_comname->setText(name);
    ui->lineEdit_state_1_syncpath->setText(QDir::toNativeSeparators(path));
    m_bSynced = bSynced;
    m_sSyncedPath = bSynced ? path : QString();
}

void SyncWizardDialog2::keyPressEvent(QKeyEvent* event)
{
    takeWizardKey(event);
}

void SyncWizardDialog2::onBtnPrevClicked()
{
    if (m_pBase)
        m_pBase->gotoPage(0);
}

void SyncWizardDialog2::onBtnSelectFolderClicked()
{
    const QString current = QDir::fromNativeSeparators(ui->lineEdit_state_1_syncpath->text());
    QString chosen = chooseFolder(this, QFileInfo(current).path());
    QString tested = chosen;
    if (!isSafePath(tested)) {
        if (m_pBase)
            m_pBase->showError(980);
        return;
    }
    if (chosen.isEmpty())
        return;
    // The product folder goes inside what was chosen, and is made at once.
    chosen = joinPath(chosen, productFolder);
    int failure = 0;
    if (!isFixedDrive(chosen))
        failure = 800;
    else if (folderExists(chosen) ? !canCreateFolderIn(chosen) : !makeFolder(chosen))
        failure = 980;
    if (failure) {
        if (m_pBase)
            m_pBase->showError(failure);
        return;
    }
    ui->lineEdit_state_1_syncpath->setText(chosen);
}

void SyncWizardDialog2::onBtnNextClicked()
{
    if (!m_pBase)
        return;
    const QString name = ui->lineEdit_state_1_comname->text();
    if (name.trimmed().isEmpty()) {
        m_pBase->showError(888);
        return;
    }
    const QString path = ui->lineEdit_state_1_syncpath->text();
    if (!isFixedDrive(path)) {
        m_pBase->showError(800);
        return;
    }
    const QString folder = QDir::fromNativeSeparators(path);
    const bool usable = folderExists(folder)
        ? canCreateFolderIn(folder)
        : makeFolder(joinPath(QFileInfo(folder).path(), productFolder));
    if (!usable) {
        m_pBase->showError(980);
        return;
    }
    if (isEmptyForSync(folder)) {
        m_pBase->m_sSyncName = name;
        m_pBase->m_sSyncPath = folder;
        m_pBase->gotoPage(2);
        return;
    }
    // The merge question; its OK goes on with these two.
    m_pBase->showError(999);
    m_pBase->m_sPendingName = name;
    m_pBase->m_sPendingPath = folder;
}
