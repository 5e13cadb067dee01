#pragma once

#include "agent/MKTAgent.h"
#include "app/widgets/VeTableView.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSTextFieldDelegate.h"
#include "host/AppKit/NSWindowController.h"

#include <memory>
#include <string>

class KTAEditorRelay;
class NSSegmentedControl;

// The small sheet in which the user types an account e-mail or a team ID to
// trust. Window from the nib "ACLRequester". Main thread only.
class KTAACLRequester : public NSWindowController, public NSTextFieldDelegate {
public:
    static constexpr const char* kNibName = "ACLRequester";
    static constexpr const char* kModule = "ACLRequester";

    KTAACLRequester();
    ~KTAACLRequester() override;

    void validateField();
    void addAction(NSButton* sender);
    void cancelAction(NSButton* sender);
    // The field's text as typed.
    std::string email() const;

    void controlTextDidChange(NSTextField* field) override;
    bool doCommandBySelector(NSTextField* field, const std::string& selector) override;

protected:
    void windowDidLoad() override;

private:
    void localizeThis();

    NSTextField* m_label = nullptr;
    NSDelegatingTextField* m_emailField = nullptr;
    NSButton* m_addButton = nullptr;
    NSButton* m_cancelButton = nullptr;
};

// The sheet of the trusted list: the hub accounts and teams whose members
// reach this Mac without an access code. It adds an entry through the
// requester, removes one after a confirmation, and opens the hub's sign-up
// page. Every change sends the whole settings. Window from the nib
// "UsersEditor". Main thread only.
class KTAUsersEditor : public NSWindowController, public NSTableViewDataSource, public VeTableViewDelegate {
public:
    static constexpr const char* kNibName = "UsersEditor";
    static constexpr const char* kModule = "Users";
    static constexpr const char* kColumn = "user";

    explicit KTAUsersEditor(const VSmartPtr<MKTAgent>& agent);
    ~KTAUsersEditor() override;

    void agentDidUpdateState(MKTAgent* agent);
    void updateControlsState();
    void aclTableControlAction(NSSegmentedControl* sender);
    void aclAddUser();
    void aclRemoveUser();
    void createAccountAction(NSButton* sender);
    void closeAction(NSButton* sender);

    // NSTableViewDataSource, VeTableViewDelegate.
    int numberOfRowsInTableView(NSTableView* tableView) override;
    std::string objectValueForTableColumn(NSTableView* tableView, const std::string& column, int row) override;
    void tableViewSelectionDidChange(NSTableView* tableView) override;
    void tableViewRemoveAction(VeTableView* tableView) override;

    // The requester while its sheet is up, for tests.
    KTAACLRequester* requester() const { return m_requester.get(); }

    // Whether the sign-up address may be opened: http and https only.
    static bool isOpenableAccountURL(const std::string& url);

protected:
    void windowDidLoad() override;

private:
    void awakeFromNib();
    void localizeThis();
    std::string createAccountURL() const;

    VSmartPtr<MKTAgent> m_agent;
    KTAEditorRelay* m_relay = nullptr;
    NSButton* m_closeButton = nullptr;
    NSTextField* m_aclTableLabel = nullptr;
    VeTableView* m_aclTableView = nullptr;
    NSSegmentedControl* m_aclTableControl = nullptr;
    NSButton* m_createAccountButton = nullptr;
    std::shared_ptr<KTAACLRequester> m_requester;
};
