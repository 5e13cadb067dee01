/*
 * Asks the user whether a remote party may observe the screen, share it or transfer files, and
 * passes the answer to the server that asked. The layout is built in code and registered under a
 * name; once the window is loaded, windowDidLoad finds the controls by identifier, connects the
 * buttons and fills in texts chosen by the type of the credentials. Both buttons end in answer(),
 * which takes effect once: it tells the server, closes the window and then informs the delegate.
 */
#include "app/KTAAskAuthDialogController.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"

#include <memory>

namespace {

constexpr const char* kModule = "AskAuthDialog";

std::string utf8(const VString* string) { return string && string->UTF8String() ? string->UTF8String() : std::string(); }

std::string loc(const char* key) { return utf8(VString::localizedString(key).get()); }

// Fills only the first "%@" and does not look at the inserted text again, so a "%@" inside a name
// sent by the remote party stays as it is.
std::string fillObject(std::string format, const std::string& text)
{
    size_t at = format.find("%@");
    if (at != std::string::npos)
        format.replace(at, 2, text);
    return format;
}

// The dialog's layout: a title, the message below it, the party's claim and
// the two buttons below them all; no close box, so only the buttons end it.
std::shared_ptr<NSWindow> buildAskAuthDialog()
{
    // Vertical positions count from the bottom edge: the buttons take 14 to 46, the claim 56 to
    // 74, the message 80 to 114 and the title 120 to 140 of the 160 points. Allow ends at 318 + 82
    // = 400, which leaves a margin of 20 on the right.
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 420, 160), false);
    NSView* content = window->contentView();
    auto title = std::make_shared<NSTextField>(NSMakeRect(20, 120, 380, 20));
    // The identifiers are the only link to the controller: windowDidLoad looks the controls up by
    // these strings, so a change has to be made in both places.
    title->setIdentifier("m_titleLabel");
    title->setFont(NSFont::systemFontOfSize(15));
    auto message = std::make_shared<NSTextField>(NSMakeRect(20, 80, 380, 34));
    message->setIdentifier("m_messageLabel");
    auto note = std::make_shared<NSTextField>(NSMakeRect(20, 56, 380, 18));
    note->setIdentifier("m_claimLabel");
    note->setFont(NSFont::systemFontOfSize(11));
    auto allow = std::make_shared<NSButton>(NSMakeRect(318, 14, 82, 32));
    allow->setIdentifier("m_allowButton");
    allow->setTitle("Allow");
    // Return presses Allow, and Escape, set below, presses Deny.
    allow->setKeyEquivalent("\r");
    auto deny = std::make_shared<NSButton>(NSMakeRect(230, 14, 82, 32));
    deny->setIdentifier("m_denyButton");
    deny->setTitle("Deny");
    deny->setKeyEquivalent("\x1b");
    content->addSubview(title);
    content->addSubview(message);
    content->addSubview(note);
    content->addSubview(allow);
    content->addSubview(deny);
    return window;
}

// Runs while static objects are initialized, so the layout is registered before a controller can
// ask for it. The variable exists only to make the call happen.
[[maybe_unused]] const bool gAskAuthDialogNib = NSNib::registerNib("AskAuthDialog", buildAskAuthDialog);

}

KTAAskAuthDialogController::KTAAskAuthDialogController(KTAAskAuthDialogDelegate* delegate,
    const VSmartPtr<KTPServer>& ktpServer, const VSmartPtr<KTPServerAuthCredentials>& credentials)
    : NSWindowController(kNibName)
    , m_delegate(delegate)
    , m_ktpServer(ktpServer)
    , m_credentials(credentials)
{
}

KTAAskAuthDialogController::~KTAAskAuthDialogController() = default;

