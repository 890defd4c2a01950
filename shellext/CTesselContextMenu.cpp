/*
 * Implements the file manager's context menu extension for the sync program. Initialize records
 * the first selected item, or the clicked folder, as a path in the extension's form, and flags
 * names it could not convert. QueryContextMenu classifies that item through the shared status
 * client and stores the type. It then builds one submenu from the table entries of that type.
 * InvokeCommand maps the chosen item's offset back to the table under the stored type and launches
 * the program with that entry's switch and an operand taken from the item's relative path.
 */
#include "shellext/CTesselContextMenu.h"

#include "shellext/CShellIpcClient.h"
#include "shellext/CTesselShellModule.h"
#include "shellext/ComGuard.h"
#include "shellext/ModuleResources.h"
#include "shellext/ShellPath.h"
#include "shellext/shellcalls/DropList.h"
#include "shellext/shellcalls/FileAttributes.h"
#include "shellext/shellcalls/ItemIdList.h"
#include "shellext/shellcalls/MenuBitmap.h"
#include "shellext/shellcalls/PopupMenu.h"

#include "MenuBitmapData.h"

#include <new>

namespace {

// One submenu entry. An entry's offset must equal its place among the entries of its type, in
// table order, because ids are handed out in that order and the verb is matched against offset.
struct Command {
    int type;
    UINT offset;
    const char16_t* text;
    const char16_t* switchText; // empty: started without arguments
    // Root passes "\", the sync folder itself. Relative passes the item's path behind its sync
    // folder. ItsFolder passes the folder that holds the item.
    enum Operand { None, Root, Relative, ItsFolder } operand;
};

// The submenu of each type, its items in order.
const Command commands[] = {
    {CTesselContextMenu::SyncRoot, 0, u"Nimbrel 가기", u"-openweb", Command::Root},
    {CTesselContextMenu::SyncRoot, 1, u"히스토리", u"-history", Command::Root},
    {CTesselContextMenu::SyncRoot, 2, u"환경설정", u"-env", Command::None},
    {CTesselContextMenu::Folder, 0, u"Nimbrel 가기", u"-openweb", Command::Relative},
    {CTesselContextMenu::Folder, 1, u"공유하기", u"-share", Command::Relative},
    {CTesselContextMenu::SharedFolder, 0, u"Nimbrel 가기", u"-openweb", Command::Relative},
    {CTesselContextMenu::SharedFolder, 1, u"공유관리", u"-shareinfo", Command::Relative},
    {CTesselContextMenu::File, 0, u"Nimbrel 가기", u"-openweb", Command::ItsFolder},
    {CTesselContextMenu::Restart, 0, u"싱크 재 시작", u"", Command::None},
};

// The folder of a file's relative path; "\" directly in the sync folder.
std::u16string folderOf(std::u16string relative)
{
    // Trailing "\" are dropped first, so a folder path yields its parent. "\a\b.txt" gives "\a",
    // while "\b.txt" and "b.txt" give "\".
    while (!relative.empty() && relative.back() == u'\\')
        relative.pop_back();
    const std::size_t slash = relative.rfind(u'\\');
    relative = slash == std::u16string::npos ? std::u16string() : relative.substr(0, slash);
    return relative.empty() ? std::u16string(u"\\") : relative;
}

// The medium goes back to whoever lent it, or is freed when it was handed
// over.
void releaseMedium(STGMEDIUM& medium)
{
    if (medium.pUnkForRelease)
        medium.pUnkForRelease->Release();
    else if (medium.tymed == TYMED_HGLOBAL)
        delete medium.hGlobal;
    // Reset so the same medium cannot be released twice.
    medium = STGMEDIUM();
}

} // namespace

CTesselContextMenu::CTesselContextMenu()
    : client(CShellIpcClient::GetInstance())
{
    // The bitmap may come back null, and the menu item then gets no picture.
    menuBitmap = ShellCalls::MenuBitmap::create(menuBitmapPng, sizeof menuBitmapPng);
}

CTesselContextMenu::~CTesselContextMenu()
{
    ShellCalls::MenuBitmap::destroy(menuBitmap);
}

HRESULT CTesselContextMenu::UpdateRegistry(bool registering)
{
    return CTesselShellModule::instance().UpdateRegistryFromResource(ModuleResources::ContextMenuScript, registering);
}

IUnknown* CTesselContextMenu::interfaceFor(REFIID iid)
{
    if (iid == IID_IShellExtInit)
        return static_cast<IShellExtInit*>(this);
    if (iid == IID_IContextMenu)
        return static_cast<IContextMenu*>(this);
    return nullptr;
}

bool CTesselContextMenu::selectHostPath(const char16_t* hostPath)
{
    std::u16string path;
    // A name ShellPath cannot convert is kept raw and marked foreign, and GetMenuType treats it as
    // outside every sync folder.
    selectedForeign = !ShellPath::fromHost(hostPath, path);
    if (selectedForeign)
        path = hostPath;
    // Read whole or refused, never cut: a cut name would be another item.
    if (path.size() >= std::size_t(MAX_PATH))
        return false;
    // A path of MAX_PATH-1 units still fits with its terminator.
    path.copy(selectedPath, path.size());
    selectedPath[path.size()] = 0;
    return true;
}

HRESULT CTesselContextMenu::Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* selection, HKEY)
{
    return comGuarded([&] { return initialize(folder, selection); });
}

