#include "app/KTAPermissionsDialog.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTimer.h"
#include "host/AVFoundation/VHostCaptureDevice.h"
#include "host/AppKit/NSAlert.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostWorkspace.h"
#include "host/ApplicationServices/VHostAccessibility.h"
#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"

#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kModule = "PermsDialog";
constexpr double kPollInterval = 1.0;
// The links are in the system font at its regular size.
constexpr double kLinkFontSize = 13;
// Every third click on a request button offers the system settings.
constexpr uint64_t kClicksBeforeHelp = 3;

constexpr const char* kTimeMachinePreferences = "/Library/Preferences/com.apple.TimeMachine.plist";
constexpr const char* kScreenCapturePane = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
constexpr const char* kMicrophonePane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
constexpr const char* kAllFilesPane = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// The version rules follow the system the program runs on.
bool isMacOS10OrLater(int minorVersion)
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    return major > 10 || (major == 10 && minor >= minorVersion);
}

// The application's translation of an interface text; the comment tells the
// translators where it appears.
std::string localized(const char* key, const char* /*comment*/)
{
    VSmartPtr<VString> text = VString::localizedString(key);
    return text && text->UTF8String() ? std::string(text->UTF8String()) : std::string(key);
}

// Each "%@" of the template replaced by the next argument, in order.
std::string filled(const std::string& format, std::initializer_list<std::string> arguments)
{
    std::string out;
    auto next = arguments.begin();
    for (size_t index = 0; index < format.size(); ++index) {
        if (format[index] == '%' && index + 1 < format.size() && format[index + 1] == '@') {
            if (next != arguments.end())
                out += *next++;
            ++index;
            continue;
        }
        out += format[index];
    }
    return out;
}

// The polling timer's call. It does not keep the dialog alive: the dialog
// invalidates the timer before it goes, and both live on the main thread.
class KTAPermissionsDialogTimerSelector final : public VSelectorBase {
public:
    explicit KTAPermissionsDialogTimerSelector(KTAPermissionsDialog* dialog) : m_dialog(dialog) { }
    bool isTarget(const void* identity) const override { return identity == m_dialog; }
    void retainTarget() override { }
    void releaseTarget() override { }
    void perform() override { m_dialog->updateTimerFired(nullptr); }
    void performWithObject(VObject* argument) override { m_dialog->updateTimerFired(vCast<VTimer>(argument)); }

private:
    KTAPermissionsDialog* m_dialog;
};

struct RowTexts {
    const char* label;
    const char* hint;
    const char* linkText;
    const char* linkFormat;
    const char* requestTitle;
};

const RowTexts kScreenRecRow = { "Screen Recording",
    "%@ needs special permission to access this Mac\u2019s screen. Until acquired, all remote control connections "
    "will be denied.",
    "More information about Screen Recording permission.", "%@/%@/#screen-recording",
    "Request Screen Recording Permission" };
const RowTexts kAccessibilityRow = { "Accessibility",
    "%@ needs special permission to control this Mac. Until acquired, all remote control connections will be in "
    "observe mode only.",
    "More information about Accessibility permission.", "%@/%@/#accessibility", "Request Accessibility Permission" };
const RowTexts kMicrophoneRow = { "Microphone",
    "%@ needs this permission to record the sound. Until acquired, you won\u2019t be able to redirect the sound from "
    "this Mac.",
    "More information about Microphone permission.", "%@/%@/#microphone", "Request Microphone Permission" };
const RowTexts kDiskRow = { "Full Disk Access",
    "%@ needs this permission to provide remote file transfer. Until acquired, you won\u2019t be able to access any "
    "user or system files remotely.",
    "More information about Full Disk Access.", "%@/%@/#full-disk-access", "Acquire Full Disk Access Permission" };

void setButtonState(NSButton* button, bool granted, const char* requestTitle)
{
    if (!button)
        return;
    button->setTitle(granted ? localized("Already acquired", "[Mac] System Permissions - disabled button")
                             : localized(requestTitle, "[Mac] System Permissions - button"));
    button->setEnabled(!granted);
}

}

