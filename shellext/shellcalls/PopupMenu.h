#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ShellCalls {

class MenuBitmap;
class PopupMenu;

// Which fields of a MenuItemInfo count when an item is inserted.
enum MenuItemMask : unsigned {
    MenuItemId = 0x02,
    MenuItemSubMenu = 0x04,
    MenuItemText = 0x40,
};

// One item to insert: a command id, a submenu (handed over to the menu that
// receives the item) and a text, each counted only when its mask bit is set.
struct MenuItemInfo {
    unsigned mask = 0;
    unsigned id = 0;
    PopupMenu* subMenu = nullptr;
    std::u16string text;
};

// A menu as the host builds and shows it: a list of items the extension adds
// to by position. Handles are plain pointers; a menu owns the submenus of its
// items and destroys them with itself, so a host that destroys its own menu
// releases all the extension put into it.
class PopupMenu {
public:
    struct Item {
        unsigned id = 0;
        std::u16string text;
        std::unique_ptr<PopupMenu> subMenu;
        const MenuBitmap* uncheckedBitmap = nullptr;
        const MenuBitmap* checkedBitmap = nullptr;
    };

    static PopupMenu* create();
    // The menu with its submenus; false for a null handle.
    static bool destroy(PopupMenu* menu);
    // Menus alive in the process, for hosts that check nothing is left behind.
    static int liveCount();

    // Inserts before the item at position; a position past the end appends.
    // False (nothing inserted) when the item names a submenu that already
    // belongs to a menu.
    bool insertItem(unsigned position, const MenuItemInfo& info);
    // The pictures shown beside the item at position in its cleared and set
    // states; the menu does not own them. False for a position past the end.
    bool setItemBitmaps(unsigned position, const MenuBitmap* unchecked, const MenuBitmap* checked);

    std::size_t itemCount() const { return items.size(); }
    const Item& item(std::size_t position) const { return *items.at(position); }

    ~PopupMenu();

private:
    PopupMenu();
    std::vector<std::unique_ptr<Item>> items;
    bool owned = false;
};

} // namespace ShellCalls
