#pragma once

#include <span>

// The main window's menus as data: the widget builds them from this, tests read it.
// depth 0 is a menu of the menu bar, 1 an item in it, 2 an item of a submenu.
struct MenuEntry {
    int depth;
    const char* caption; // "-" is a separator
    const char* name;    // object name; empty when the entry has none of its own
    const char* handler; // command run on trigger; empty for submenus and separators
    const char* shortcut;
    const char* hint;
};

std::span<const MenuEntry> MainMenuEntries();
std::span<const MenuEntry> PopupMenuEntries();

// Menus hidden when the window is created; nothing shows them again.
inline constexpr const char* kHiddenMenus[] = {"MnCmd", "MnConfig"};
