/*
 * Runs the password prompt from the key press to the end of the modal session. okAction either
 * judges the typed text at once through the shared KTASettingsAuthController or sends it to the
 * service, whose reply arrives in agentDidCheckPassword; both ways meet in passwordChecked. A
 * non-null m_checking marks a request in flight: it blocks a second one, and clearing it makes a
 * late reply be ignored. initWithAgent has to run before the window is shown, since it connects
 * the agent's signals and sets up the controls.
 */
#include "agent/KTAMasterPasswordRequester.h"

#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentState.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"

#include <string>

namespace {

constexpr const char* kModule = "MPassRequester";

// The key doubles as the fallback text, so keys are written as readable English.
std::string localized(const char* key)
{
    VSmartPtr<VString> text = VString::localizedString(key);
    return text && text->UTF8String() ? std::string(text->UTF8String()) : std::string(key);
}

// The window description: a message, the secure field and the two buttons.
std::shared_ptr<NSWindow> buildWindow()
{
    // The identifiers set here are the names windowDidLoad looks up, so a rename has to be made in
    // both places. Cancel covers x 150 to 240 and Enter 250 to 340, which lines Enter up with the
    // right edge of the fields (20 + 320).
    std::shared_ptr<NSWindow> window = NSWindow::create(NSRect { { 0, 0 }, { 360, 140 } }, false);
    auto message = std::make_shared<NSTextField>(NSRect { { 20, 96 }, { 320, 20 } });
    message->setIdentifier("m_messageField");
    auto password = std::make_shared<NSSecureTextField>(NSRect { { 20, 60 }, { 320, 24 } });
    password->setIdentifier("m_passwordField");
    password->setEditable(true);
    auto ok = std::make_shared<NSButton>(NSRect { { 250, 16 }, { 90, 32 } });
    ok->setIdentifier("m_okButton");
    // Return presses this button; the "\x1b" below is Escape, for Cancel.
    ok->setKeyEquivalent("\r");
    auto cancel = std::make_shared<NSButton>(NSRect { { 150, 16 }, { 90, 32 } });
    cancel->setIdentifier("m_cancelButton");
    cancel->setKeyEquivalent("\x1b");
    window->contentView()->addSubview(message);
    window->contentView()->addSubview(password);
    window->contentView()->addSubview(ok);
    window->contentView()->addSubview(cancel);
    return window;
}

// The variable exists for its initializer, which registers the builder during static
// initialization, before a requester can ask for the name.
[[maybe_unused]] const bool gNibRegistered = NSNib::registerNib(KTAMasterPasswordRequester::kNibName, buildWindow);

}

KTAMasterPasswordRequester::KTAMasterPasswordRequester()
    : NSWindowController(kNibName)
{
}

KTAMasterPasswordRequester::~KTAMasterPasswordRequester()
{
    logMessage(kModule, this, 3, "dealloc");
    // The signals were given a plain pointer to this object, so both have to let go of it before
    // it is gone.
    if (m_agent) {
        m_agent->stateUpdatedSignal().removeTarget(this);
        m_agent->settingsPasswordCheckRepliedSignal().removeTarget(this);
    }
}

void KTAMasterPasswordRequester::initWithAgent(const VSmartPtr<MKTAgent>& agent)
{
    // Set before the window is touched, because windowDidLoad ends in updateControlsState, which
    // reads the agent's connection state. The final window() call drops its result; it is there to
    // get the window loaded.
    m_agent = agent;
    if (m_agent) {
        m_agent->stateUpdatedSignal().addMemberListener(this, &KTAMasterPasswordRequester::agentDidUpdateState);
        m_agent->settingsPasswordCheckRepliedSignal().addMemberListener(
            this, &KTAMasterPasswordRequester::agentDidCheckPassword);
    }
    (void)window();
}

void KTAMasterPasswordRequester::windowDidLoad()
{
    m_messageField = outlet<NSTextField>("m_messageField");
    m_passwordField = outlet<NSSecureTextField>("m_passwordField");
    m_okButton = outlet<NSButton>("m_okButton");
    m_cancelButton = outlet<NSButton>("m_cancelButton");
    std::string title = localized("%@ Password");
    // The "%@" is filled in by hand: with an application called Foo the title becomes "Foo
    // Password". A translation without the marker is used as it stands.
    size_t marker = title.find("%@");
    if (marker != std::string::npos)
        title.replace(marker, 2, NSApplication::sharedApplication()->localizedName());
    window()->setTitle(title);
    if (m_messageField)
        m_messageField->setStringValue(localized("Please enter password:"));
    if (m_okButton) {
        m_okButton->setTitle(localized("Enter"));
        m_okButton->setAction("okAction:", [this](NSButton*) { okAction(); });
    }
    if (m_cancelButton) {
        m_cancelButton->setTitle(localized("Cancel"));
        m_cancelButton->setAction("cancelAction:", [this](NSButton*) { cancelAction(); });
    }
    // The agent may be without a service already, with no signal coming to say so.
    updateControlsState();
}

