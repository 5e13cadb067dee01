#pragma once

#include "agent/MKTAgent.h"
#include "app/widgets/VeTableView.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSTextFieldDelegate.h"
#include "host/AppKit/NSWindowController.h"

#include <memory>
#include <string>

class KTAEditorRelay;
class NSPopUpButton;
class NSSegmentedControl;
class VMutableArray;

// The small sheet in which the user types a numeric IPv4 or IPv6 address
// for the direct connections' list. Window from the nib
// "IPAddressRequester". Main thread only.
class KTAIPAddressRequester : public NSWindowController, public NSTextFieldDelegate {
public:
    static constexpr const char* kNibName = "IPAddressRequester";
    static constexpr const char* kModule = "IPAddressReq";

    KTAIPAddressRequester();
    ~KTAIPAddressRequester() override;

    void validateField();
    void addAction(NSButton* sender);
    void cancelAction(NSButton* sender);
    std::string address() const;
    // Whether the text is a numeric IPv4 address or, failing that, a numeric
    // IPv6 address.
    static bool isNumericAddress(const std::string& text);

    void controlTextDidChange(NSTextField* field) override;
    bool doCommandBySelector(NSTextField* field, const std::string& selector) override;

protected:
    void windowDidLoad() override;

private:
    void localizeThis();

    NSTextField* m_label = nullptr;
    NSDelegatingTextField* m_addressField = nullptr;
    NSButton* m_addButton = nullptr;
    NSButton* m_cancelButton = nullptr;
};

// The sheet of direct connections on the local network: which protocols
// direct clients may use, the announcement for automatic discovery, the
// transports and port the service listens on, and a list of client
// addresses to deny or to allow alone. Values load once; state updates
// change only what is enabled. OK sends the whole settings. Window from the
// nib "DirectConnectionsEditor". Main thread only.
class KTADirectConnectionsEditor : public NSWindowController,
                                   public NSTableViewDataSource,
                                   public VeTableViewDelegate,
                                   public NSTextFieldDelegate {
public:
    static constexpr const char* kNibName = "DirectConnectionsEditor";
    static constexpr const char* kModule = "DirectSettings";
    static constexpr const char* kColumn = "address";
    // The address lists are typed one entry at a time; a list the service
    // handed back is shown up to this length.
    static constexpr int64_t kMaxAddresses = 4096;

    explicit KTADirectConnectionsEditor(const VSmartPtr<MKTAgent>& agent);
    ~KTADirectConnectionsEditor() override;

    void agentDidUpdateState(MKTAgent* agent);
    void updateProtocols();
    void updateTCPUDPSettings();
    void updateControls();
    void updateControlsState();
    void enableZIRAAction(NSButton* sender);
    void enableFTAction(NSButton* sender);
    void addressTableControlAction(NSSegmentedControl* sender);
    void addAddress();
    void removeAddress();
    void okAction(NSButton* sender);
    void cancelAction(NSButton* sender);
    void validatePortField();

    int numberOfRowsInTableView(NSTableView* tableView) override;
    std::string objectValueForTableColumn(NSTableView* tableView, const std::string& column, int row) override;
    void tableViewSelectionDidChange(NSTableView* tableView) override;
    void tableViewRemoveAction(VeTableView* tableView) override;
    void controlTextDidChange(NSTextField* field) override;

    KTAIPAddressRequester* requester() const { return m_requester.get(); }

protected:
    void windowDidLoad() override;

private:
    void awakeFromNib();
    void localizeThis();
    void validateOK();

    VSmartPtr<MKTAgent> m_agent;
    KTAEditorRelay* m_relay = nullptr;
    NSButton* m_okButton = nullptr;
    NSButton* m_cancelButton = nullptr;
    NSSwitchButton* m_ktpEnableSwitch = nullptr;
    NSSwitchButton* m_ftEnableSwitch = nullptr;
    NSSwitchButton* m_bonjourEnableSwitch = nullptr;
    NSTextField* m_listenForLabel = nullptr;
    NSPopUpButton* m_allowedConnectionTypeButton = nullptr;
    NSTextField* m_connectionsOnPortLabel = nullptr;
    NSDelegatingTextField* m_connectionPortField = nullptr;
    NSPopUpButton* m_addressTypeButton = nullptr;
    VeTableView* m_addressTableView = nullptr;
    NSSegmentedControl* m_addressTableControl = nullptr;
    VSmartPtr<VMutableArray> m_addressList;
    std::shared_ptr<KTAIPAddressRequester> m_requester;
};
