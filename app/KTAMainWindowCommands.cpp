// The main window's commands: copying the access code, the editors behind
// the settings lock as sheets on the window, Preferences (with Option: the
// advanced settings sheet), Help and the window's close.
#include "app/KTAAccessCodeEditor.h"
#include "app/KTAAdvancedSettingsEditor.h"
#include "app/KTAAppDelegate.h"
#include "app/KTAComputerInfoEditor.h"
#include "app/KTAConnectionsSettingsEditor.h"
#include "app/KTADirectConnectionsEditor.h"
#include "app/KTAHubPermissionsEditor.h"
#include "app/KTAMainWindowController.h"
#include "app/KTASettingsEditor.h"
#include "app/KTAUsersEditor.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSEvent.h"
#include "host/AppKit/NSPasteboard.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/Foundation/VHostMainThread.h"

#include <string>

namespace {

// The same log name as in KTAMainWindowController.cpp, so lines from both halves of the class
// appear under one module.
constexpr const char* kModule = "MainWndCtrl";

// A null string and a null UTF8String() both become empty text, since building a std::string from
// a null pointer is undefined.
std::string utf8(const VString* string) { return string && string->UTF8String() ? string->UTF8String() : std::string(); }

std::string loc(const char* key) { return utf8(VString::localizedString(key).get()); }

// The "%@" of a localised format filled in turn with the texts.
std::string fillObjects(std::string format, std::initializer_list<std::string> texts)
{
    // The search resumes behind the inserted text, so a "%@" inside a value, such as a computer
    // name, is not taken for the next placeholder. With "Computer Name: %@, Access Code: %@" and
    // "Mac", the first match is at 15 and the next search starts at 18.
    size_t from = 0;
    for (const std::string& text : texts) {
        size_t at = format.find("%@", from);
        // With more texts than placeholders the surplus texts are dropped; with fewer, the
        // remaining "%@" stay in the result.
        if (at == std::string::npos)
            break;
        format.replace(at, 2, text);
        from = at + text.size();
    }
    return format;
}

std::string fieldText(const NSTextField* field) { return field ? field->stringValue() : std::string(); }

}

// Reads the button pointers while building its table, so awakeFromNib calls it after looking up
// the outlets. The handlers capture the bare controller pointer and keep nothing alive.
void KTAMainWindowController::bindCommands()
{
    struct Binding {
        NSButton* button;
        const char* name;
        void (KTAMainWindowController::*action)(NSButton*);
    };
    for (const Binding& binding : {
             Binding { m_accessCodeCopyButton, "accessCodeCopyAction:", &KTAMainWindowController::accessCodeCopyAction },
             Binding { m_accessCodeEditButton, "accessCodeEditAction:", &KTAMainWindowController::accessCodeEditAction },
             Binding { m_computerNameEditButton, "computerNameEditAction:",
                 &KTAMainWindowController::computerNameEditAction },
             Binding { m_usersEditButton, "usersEditAction:", &KTAMainWindowController::usersEditAction },
             Binding { m_permissionsEditButton, "permissionsEditAction:", &KTAMainWindowController::permissionsEditAction },
             Binding { m_remoteDesktopSettingsButton, "remoteDesktopSettingsAction:",
                 &KTAMainWindowController::remoteDesktopSettingsAction },
             Binding { m_directConnectionsSettingsButton, "directConnectionsSettingsAction:",
                 &KTAMainWindowController::directConnectionsSettingsAction },
             Binding { m_settingsButton, "settingsAction:", &KTAMainWindowController::settingsAction },
             Binding { m_helpButton, "helpAction:", &KTAMainWindowController::helpAction },
         }) {
        if (binding.button) {
            // The member pointer is copied out because the table is gone once this method returns,
            // while the handler runs at a later click.
            auto action = binding.action;
            binding.button->setAction(binding.name, [this, action](NSButton* sender) { (this->*action)(sender); });
        }
    }
}

// Chooses the wording by state: in direct-only mode the ID field reads "N/A", so the computer name
// identifies the machine instead. A missing field or agent does not stop the copy; a missing field
// just contributes empty text.
void KTAMainWindowController::accessCodeCopyAction(NSButton*)
{
    logAction(kModule, this, "access code copy.");
    // What the window shows is what is copied, placeholders included.
    std::string text = m_agent && m_agent->connectionState() == kKTAgentStateDirectOnly
        ? fillObjects(loc("Computer Name: %@, Access Code: %@"),
              { fieldText(m_computerNameField), fieldText(m_accessCodeField) })
        : fillObjects(loc("Computer ID: %@, Access Code: %@"),
              { fieldText(m_machineIDField), fieldText(m_accessCodeField) });
    // The type is declared before the string is set; if declaring fails, the string is not written
    // and the failure is logged.
    NSPasteboard* pasteboard = NSPasteboard::generalPasteboard();
    if (pasteboard->declareTypes({ NSStringPboardType }, nullptr) < 0
        || !pasteboard->setString(text, NSPasteboardTypeString))
        logMessage(kModule, this, 1, "access code copy failed.");
}