void KTAMasterPasswordRequester::agentDidUpdateState(VSmartPtr<MKTAgent>)
{
    // A service that went away while it checked never answers: with the
    // service back, Enter asks anew.
    if (m_checking && m_agent && m_agent->connectionState() == kKTAgentStateNoService)
        m_checking = nullptr;
    updateControlsState();
}

// Without an agent the controls stay enabled.
void KTAMasterPasswordRequester::updateControlsState()
{
    bool enabled = !(m_agent && m_agent->connectionState() == kKTAgentStateNoService);
    if (m_passwordField)
        m_passwordField->setEnabled(enabled);
    if (m_okButton)
        m_okButton->setEnabled(enabled);
}

void KTAMasterPasswordRequester::okAction()
{
    logMessage(kModule, this, 2, "ok.");
    // A second Enter while the service is still checking does nothing, so one request is out at a
    // time.
    if (!m_passwordField || m_checking)
        return;
    // Stays disabled through the check. On success the window closes; on a mismatch
    // animationDidStop enables the field again.
    m_passwordField->setEnabled(false);
    VSmartPtr<KTASettingsAuthController> controller = KTASettingsAuthController::shared();
    VSmartPtr<VString> typed = VString::stringWithUTF8String(m_passwordField->stringValue().c_str());
    // Without the hash the lock here would take any password, and the user
    // would meet the refusal only once a change was sent: the service tells
    // now.
    if (controller && !controller->holdsPasswordHash() && m_agent && typed && typed->length() > 0) {
        // Set before the request goes out, so that even a reply arriving during the call finds it.
        m_checking = typed;
        m_agent->checkSettingsPasswordRequest(typed);
        return;
    }
    // Reached when the hash is held here, or when there is no agent or no text to send. Empty text
    // fails in acceptsPassword, and a missing controller counts as a mismatch.
    passwordChecked(controller && controller->acceptsPassword(typed.get()), typed);
}

void KTAMasterPasswordRequester::agentDidCheckPassword(VResult result)
{
    // A reply that comes after Cancel or after the service was lost has nothing to answer.
    if (!m_checking)
        return;
    // Taken out of the member first, so that after a mismatch Enter can send a new request, while
    // the local copy remains for rememberPassword.
    VSmartPtr<VString> typed = std::move(m_checking);
    m_checking = nullptr;
    passwordChecked(result.code() == 0, typed);
}

void KTAMasterPasswordRequester::passwordChecked(bool right, const VSmartPtr<VString>& password)
{
    VSmartPtr<KTASettingsAuthController> controller = KTASettingsAuthController::shared();
    if (right && controller) {
        logMessage(kModule, this, 2, "SUCCESS.");
        // Done before the modal session ends: the lock opens once the session has returned 1, and
        // the password must be stored by then. Opening the lock leaves it in place.
        controller->rememberPassword(password);
        closeWithResponse(1);
        return;
    }
    logMessage(kModule, this, 2, "FAIL.");
    // The modal session goes on; this object is passed as the delegate, so the end of the shake
    // comes back to animationDidStop.
    window()->addFrameOriginAnimation(shakeAnimation(window()->frame()), this);
}

// The path starts and ends at the window's place and swings left and right kShakeCount times, with
// y unchanged. For a width of 360 the swing is about 3.6, so from x = 100 the window moves between
// 96.4 and 103.6, over 1 + 4 * 2 + 1 = 10 points.
NSFrameOriginAnimation KTAMasterPasswordRequester::shakeAnimation(const NSRect& frame)
{
    NSFrameOriginAnimation animation;
    CGFloat swing = frame.size.width * CGFloat(kShakeFactor);
    animation.path.push_back(frame.origin);
    for (int i = 0; i < kShakeCount; ++i) {
        animation.path.push_back(NSPoint { frame.origin.x - swing, frame.origin.y });
        animation.path.push_back(NSPoint { frame.origin.x + swing, frame.origin.y });
    }
    // The path is closed.
    animation.path.push_back(frame.origin);
    animation.duration = kShakeDuration;
    return animation;
}

void KTAMasterPasswordRequester::animationDidStop(NSWindow* stopped, bool)
{
    if (m_passwordField) {
        // Enabled before the focus is moved, because a disabled field does not accept it. The
        // finished flag is ignored, so a shake that was cut short gives the field back as well.
        m_passwordField->setEnabled(true);
        stopped->makeFirstResponder(m_passwordField);
    }
    stopped->removeAllAnimations();
}

void KTAMasterPasswordRequester::cancelAction()
{
    logMessage(kModule, this, 2, "cancel.");
    // An answer still to come opens nothing.
    m_checking = nullptr;
    closeWithResponse(0);
}

void KTAMasterPasswordRequester::closeWithResponse(int code)
{
    // The code becomes the result of runModalForWindow in the caller. Stopping does not leave this
    // function, so the window is still closed here.
    NSApplication::sharedApplication()->stopModalWithCode(code);
    window()->close();
}

V_REGISTER_CLASS(KTAMasterPasswordRequester)