void KTAPermissionsDialogLinkField::awakeFromNib()
{
    setAllowsEditingTextAttributes(true);
    setSelectable(true);
}

void KTAPermissionsDialogLinkField::resetCursorRects()
{
    addCursorRect(bounds(), NSCursor::pointingHandCursor());
}

KTAPermissionsDialog::KTAPermissionsDialog()
    : NSWindowController(kNibName)
    , m_self(std::make_shared<KTAPermissionsDialog*>(this))
{
}

KTAPermissionsDialog::~KTAPermissionsDialog()
{
    stopPolling();
    *m_self = nullptr;
}

bool KTAPermissionsDialog::haveScreenRecordingPermission()
{
    if (!isMacOS10OrLater(15))
        return true;
    // Without the permission the system withholds the names of other
    // processes' windows, but for the menu bar's and the desktop picture's.
    uint64_t pid = uint64_t(getpid());
    std::vector<VHostCGWindowInfo> windows;
    if (!VHostCGWindowListCopyWindowInfo(kVHostCGWindowListOptionOnScreenOnly, &windows))
        windows.clear();
    uint64_t considered = windows.size();
    uint64_t with = 0;
    uint64_t without = 0;
    for (const VHostCGWindowInfo& window : windows) {
        if (uint64_t(window.ownerPID) == pid) {
            --considered;
            continue;
        }
        if (!window.hasName)
            ++without;
        else if (window.name.find("Menubar") != std::string::npos
            || window.name.find("Desktop Picture") != std::string::npos)
            --considered;
        else
            ++with;
    }
    logMessage(kModule, nullptr, 3, "screen rec perms check: %llu, with: %llu, w/o: %llu",
        static_cast<unsigned long long>(considered), static_cast<unsigned long long>(with),
        static_cast<unsigned long long>(without));
    return with > 0;
}

bool KTAPermissionsDialog::haveAccessibilityPermission()
{
    if (!isMacOS10OrLater(14))
        return true;
    return VHostAXIsProcessTrustedWithOptions(false);
}

bool KTAPermissionsDialog::haveMicrophonePermission()
{
    if (!isMacOS10OrLater(14))
        return true;
    return VHostAVCaptureDevice::authorizationStatusForAudio() == VHostAVCaptureDevice::kAuthorizationStatusAuthorized;
}

bool KTAPermissionsDialog::haveFullDiskAccess()
{
    // Only an application with the permission may read the backup
    // settings; any that can read them can read everything else.
    VSmartPtr<VObject> contents = VPropertyList::propertyListWithContentsOfFile(
        VString::stringWithUTF8String(VHostSettings::hostPath(kTimeMachinePreferences).c_str()));
    return bool(contents);
}

void KTAPermissionsDialog::initWithParams(const VSmartPtr<VMutableDictionary>& params)
{
    m_params = params;
    auto flag = [&](const char* key) {
        return params && params->boolForKey(VString::stringWithUTF8String(key).get());
    };
    m_haveScreenRecPerm = flag("screenRecPerm");
    m_haveAccessibilityPerm = flag("accessibilityPerm");
    m_haveMicrophonePerm = flag("microphonePerm");
    m_haveDiskPerm = flag("diskPerm");
    m_isOpenedFromSettings = flag("isOpenedFromSettings");
    stopPolling();
    m_updateTimer = VTimer::scheduledTimer(
        VSmartPtr<VSelectorBase>(new KTAPermissionsDialogTimerSelector(this)), true, kPollInterval);
}