HRESULT CTesselContextMenu::initialize(PCIDLIST_ABSOLUTE folder, IDataObject* selection)
{
    WCHAR first[MAX_PATH];
    // With no data object the shell passed only a folder, as for a click on a folder's background,
    // and that folder becomes the selection.
    if (!selection) {
        if (!ShellCalls::ItemIdList::pathOf(folder, first, MAX_PATH))
            return E_INVALIDARG;
        return selectHostPath(first) ? S_OK : E_INVALIDARG;
    }
    FORMATETC format;
    // Asks for the dropped-file list in global memory.
    format.cfFormat = CF_HDROP;
    format.dwAspect = DVASPECT_CONTENT;
    format.lindex = -1;
    format.tymed = TYMED_HGLOBAL;
    STGMEDIUM medium;
    if (FAILED(selection->GetData(&format, &medium)))
        return E_INVALIDARG;
    // Stays E_INVALIDARG for an empty list, an unreadable first name or a refused path.
    HRESULT hr = E_INVALIDARG;
    ShellCalls::DropList* drop = medium.tymed == TYMED_HGLOBAL ? medium.hGlobal : nullptr;
    if (drop && drop->lock()) {
        // Only the first selected item counts.
        if (drop->fileCount() > 0 && drop->queryFile(0, first, MAX_PATH) > 0 && selectHostPath(first))
            hr = S_OK;
        drop->unlock();
    }
    // Released on every path once GetData has succeeded.
    releaseMedium(medium);
    return hr;
}

int CTesselContextMenu::GetMenuType()
{
    // Checked first: while the program does not publish its folders, every item gets the restart
    // menu, even one outside the sync folders.
    if (!client->IsProgramRunning())
        return Restart;
    if (selectedForeign)
        return Outside;
    const std::u16string path(selectedPath);
    // A failed look (every bit set) counts as a folder.
    if (ShellCalls::fileAttributes(path) & ShellCalls::AttributeDirectory) {
        // IsUnderSyncRoot and IsSyncRoot each reload the roots, so a folder costs two loads plus a
        // share query.
        if (!client->IsUnderSyncRoot(path))
            return Outside;
        if (client->IsSyncRoot(path))
            return SyncRoot;
        std::u16string letter;
        // Without a share answer, the folder's menu cannot be chosen, so the restart menu is
        // offered.
        if (!client->QueryShareState(path, letter))
            return Restart;
        return letter == u"S" || letter == u"s" ? SharedFolder : Folder;
    }
    return client->IsUnderSyncRoot(path) ? File : Outside;
}

HRESULT CTesselContextMenu::QueryContextMenu(HMENU menu, UINT position, UINT firstId, UINT, UINT flags)
{
    if (flags & CMF_DEFAULTONLY)
        return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 0);
    if (!menu)
        return E_INVALIDARG;
    return comGuarded([&] { return queryContextMenu(menu, position, firstId); });
}

HRESULT CTesselContextMenu::queryContextMenu(HMENU menu, UINT position, UINT firstId)
{
    // Stored for InvokeCommand, which maps the chosen offset under this type.
    menuType = GetMenuType();
    if (menuType == Outside)
        return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 0);
    ShellCalls::PopupMenu* popup = ShellCalls::PopupMenu::create();
    UINT id = firstId;
    UINT at = 0;
    // Item ids run from firstId in table order, so the kth entry of this type gets offset k.
    for (const Command& command : commands) {
        if (command.type != menuType)
            continue;
        ShellCalls::MenuItemInfo item;
        item.mask = ShellCalls::MenuItemId | ShellCalls::MenuItemText;
        item.id = id++;
        item.text = command.text;
        popup->insertItem(at++, item);
    }
    ShellCalls::MenuItemInfo top;
    top.mask = ShellCalls::MenuItemId | ShellCalls::MenuItemSubMenu | ShellCalls::MenuItemText;
    // The top item takes the next id, and the result counts it too. A sync folder's three items
    // use firstId to firstId+2, the top item takes firstId+3, and the call returns 4.
    top.id = id++;
    top.subMenu = popup;
    top.text = u"Nimbrel";
    // A failed insert leaves the submenu unattached, so it is destroyed here.
    if (!menu->insertItem(position, top)) {
        ShellCalls::PopupMenu::destroy(popup);
        return E_FAIL;
    }
    if (menuBitmap)
        menu->setItemBitmaps(position, menuBitmap, nullptr);
    return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, id - firstId);
}

HRESULT CTesselContextMenu::InvokeCommand(CMINVOKECOMMANDINFO* info)
{
    // Only numeric verbs are served; a verb given as a string is refused.
    if (!info || !IS_INTRESOURCE(info->lpVerb))
        return E_INVALIDARG;
    // The low word is the offset from firstId. The top item's offset matches no entry, so it gets
    // E_INVALIDARG.
    return comGuarded([&] { return RunCommand(menuType, LOWORD(info->lpVerb)); });
}

HRESULT CTesselContextMenu::RunCommand(int type, UINT offset)
{
    std::u16string relative;
    const bool placed = !selectedForeign && client->GetRelativePath(selectedPath, relative);
    // Only the restart command runs without a relative path. The others need the item inside a
    // known sync folder.
    if (!placed && type != Restart)
        return E_INVALIDARG;
    for (const Command& command : commands) {
        if (command.type != type || command.offset != offset)
            continue;
        std::u16string operand;
        switch (command.operand) {
        case Command::None:
            break;
        case Command::Root:
            operand = u"\\";
            break;
        case Command::Relative:
            operand = relative;
            break;
        case Command::ItsFolder:
            operand = folderOf(relative);
            break;
        }
        // S_OK follows without any sign of whether the program started.
        client->LaunchProgram(command.switchText, operand);
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT CTesselContextMenu::GetCommandString(UINT_PTR, UINT, UINT*, CHAR*, UINT)
{
    // No help text or verb names are offered for any item.
    return E_INVALIDARG;
}
