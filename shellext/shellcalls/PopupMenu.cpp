/*
 * Creates and destroys menus, counting the live ones, and inserts items that can take over a
 * submenu. A submenu's owned flag marks it as held by an item's unique_ptr. With that flag set,
 * destroy refuses the submenu and a second insert cannot give it two owners. Destroying the outer
 * menu frees its submenus through those unique_ptrs.
 */
#include "shellext/shellcalls/PopupMenu.h"

#include <atomic>

namespace ShellCalls {

namespace {
std::atomic<int> liveMenus{0};
}

PopupMenu::PopupMenu()
{
    ++liveMenus;
}

PopupMenu::~PopupMenu()
{
    --liveMenus;
}

PopupMenu* PopupMenu::create()
{
    return new PopupMenu();
}

bool PopupMenu::destroy(PopupMenu* menu)
{
    // An owned menu is freed by its parent's item, so deleting it here would free it twice.
    if (!menu || menu->owned)
        return false;
    delete menu;
    return true;
}

int PopupMenu::liveCount()
{
    return liveMenus;
}

bool PopupMenu::insertItem(unsigned position, const MenuItemInfo& info)
{
    PopupMenu* subMenu = (info.mask & MenuItemSubMenu) ? info.subMenu : nullptr;
    // A menu cannot become its own submenu, because it would then own itself.
    if (subMenu && (subMenu->owned || subMenu == this))
        return false;
    auto item = std::make_unique<Item>();
    if (info.mask & MenuItemId)
        item->id = info.id;
    if (info.mask & MenuItemText)
        item->text = info.text;
    if (subMenu) {
        subMenu->owned = true;
        item->subMenu.reset(subMenu);
    }
    // Any position past the end is clamped to the end, so the item is appended.
    const std::size_t at = position < items.size() ? position : items.size();
    items.insert(items.begin() + std::ptrdiff_t(at), std::move(item));
    return true;
}

bool PopupMenu::setItemBitmaps(unsigned position, const MenuBitmap* unchecked, const MenuBitmap* checked)
{
    if (position >= items.size())
        return false;
    items[position]->uncheckedBitmap = unchecked;
    items[position]->checkedBitmap = checked;
    return true;
}

} // namespace ShellCalls