void KTAPermissionsDialog::windowDidLoad()
{
    m_screenRecLabel = outlet<NSTextField>("m_screenRecLabel");
    m_screenRecHint = outlet<NSTextField>("m_screenRecHint");
    m_screenRecButton = outlet<NSButton>("m_screenRecButton");
    m_screenRecLinkLabel = outlet<KTAPermissionsDialogLinkField>("m_screenRecLinkLabel");
    m_accessibilityLabel = outlet<NSTextField>("m_accessibilityLabel");
    m_accessibilityHint = outlet<NSTextField>("m_accessibilityHint");
    m_accessibilityButton = outlet<NSButton>("m_accessibilityButton");
    m_accessibilityLinkLabel = outlet<KTAPermissionsDialogLinkField>("m_accessibilityLinkLabel");
    m_diskLabel = outlet<NSTextField>("m_diskLabel");
    m_diskHint = outlet<NSTextField>("m_diskHint");
    m_diskButton = outlet<NSButton>("m_diskButton");
    m_diskLinkLabel = outlet<KTAPermissionsDialogLinkField>("m_diskLinkLabel");
    m_microphoneLabel = outlet<NSTextField>("m_microphoneLabel");
    m_microphoneHint = outlet<NSTextField>("m_microphoneHint");
    m_microphoneButton = outlet<NSButton>("m_microphoneButton");
    m_microphoneLinkLabel = outlet<KTAPermissionsDialogLinkField>("m_microphoneLinkLabel");
    m_dontShowAgainSwitch = outlet<NSButton>("m_dontShowAgainSwitch");
    m_ignoreButton = outlet<NSButton>("m_ignoreButton");

    using Action = void (KTAPermissionsDialog::*)(NSButton*);
    auto bind = [this](NSButton* button, const char* name, Action action) {
        if (button)
            button->setAction(name, [this, action](NSButton* sender) { (this->*action)(sender); });
    };
    bind(m_screenRecButton, "screenRecAcquireAction:", &KTAPermissionsDialog::screenRecAcquireAction);
    bind(m_accessibilityButton, "accessibilityAcquireAction:", &KTAPermissionsDialog::accessibilityAcquireAction);
    bind(m_microphoneButton, "microphoneAcquireAction:", &KTAPermissionsDialog::microphoneAcquireAction);
    bind(m_diskButton, "diskAcquireAction:", &KTAPermissionsDialog::diskAcquireAction);
    bind(m_ignoreButton, "ignoreAction:", &KTAPermissionsDialog::ignoreAction);
    awakeFromNib();
}

void KTAPermissionsDialog::awakeFromNib()
{
    if (NSWindow* shown = window())
        shown->setTitle(localized("System Permissions", "[Mac] System Permissions - window title"));
    const std::string page = isMacOS10OrLater(15) ? "catalina-permissions" : "mojave-permissions";
    const NSColor linkColor = isMacOS10OrLater(10) ? NSColor::systemBlueColor() : NSColor::blueColor();
    const std::string name = NSApplication::sharedApplication()->localizedName();

    struct Row {
        const RowTexts& texts;
        NSTextField* label;
        NSTextField* hint;
        KTAPermissionsDialogLinkField* link;
    };
    const Row rows[] = {
        { kScreenRecRow, m_screenRecLabel, m_screenRecHint, m_screenRecLinkLabel },
        { kAccessibilityRow, m_accessibilityLabel, m_accessibilityHint, m_accessibilityLinkLabel },
        { kMicrophoneRow, m_microphoneLabel, m_microphoneHint, m_microphoneLinkLabel },
        { kDiskRow, m_diskLabel, m_diskHint, m_diskLinkLabel },
    };
    for (const Row& row : rows) {
        if (row.label)
            row.label->setStringValue(localized(row.texts.label, "[Mac] System Permissions - label"));
        if (row.hint)
            row.hint->setStringValue(
                filled(localized(row.texts.hint, "[Mac] System Permissions - hint; product name"), { name }));
        if (row.link) {
            VHostStyledText text;
            text.append(localized(row.texts.linkText, "[Mac] System Permissions - clickable link to site"), linkColor,
                filled(row.texts.linkFormat, { KT_AGENT_PERMISSIONS_HELP_URL, page }));
            row.link->setFont(NSFont::systemFontOfSize(kLinkFontSize));
            row.link->setAttributedStringValue(text);
        }
    }
    if (m_dontShowAgainSwitch) {
        m_dontShowAgainSwitch->setButtonType(NSButton::kSwitchButton);
        m_dontShowAgainSwitch->setTitle(localized("Don\u2019t show again", "[Mac] System Permissions - switch"));
        VSmartPtr<VAppSettings> settings = VAppSettings::sharedInstance();
        bool doNotShow = settings && settings->boolForKey(VString::stringWithUTF8String(kDoNotShowKey));
        m_dontShowAgainSwitch->setState(doNotShow ? NSButton::kOnState : NSButton::kOffState);
    }
    if (m_ignoreButton)
        m_ignoreButton->setTitle(m_isOpenedFromSettings ? localized("Close", "[Mac] System Permissions - button")
                                                        : localized("Ignore", "[Mac] System Permissions - button"));
    updateControlsState();
}