// Without an application delegate the answer is no, so the settings stay locked.
// requestAuthorization below follows the same rule.
bool KTAMainWindowController::checkSettingsChangeAllowed()
{
    KTAAppDelegate* delegate = appDelegate();
    return delegate && delegate->checkSettingsChangeAllowed();
}

bool KTAMainWindowController::requestAuthorization()
{
    KTAAppDelegate* delegate = appDelegate();
    return delegate && delegate->requestAuthorization();
}

// The gate each editor command passes before it creates an editor. The permission check comes
// first, so a forbidden change returns without asking for authorization. The window shakes just
// for a failed authorization; a forbidden change is merely logged.
bool KTAMainWindowController::passSettingsLock()
{
    if (!checkSettingsChangeAllowed()) {
        logMessage(kModule, this, 3, "settings change not allowed.");
        return false;
    }
    if (!requestAuthorization()) {
        logMessage(kModule, this, 3, "not authorized.");
        shake();
        return false;
    }
    return true;
}

// The slot owns the editor while its sheet is up, so it is filled before the sheet begins. The
// handler captures the slot's address and the doneLine pointer without copying the text: the slot
// has to be a member, and the line a string literal with one "%d" for the return code.
void KTAMainWindowController::beginEditorSheet(EditorSlot* slot, EditorSlot editor, const char* doneLine)
{
    *slot = editor;
    NSWindow* parent = window();
    std::shared_ptr<NSWindow> sheet = editor ? editor->sharedWindow() : nullptr;
    auto finish = [this, slot, doneLine](int returnCode) {
        logMessage(kModule, this, 3, doneLine, returnCode);
        // The sheet may end from one of the editor's own actions, which is
        // still running: the editor goes on the next turn of the main loop.
        EditorSlot finished = std::move(*slot);
        // The slot is emptied at once, while the local copy still holds the editor. The task
        // posted below has an empty body: its capture is what keeps the editor alive until the
        // task is destroyed.
        slot->reset();
        if (finished)
            VHostMainThread::perform([finished] { });
    };
    // When no sheet can begin, the same handler runs with code 0, so the slot is emptied and the
    // editor released just as after a normal end.
    if (!parent || !sheet || !parent->beginSheet(sheet, finish)) {
        logMessage(kModule, this, 1, "no sheet to show.");
        finish(0);
    }
}

// Unlike the other sheet editors this one has no slot in the controller; the shared pointer
// captured by the handler is its owner.
void KTAMainWindowController::accessCodeEditAction(NSButton*)
{
    logAction(kModule, this, "access code edit.");
    if (!passSettingsLock())
        return;
    // The editor is its own window and is the sheet; the sheet's handler
    // keeps it until the sheet ends.
    auto editor = std::make_shared<KTAAccessCodeEditor>(m_agent, false);
    std::shared_ptr<NSWindow> sheet = editor->sharedWindow();
    auto finish = [this, editor](int returnCode) {
        logMessage(kModule, this, 3, "access code editor done: %d.", returnCode);
        // A second reference goes into the posted task, so the editor survives the destruction of
        // this handler and of its capture.
        std::shared_ptr<KTAAccessCodeEditor> finished = editor;
        VHostMainThread::perform([finished] { });
    };
    NSWindow* parent = window();
    if (!parent || !sheet || !parent->beginSheet(sheet, finish)) {
        logMessage(kModule, this, 1, "no sheet to show.");
        finish(0);
    }
}

// The editor is built after the lock is passed, so a refused click creates nothing. The users,
// remote desktop, direct connections and permissions commands take the same steps with their own
// slot and editor.
void KTAMainWindowController::computerNameEditAction(NSButton*)
{
    logAction(kModule, this, "computer name edit.");
    if (!passSettingsLock())
        return;
    beginEditorSheet(
        &m_computerInfoEditor, std::make_shared<KTAComputerInfoEditor>(m_agent), "computer info editor done: %d.");
}

