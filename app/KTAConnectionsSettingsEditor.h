#pragma once

#include "agent/MKTAgent.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSFont.h"
#include "host/AppKit/NSTextFieldDelegate.h"
#include "host/AppKit/NSWindowController.h"

#include <string>

class KTAEditorRelay;
class KTAURLTextField;
class NSImageView;

// The sheet of the remote-desktop services this Mac offers viewers: the
// product's own protocol (remote control and file transfer), the
// announcement on the local network and the system's screen sharing, whose
// service it can also switch on with an administrator's rights. Each switch
// sends the settings at once; Close only ends the sheet. Window from the nib
// "ConnectionsSettingsEditor". Main thread only.
class KTAConnectionsSettingsEditor : public NSWindowController {
public:
    static constexpr const char* kNibName = "ConnectionsSettingsEditor";
    static constexpr const char* kModule = "ConnSettings";
    static constexpr const char* kWhatIsZIRAPage = "https://www.kantoro.invalid/help/what-is-zira/";
    static constexpr int32_t kScreenSharingPort = 5900;

    // The link's attributes as the field shows them.
    struct LinkAttributes {
        std::string link;
        NSColor foregroundColor = NSColor::clearColor();
        int underlineStyle = 0;
        NSFont font;
        bool allowsEditingTextAttributes = false;
        bool selectable = false;
    };
    static constexpr int kUnderlineStyleSingle = 1;

    explicit KTAConnectionsSettingsEditor(const VSmartPtr<MKTAgent>& agent);
    ~KTAConnectionsSettingsEditor() override;

    void agentDidUpdateState(MKTAgent* agent);
    void updateControls();
    void updateControlsState();
    void enableZIRAAction(NSButton* sender);
    void enableFTAction(NSButton* sender);
    void enableBonjourAction(NSButton* sender);
    void enableSSAction(NSButton* sender);
    void enableSSServiceAction(NSButton* sender);
    void closeAction(NSButton* sender);

    const LinkAttributes& whatIsLinkAttributes() const { return m_linkAttributes; }
    // Percent-escapes what a URL may not carry, as UTF-8 bytes.
    static std::string percentEscaped(const std::string& text);

protected:
    void windowDidLoad() override;

private:
    void awakeFromNib();
    void localizeThis();
    void sendProtocolChange(NSButton* protocolSwitch, const VSmartPtr<VString>& key, const char* format);

    VSmartPtr<MKTAgent> m_agent;
    KTAEditorRelay* m_relay = nullptr;
    NSButton* m_closeButton = nullptr;
    KTAURLTextField* m_whatIsTextField = nullptr;
    NSSwitchButton* m_ktpEnableSwitch = nullptr;
    NSSwitchButton* m_ftEnableSwitch = nullptr;
    NSSwitchButton* m_bonjourEnableSwitch = nullptr;
    NSSwitchButton* m_ssEnableSwitch = nullptr;
    NSImageView* m_ssStatusIcon = nullptr;
    NSTextField* m_ssStatusLabel = nullptr;
    NSButton* m_ssEnablerButton = nullptr;
    LinkAttributes m_linkAttributes;
};