// Takes the email alone if there is one, else the machine UID within a phrase, else the general
// "Remote user". A machine UID of "42" gives "Remote user 42" where the phrase is not translated.
std::string KTAAskAuthDialogController::partyName() const
{
    std::string name = loc("Remote user");
    VSmartPtr<VDictionary> info = m_credentials ? m_credentials->userInfo() : nullptr;
    if (!info)
        return name;
    if (VSmartPtr<VString> email = info->stringForKey(VSTR("email")))
        return utf8(email.get());
    if (VSmartPtr<VString> machineUID = info->stringForKey(VSTR("machineuid")))
        return fillObject(loc("Remote user %@"), utf8(machineUID.get()));
    return name;
}

void KTAAskAuthDialogController::windowDidLoad()
{
    m_titleLabel = outlet<NSTextField>("m_titleLabel");
    m_messageLabel = outlet<NSTextField>("m_messageLabel");
    m_allowButton = outlet<NSButton>("m_allowButton");
    m_denyButton = outlet<NSButton>("m_denyButton");
    // The buttons are connected before the type is examined, so they can end the dialog even for a
    // type that is not known below.
    if (m_allowButton)
        m_allowButton->setAction("allowAction:", [this](NSButton* sender) { allowAction(sender); });
    if (m_denyButton)
        m_denyButton->setAction("denyAction:", [this](NSButton* sender) { denyAction(sender); });

    std::string name = partyName();
    const char* title = nullptr;
    const char* message = nullptr;
    // Missing credentials count as type -1 and so take the default branch, which leaves the texts
    // as the layout made them.
    switch (m_credentials ? m_credentials->type() : -1) {
    case 2:
        title = "Share Screen Request";
        message = "%@ would like to observe your screen.";
        break;
    case 3:
        title = "Share Screen Request";
        message = "%@ would like to share your screen.";
        break;
    case 8:
        title = "File Transfer Request";
        message = "%@ would like to do file transfer.";
        break;
    default:
        logMessage(kModule, this, 3, "unknown auth type");
        return;
    }
    if (m_titleLabel)
        m_titleLabel->setStringValue(loc(title));
    if (NSWindow* window = this->window())
        window->setTitle(loc(title));
    if (m_messageLabel)
        m_messageLabel->setStringValue(fillObject(loc(message), name));
    // The name is what the party presented; nothing has verified it.
    if (NSTextField* claim = outlet<NSTextField>("m_claimLabel")) {
        // The credentials cannot be null here, since the default branch above has already returned
        // for them. Email goes before machine UID, as in partyName(), so both lines speak of the
        // same identity; with neither, the claim stays empty.
        VSmartPtr<VDictionary> info = m_credentials->userInfo();
        VSmartPtr<VString> claimed = info ? info->stringForKey(VSTR("email")) : nullptr;
        if (!claimed && info)
            claimed = info->stringForKey(VSTR("machineuid"));
        if (claimed)
            claim->setStringValue(fillObject(loc("The remote party claims to be %@."), utf8(claimed.get())));
    }
    if (m_allowButton)
        m_allowButton->setTitle(loc("Allow"));
    if (m_denyButton)
        m_denyButton->setTitle(loc("Deny"));
}

void KTAAskAuthDialogController::allowAction(NSButton*)
{
    logAction(kModule, this, "allow.");
    answer(kAnswerAllow);
}

void KTAAskAuthDialogController::denyAction(NSButton*)
{
    logAction(kModule, this, "deny.");
    answer(kAnswerDeny);
}

// The first answer counts and later ones are dropped. The flag is raised before any call goes out,
// so a call that leads back here cannot answer the server twice.
void KTAAskAuthDialogController::answer(int32_t result)
{
    if (m_answered)
        return;
    m_answered = true;
    if (m_ktpServer)
        m_ktpServer->answerAskAuth(result, nullptr, false);
    if (NSWindow* window = this->window())
        window->close();
    // The delegate comes last because it may let go of this controller when told; no member is
    // used after this call.
    if (m_delegate)
        m_delegate->askAuthDialogControllerDidFinish(this);
}
