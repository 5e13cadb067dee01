#include "app/KTAMainMenu.h"

#include "host/AppKit/NSMenu.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace {

std::shared_ptr<NSMenu> makeMenu(const char* title, std::initializer_list<std::pair<int, const char*>> items)
{
    auto menu = std::make_shared<NSMenu>(title);
    for (const auto& [tag, itemTitle] : items)
        menu->addItemWithTitle(itemTitle, SEL {}, tag);
    return menu;
}

void addSubmenu(NSMenu* mainMenu, std::shared_ptr<NSMenu> submenu)
{
    NSMenuItem* item = mainMenu->addItemWithTitle(submenu->title(), SEL {});
    item->setSubmenu(std::move(submenu));
}

}

std::shared_ptr<NSMenu> KTAMainMenuMake()
{
    auto mainMenu = std::make_shared<NSMenu>("Main Menu");
    addSubmenu(mainMenu.get(),
        makeMenu("KantoroAgent",
            { { 101, "About KantoroAgent" }, { 102, "Check for Updates..." }, { 103, "Leave Feedback..." },
                { 110, "Preferences..." }, { 111, "" }, { 104, "Services" }, { 105, "Hide KantoroAgent" },
                { 106, "Hide Others" }, { 107, "Show All" }, { 108, "Quit KantoroAgent" } }));
    addSubmenu(mainMenu.get(),
        makeMenu("File", { { 201, "Close Window" }, { 202, "Import Settings..." }, { 203, "Export Settings..." } }));
    addSubmenu(mainMenu.get(),
        makeMenu("Edit", { { 301, "Cut" }, { 302, "Copy" }, { 303, "Paste" }, { 304, "Delete" }, { 305, "Select All" } }));
    addSubmenu(mainMenu.get(), makeMenu("Window", { { 501, "Main Window" }, { 502, "Chat" } }));
    addSubmenu(mainMenu.get(), makeMenu("Help", { { 401, "KantoroAgent Help" } }));
    return mainMenu;
}
