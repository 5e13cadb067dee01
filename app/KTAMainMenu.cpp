/*
 * Builds the menu bar from one literal table and returns it to the caller as a shared pointer. The
 * first number in a row picks the menu and a row tagged -1 gives that menu its title, so rows of
 * one menu stand together in the order wanted. Rows with an empty command string carry no standard
 * command from here.
 */
#include "app/KTAMainMenu.h"

#include "host/AppKit/NSMenu.h"

// A tag can't be worked out from a position: Window stands at 3 with tags from 501, Help at 4 with
// 401. Moving or renumbering a row therefore changes what a lookup by position and tag finds.
std::shared_ptr<NSMenu> KTAMainMenuMake()
{
    // Position, tag (a negative one titles the menu), English title, key
    // equivalent, the application's standard command, separator before.
    return NSMenu::menuBarFromResourceTable({
        { 0, -1, "KantoroAgent", "", "", false },
        { 0, 101, "About KantoroAgent", "", "", false },
        { 0, 102, "Check for Updates...", "", "", false },
        { 0, 103, "Leave Feedback...", "", "", false },
        { 0, 110, "Preferences...", ",", "", true },
        { 0, 111, "", "", "", true },
        { 0, 104, "Services", "", "", true },
        { 0, 105, "Hide KantoroAgent", "h", "hide:", true },
        { 0, 106, "Hide Others", "h", "hideOtherApplications:", false },
        { 0, 107, "Show All", "", "unhideAllApplications:", false },
        { 0, 108, "Quit KantoroAgent", "q", "terminate:", true },
        { 1, -1, "File", "", "", false },
        { 1, 201, "Close Window", "w", "performClose:", false },
        { 1, 202, "Import Settings...", "", "", true },
        { 1, 203, "Export Settings...", "", "", false },
        { 2, -1, "Edit", "", "", false },
        { 2, 301, "Cut", "x", "cut:", false },
        { 2, 302, "Copy", "c", "copy:", false },
        { 2, 303, "Paste", "v", "paste:", false },
        { 2, 304, "Delete", "", "delete:", false },
        { 2, 305, "Select All", "a", "selectAll:", false },
        { 3, -1, "Window", "", "", false },
        { 3, 501, "Main Window", "", "", false },
        { 3, 502, "Chat", "", "", false },
        { 4, -1, "Help", "", "", false },
        { 4, 401, "KantoroAgent Help", "?", "", false },
    });
}
