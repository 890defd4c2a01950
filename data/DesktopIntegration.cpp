/*
 * Marks folders for the file manager through desktop.ini files and file flags, keeps the file
 * manager's shortcut, opens links and announces changed paths. setFolderIcon picks an icon index
 * and tip for setFolderDesktopIni. That function changes only what differs and then calls
 * notifyShellPathChanged, so an unchanged folder causes no notice.
 */
#include "data/DesktopIntegration.h"

#include "data/FileOperations.h"
#include "data/PathUtils.h"
#include "platform/FileManagerBookmarks.h"
#include "platform/FileSystem.h"
#include "platform/IniProfile.h"
#include "platform/ShellNotifyThread.h"
#include "platform/UrlOpener.h"

#include <QCoreApplication>
#include <QDir>
#include <mutex>

namespace {

const QString shellClassInfo = QStringLiteral(".ShellClassInfo");
const QString shortcutLabel = QStringLiteral("Nimbrel");

// Writes key only when its value differs; true when it was written.
bool updateProfileString(const QString& file, const QString& key, const QString& current,
                         const QString& value)
{
    // Short-circuits, so an equal value is never written. An empty value against an absent file's
    // empty reading is skipped too.
    return current != value && writeProfileString(file, shellClassInfo, key, value);
}

} // namespace

void notifyShellPathChanged(const QString& path)
{
    ShellNotifyThread* notifier = ShellNotifyThread::instance();
    static std::once_flag once;
    // The empty-folder test is installed on the shared notifier once, by whichever thread calls
    // first; call_once makes the other callers wait for it.
    std::call_once(once, [notifier] { notifier->setEmptyFolderTest(&isEmptyForSync); });
    notifier->notifyChanged(path);
}

void setFolderDesktopIni(const QString& folder, int iconIndex, const QString& infoTip)
{
    FileSystem* fs = FileSystem::instance();
    const QString file = fs->resolve(joinPath(folder, QStringLiteral("desktop.ini")));
    bool changed = false;
    if (iconIndex != 0) {
        const QString iconFile = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
        const QString index = QString::number(iconIndex);
        QString curFile, curIndex, curTip;
        // Without the file, every current reading stays empty, so every non-empty value gets
        // written.
        if (fs->attributes(file).exists) {
            curFile = readProfileString(file, shellClassInfo, QStringLiteral("IconFile"));
            curIndex = readProfileString(file, shellClassInfo, QStringLiteral("IconIndex"));
            curTip = readProfileString(file, shellClassInfo, QStringLiteral("InfoTip"));
        }
        changed |= updateProfileString(file, QStringLiteral("IconFile"), curFile, iconFile);
        changed |= updateProfileString(file, QStringLiteral("IconIndex"), curIndex, index);
        changed |= updateProfileString(file, QStringLiteral("InfoTip"), curTip, infoTip);
        if (!fs->hasFlag(file, FileSystem::Flag::Hidden))
            changed |= fs->setFlag(file, FileSystem::Flag::Hidden, true);
        if (!fs->hasFlag(folder, FileSystem::Flag::ReadOnly))
            changed |= fs->setFlag(folder, FileSystem::Flag::ReadOnly, true);
    } else {
        // Removal counts as a change only when removeFile reports success.
        changed = fs->removeFile(file);
        if (fs->hasFlag(folder, FileSystem::Flag::ReadOnly))
            changed |= fs->setFlag(folder, FileSystem::Flag::ReadOnly, false);
    }
    if (changed)
        notifyShellPathChanged(folder);
}

void setFolderIcon(const QString& folder, int kind)
{
    switch (kind) {
    case FolderIconShared:
        // Any nonzero index takes the branch that writes the file and sets the flags.
        setFolderDesktopIni(folder, -1004, QStringLiteral("Nimbrel 공유 폴더입니다."));
        break;
    case FolderIconSyncFolder:
        setFolderDesktopIni(folder, -1002, QStringLiteral("Nimbrel 폴더입니다."));
        break;
    case FolderIconPlain:
        setFolderDesktopIni(folder, 0, QString());
        break;
    default:
        break;
    }
}

bool createLinksShortcut(const QString& target)
{
    // The bookmark points at the resolved form of target.
    return addFileManagerBookmark(shortcutLabel, FileSystem::instance()->resolve(target));
}

bool removeLinksShortcut()
{
    return removeFileManagerBookmark(shortcutLabel);
}

bool openUrlInBrowser(const QString& url)
{
    // fromUserInput accepts text without a scheme and guesses one, so a bare host or a local path
    // still opens.
    return openUrl(QUrl::fromUserInput(url));
}
