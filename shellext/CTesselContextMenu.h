#pragma once
// The "Nimbrel" item of the file manager's context menu: a submenu that
// depends on where the selected item lies and on its share state, whose
// commands start the sync program with a switch.
#include "shellext/com/IContextMenu.h"
#include "shellext/com/IShellExtInit.h"

class CShellIpcClient;

class CTesselContextMenu : public IShellExtInit, public IContextMenu {
public:
    static constexpr const IID& primaryIid = IID_IShellExtInit;
    static HRESULT UpdateRegistry(bool registering);

    // 0 outside every sync folder, 1 a sync folder, 2 an unshared folder in
    // one, 3 a shared one, 4 a file in one, 5 not syncing or no share answer.
    enum MenuType { Outside, SyncRoot, Folder, SharedFolder, File, Restart };

    HRESULT Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* selection, HKEY progIdKey) override;
    HRESULT QueryContextMenu(HMENU menu, UINT position, UINT firstId, UINT lastId, UINT flags) override;
    HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override;
    HRESULT GetCommandString(UINT_PTR command, UINT type, UINT* reserved, CHAR* name, UINT size) override;

    IUnknown* interfaceFor(REFIID iid);

protected:
    CTesselContextMenu();
    ~CTesselContextMenu();

private:
    int GetMenuType();
    HRESULT RunCommand(int type, UINT offset);
    HRESULT initialize(PCIDLIST_ABSOLUTE folder, IDataObject* selection);
    HRESULT queryContextMenu(HMENU menu, UINT position, UINT firstId);
    bool selectHostPath(const char16_t* hostPath);

    int menuType = Outside;
    WCHAR selectedPath[MAX_PATH] = {};
    // The selected name held "\": outside every sync folder.
    bool selectedForeign = false;
    HBITMAP menuBitmap = nullptr;
    CShellIpcClient* const client;
};