void KTAPermissionsDialog::updateControlsState()
{
    setButtonState(m_screenRecButton, m_haveScreenRecPerm, kScreenRecRow.requestTitle);
    setButtonState(m_accessibilityButton, m_haveAccessibilityPerm, kAccessibilityRow.requestTitle);
    setButtonState(m_microphoneButton, m_haveMicrophonePerm, kMicrophoneRow.requestTitle);
    setButtonState(m_diskButton, m_haveDiskPerm, kDiskRow.requestTitle);
}

void KTAPermissionsDialog::screenRecAcquireAction(NSButton*)
{
    logAction(kModule, this, "acquire: screen recording.");
    // Making a stream of the screen is what makes the system ask the user;
    // the stream itself is never started.
    VHostCGDisplayStream* stream = VHostCGDisplayStream::create(VHostCGMainDisplayID(), 1, 1, kVHostPixelFormat32BGRA,
        VHostCGDisplayStreamProperties(), nullptr,
        [](int32_t, uint64_t, VHostIOSurface*, VHostCGDisplayStreamUpdate*) { });
    if (stream)
        stream->release();
    applyHelpSheetRule(m_screenRecClickCount, kScreenCapturePane);
}

void KTAPermissionsDialog::accessibilityAcquireAction(NSButton*)
{
    logAction(kModule, this, "acquire: accessibility.");
    (void)VHostAXIsProcessTrustedWithOptions(true);
}

void KTAPermissionsDialog::microphoneAcquireAction(NSButton*)
{
    logAction(kModule, this, "acquire: microphone.");
    if (isMacOS10OrLater(14)) {
        std::weak_ptr<KTAPermissionsDialog*> weak = m_self;
        VHostAVCaptureDevice::requestAccessForAudio([weak](bool granted) {
            logMessage(kModule, nullptr, 3, "microphone access granted: %d.", granted ? 1 : 0);
            if (!granted)
                return;
            VHostMainThread::perform([weak] {
                std::shared_ptr<KTAPermissionsDialog*> self = weak.lock();
                if (self && *self)
                    (*self)->updateMicrophonePerm();
            });
        });
    }
    applyHelpSheetRule(m_microphoneClickCount, kMicrophonePane);
}

void KTAPermissionsDialog::diskAcquireAction(NSButton*)
{
    logAction(kModule, this, "acquire: full disk access.");
    // The system has no prompt for this one: the user adds the application
    // in the pane.
    (void)VHostWorkspace::openURL(kAllFilesPane);
}

void KTAPermissionsDialog::applyHelpSheetRule(uint64_t& clickCount, const char* paneAddress)
{
    if (++clickCount < kClicksBeforeHelp)
        return;
    clickCount = 0;
    NSWindow* parent = window();
    if (!parent)
        return;
    std::shared_ptr<NSAlert> alert = NSAlert::create();
    alert->setAlertStyle(NSAlert::kInformationalStyle);
    alert->setMessageText(localized("Not working?", "[Mac] System Permissions alert - title"));
    alert->setInformativeText(
        localized("Please proceed to Security & Privacy preferences directly:", "[Mac] System Permissions alert - text"));
    alert->addButtonWithTitle(localized("Open System Preferences", "[Mac] System Permissions alert - button"));
    std::string address = paneAddress;
    alert->beginSheetModalForWindow(parent, [address](int) { (void)VHostWorkspace::openURL(address); });
}