void KTAMainWindowController::usersEditAction(NSButton*)
{
    logAction(kModule, this, "users edit.");
    if (!passSettingsLock())
        return;
    beginEditorSheet(&m_usersEditor, std::make_shared<KTAUsersEditor>(m_agent), "users editor done: %d.");
}

void KTAMainWindowController::remoteDesktopSettingsAction(NSButton*)
{
    logAction(kModule, this, "remote desktop settings edit.");
    if (!passSettingsLock())
        return;
    beginEditorSheet(&m_connectionsSettingsEditor, std::make_shared<KTAConnectionsSettingsEditor>(m_agent),
        "remote desktop settings editor done: %d.");
}

void KTAMainWindowController::directConnectionsSettingsAction(NSButton*)
{
    logAction(kModule, this, "direct connections settings edit.");
    if (!passSettingsLock())
        return;
    beginEditorSheet(&m_directConnectionsEditor, std::make_shared<KTADirectConnectionsEditor>(m_agent),
        "direct connections settings editor done: %d.");
}

// Hands the editor the location manager that awakeFromNib created, the same one
// validatePermissions switches on and off.
void KTAMainWindowController::permissionsEditAction(NSButton*)
{
    logAction(kModule, this, "permissions edit.");
    if (!passSettingsLock())
        return;
    beginEditorSheet(&m_hubPermissionsEditor,
        std::make_shared<KTAHubPermissionsEditor>(m_agent.get(), m_locationManager, m_defaults),
        "permissions editor done: %d.");
}

// Also called by showPreferences with a null sender, so the body must not use the button.
void KTAMainWindowController::settingsAction(NSButton*)
{
    logAction(kModule, this, "settings.");
    if (!passSettingsLock())
        return;
    // The modifier state is read after the lock has been passed, so what counts is whether Option
    // is down at this moment, not at the click.
    if (NSEvent::currentModifierFlags() & kOptionKeyFlag) {
        beginEditorSheet(&m_advancedSettingsEditor,
            std::make_shared<KTAAdvancedSettingsEditor>(m_agent.get(), m_defaults), "advanced settings editor done: %d.");
        return;
    }
    // One settings editor is kept while its window is open; asking again centres the existing
    // window and brings it forward. editorDidClose empties the member, so the next request builds
    // a fresh editor.
    if (!m_settingsEditor)
        m_settingsEditor = std::make_shared<KTASettingsEditor>(m_agent.get(), this);
    if (NSWindow* settingsWindow = m_settingsEditor->window()) {
        settingsWindow->center();
        settingsWindow->makeKeyAndOrderFront();
    }
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
}

// The member is cleared at once but the editor itself lives on in the posted task, so its close
// code can finish on a live object.
void KTAMainWindowController::editorDidClose()
{
    logMessage(kModule, this, 3, "settings editor done.");
    // Told from the settings window's close, which is still running.
    EditorSlot finished = std::move(m_settingsEditor);
    m_settingsEditor.reset();
    if (finished)
        VHostMainThread::perform([finished] { });
}

void KTAMainWindowController::helpAction(NSButton*)
{
    if (KTAAppDelegate* delegate = appDelegate())
        delegate->helpAction(nullptr);
}

// Reports the new visibility to the delegate and leaves the controller and its editors as they
// are.
void KTAMainWindowController::windowWillClose(NSWindow*)
{
    if (KTAAppDelegate* delegate = appDelegate())
        delegate->setMainWindowVisible(false);
}

void KTAMainWindowController::shake()
{
    if (NSWindow* shaken = window())
        shaken->addFrameOriginAnimation(shakeAnimation(shaken->frame()), nullptr);
}

// Computes the movement from the frame alone and touches no window. The path holds two points for
// each swing plus the start and the end: a count of 3 gives 1 + 6 + 1 = 8 points.
NSFrameOriginAnimation KTAMainWindowController::shakeAnimation(const NSRect& frame)
{
    NSFrameOriginAnimation animation;
    // The swing is a fraction of the window's width, so a wider window moves further; the vertical
    // position stays fixed.
    CGFloat swing = frame.size.width * CGFloat(kShakeFactor);
    animation.path.push_back(frame.origin);
    for (int i = 0; i < kShakeCount; ++i) {
        animation.path.push_back(NSPoint { frame.origin.x - swing, frame.origin.y });
        animation.path.push_back(NSPoint { frame.origin.x + swing, frame.origin.y });
    }
    // The path is closed: it ends where it began.
    animation.path.push_back(frame.origin);
    animation.duration = kShakeDuration;
    return animation;
}
