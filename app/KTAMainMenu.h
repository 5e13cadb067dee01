#pragma once

#include <memory>

class NSMenu;

// The main menu as the application's main interface file lays it out: the
// application, File, Edit, Window and Help menus with their items' tags and
// English titles. The delegate's localizeMenu finds the items by position and
// tag; NSApplicationMain's caller installs the menu before the launch.
std::shared_ptr<NSMenu> KTAMainMenuMake();