void KTAPermissionsDialog::ignoreAction(NSButton*)
{
    logAction(kModule, this, "ignore.");
    if (VSmartPtr<VAppSettings> settings = VAppSettings::sharedInstance()) {
        VSmartPtr<VString> key = VString::stringWithUTF8String(kDoNotShowKey);
        if (m_dontShowAgainSwitch && m_dontShowAgainSwitch->state() == NSButton::kOnState)
            settings->setBoolForKey(true, key);
        else
            settings->removeObjectForKey(key);
        (void)settings->synchronize();
    }
    if (NSWindow* shown = window())
        shown->close();
}

void KTAPermissionsDialog::updateMicrophonePerm()
{
    m_haveMicrophonePerm = haveMicrophonePermission();
    setButtonState(m_microphoneButton, m_haveMicrophonePerm, kMicrophoneRow.requestTitle);
    updateControlsState();
    closeIfAllPermissions();
}

void KTAPermissionsDialog::closeIfAllPermissions()
{
    if (!(m_haveScreenRecPerm && m_haveAccessibilityPerm && m_haveMicrophonePerm && m_haveDiskPerm)
        || m_isOpenedFromSettings)
        return;
    if (NSWindow* shown = window())
        shown->close();
    stopPolling();
}

void KTAPermissionsDialog::updateTimerFired(VTimer*)
{
    m_haveAccessibilityPerm = haveAccessibilityPermission();
    m_haveMicrophonePerm = haveMicrophonePermission();
    updateControlsState();
    closeIfAllPermissions();
}

void KTAPermissionsDialog::windowWillClose(NSWindow*)
{
    // A closed dialog has nothing left to show.
    stopPolling();
}

void KTAPermissionsDialog::stopPolling()
{
    if (m_updateTimer) {
        m_updateTimer->invalidate();
        m_updateTimer = nullptr;
    }
}

namespace {

// The dialog's layout, as the application ships it among its resources:
// four rows of label, hint, help link and request button, then the switch
// and the Ignore button.
template <class T> T* addView(NSWindow* window, const char* identifier, const NSRect& frame)
{
    auto view = std::make_shared<T>(frame);
    view->setIdentifier(identifier);
    T* raw = view.get();
    window->contentView()->addSubview(std::move(view));
    return raw;
}

std::shared_ptr<NSWindow> permissionsDialogWindow()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 640, 520));
    const char* const rows[] = { "m_screenRec", "m_accessibility", "m_microphone", "m_disk" };
    CGFloat top = 470;
    for (const char* row : rows) {
        std::string prefix = row;
        addView<NSTextField>(window.get(), (prefix + "Label").c_str(), NSMakeRect(20, top, 380, 20));
        addView<NSTextField>(window.get(), (prefix + "Hint").c_str(), NSMakeRect(20, top - 44, 380, 42));
        addView<KTAPermissionsDialogLinkField>(window.get(), (prefix + "LinkLabel").c_str(),
            NSMakeRect(20, top - 66, 380, 18));
        addView<NSButton>(window.get(), (prefix + "Button").c_str(), NSMakeRect(410, top - 30, 210, 32));
        top -= 104;
    }
    addView<NSButton>(window.get(), "m_dontShowAgainSwitch", NSMakeRect(20, 20, 240, 18));
    addView<NSButton>(window.get(), "m_ignoreButton", NSMakeRect(520, 13, 100, 32))->setKeyEquivalent("\x1b");
    return window;
}

[[maybe_unused]] const bool gPermissionsDialogNib
    = NSNib::registerNib(KTAPermissionsDialog::kNibName, permissionsDialogWindow);

}
