#include "ui/dialogs/SyncWizardDialog2.h"

#include "app/FolderWalk.h"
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
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>

namespace {

const QString productFolder = QStringLiteral("Nimbrel");

// The wizard's code for a folder that cannot be looked at: its look
// failed, or did not answer within the wait.
const int cannotLook = 970;

// Whether a look at the folder or at the folder it lies in failed for
// another reason than "not there".
bool cannotLookAt(const QString& path)
{
    FileSystem* fs = FileSystem::instance();
    return fs->attributes(path).cannotLook() || fs->attributes(QFileInfo(path).path()).cannotLook();
}

// The first looks at a folder picked: whether it and the folder it lies in
// answer at all, and their volume. 0, or the code that says why not.
int firstLooks(const QString& path)
{
    if (cannotLookAt(path))
        return cannotLook;
    return isFixedDrive(path) ? 0 : 800;
}

// The folder is there (in any letter case) and takes a folder written in
// it, or else it is made: one level, as the user sees it made, never its
// parents. 0, or the code that says why not.
int usableFolder(const QString& path)
{
    FileSystem* fs = FileSystem::instance();
    if (fs->attributes(path).directory ? !canCreateFolderIn(path) : !fs->makeDirectory(path))
        return 980;
    return 0;
}

// Runs the looks off this thread for at most waitMs: a folder on a mount
// that does not answer holds its look, never the wizard or a quit. The code
// the looks gave, or cannotLook when they did not end by then.
int lookedAt(const char* what, std::function<int()> looks, int waitMs)
{
    auto found = std::make_shared<std::atomic<int>>(cannotLook);
    if (!FolderWalk::await(what, [looks = std::move(looks), found] { *found = looks(); }, waitMs))
        return cannotLook;
    return *found;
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
    const QPointer<SyncWizardDialog2> self(this);
    int failure =
        lookedAt("the wizard's look at a chosen folder", [chosen] { return firstLooks(chosen); }, FolderChooser::LookWaitMs);
    if (self && !failure)
        failure = lookedAt("the wizard's checks of a chosen folder", [chosen] { return usableFolder(chosen); },
                           FolderChooser::CheckWaitMs);
    if (!self)
        return;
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
    const QString folder = QDir::fromNativeSeparators(path);
    // 0 and whether it holds nothing to merge, or the code that says why not.
    const int empty = -1;
    const QPointer<SyncWizardDialog2> self(this);
    int found = lookedAt(
        "the wizard's look at its folder",
        [path, folder] {
            if (!isFixedDrive(path))
                return 800;
            return cannotLookAt(folder) ? cannotLook : 0;
        },
        FolderChooser::LookWaitMs);
    if (self && !found)
        found = lookedAt(
            "the wizard's checks of its folder",
            [folder, empty] {
                FileSystem* fs = FileSystem::instance();
                const bool usable = fs->attributes(folder).directory
                    ? canCreateFolderIn(folder)
                    : fs->makeDirectory(joinPath(QFileInfo(folder).path(), productFolder));
                if (!usable)
                    return 980;
                QList<FileSystem::Listed> names;
                const int listed = fs->listFolder(folder, &names);
                if (listed != 0 && !FileSystem::isGone(listed))
                    return cannotLook;
                return isEmptyForSync(folder) ? empty : 0;
            },
            FolderChooser::CheckWaitMs);
    if (!self || !m_pBase)
        return;
    if (found > 0) {
        m_pBase->showError(found);
        return;
    }
    if (found == empty) {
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
