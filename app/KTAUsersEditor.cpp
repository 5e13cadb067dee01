/*
 * Shows the access list as a table in a sheet and edits it through the agent's settings. Both
 * windows are built in code and registered as nibs; their controllers find the views by identifier
 * and bind the actions when the window loads. The table keeps no rows of its own: the data source
 * reads the agent's settings on each call, so an edit is shown by storing the settings and
 * reloading. The relay brings agent state changes, which end an attached sheet and refresh the
 * controls. Both edits finish in a sheet handler, which fetches the settings anew because they may
 * have changed while the sheet was up.
 */
#include "app/KTAUsersEditor.h"

#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAEditorRelay.h"
#include "app/KTAEditorSupport.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSLegacyAlert.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSSegmentedControl.h"
#include "host/AppKit/VHostWorkspace.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

using namespace KTAEditorSupport;

namespace {

// The identifiers are the link to awakeFromNib, which looks the views up by these exact strings
// and binds nothing if one is not found. Titles are left out here, since localizeThis sets them.
std::shared_ptr<NSWindow> buildUsersEditor()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 460, 330), false);
    NSView* content = window->contentView();
    auto label = std::make_shared<NSTextField>(NSMakeRect(20, 270, 420, 40));
    label->setIdentifier("m_aclTableLabel");
    // The table scrolls inside the frame it is given, so that a list longer
    // than the frame still shows its last rows.
    auto scroll = std::make_shared<NSScrollView>(NSMakeRect(20, 90, 420, 170));
    scroll->setHasVerticalScroller(true);
    scroll->setAutohidesScrollers(true);
    auto table = std::make_shared<VeTableView>();
    table->setIdentifier("m_aclTableView");
    table->addTableColumn(KTAUsersEditor::kColumn);
    // One column, under the label that says whom it lists: it needs no
    // header.
    table->setHeaderView(false);
    scroll->setDocumentView(table);
    auto control = std::make_shared<NSSegmentedControl>(NSMakeRect(20, 62, 60, 24));
    control->setIdentifier("m_aclTableControl");
    // The order of the segments matters: aclTableControlAction takes segment 0 as add and the
    // other as remove, and segment 1 is the one switched with the selection.
    control->setSegmentCount(2);
    control->setImageForSegment("NSAddTemplate", 0);
    control->setImageForSegment("NSRemoveTemplate", 1);
    auto create = std::make_shared<NSButton>(NSMakeRect(14, 14, 150, 32));
    create->setIdentifier("m_createAccountButton");
    auto close = std::make_shared<NSButton>(NSMakeRect(358, 14, 82, 32));
    close->setIdentifier("m_closeButton");
    // Return presses Close while this window has the keyboard.
    close->setKeyEquivalent("\r");
    // The table is not in this list, because it is already inside the scroll view as its document
    // view.
    for (const std::shared_ptr<NSView>& view : std::initializer_list<std::shared_ptr<NSView>> {
             label, scroll, control, create, close })
        content->addSubview(view);
    return window;
}

// As with the editor's window, the identifiers must match those that
// KTAACLRequester::windowDidLoad asks for.
std::shared_ptr<NSWindow> buildACLRequester()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 400, 120), false);
    NSView* content = window->contentView();
    auto label = std::make_shared<NSTextField>(NSMakeRect(20, 84, 360, 20));
    label->setIdentifier("m_label");
    auto field = std::make_shared<NSDelegatingTextField>(NSMakeRect(20, 54, 360, 24));
    field->setIdentifier("m_emailField");
    field->setEditable(true);
    auto cancel = std::make_shared<NSButton>(NSMakeRect(206, 12, 82, 32));
    cancel->setIdentifier("m_cancelButton");
    auto add = std::make_shared<NSButton>(NSMakeRect(298, 12, 82, 32));
    add->setIdentifier("m_addButton");
    // Nothing to add until something is typed.
    add->setEnabled(false);
    content->addSubview(label);
    content->addSubview(field);
    content->addSubview(cancel);
    content->addSubview(add);
    return window;
}

// The two values are not read; initialising them is what registers the builders, at static
// initialisation and so before a controller asks for its window by nib name.
[[maybe_unused]] const bool gUsersEditorNib = NSNib::registerNib(KTAUsersEditor::kNibName, buildUsersEditor);
[[maybe_unused]] const bool gACLRequesterNib = NSNib::registerNib(KTAACLRequester::kNibName, buildACLRequester);

// A table row's fields.
struct Row {
    std::string uid;
    std::string name;
    bool isTeam = false;
};

// Copies the fields of one row out of the settings' table rows. A null list, an index outside 0 to
// count - 1 or an element that is no dictionary gives false and leaves the caller's row untouched.
bool rowAt(const VArray* rows, int64_t index, Row* row)
{
    if (!rows || index < 0 || index >= rows->count())
        return false;
    auto* entry = dynamic_cast<VDictionary*>(rows->objectAtIndex(index).get());
    if (!entry)
        return false;
    row->uid = utf8(entry->objectForKeyAsString(kKTAgentSettingUsersDictKeyUID).get());
    row->name = utf8(entry->objectForKeyAsString(kKTAgentSettingUsersDictKeyName).get());
    row->isTeam = entry->boolForKey(kKTAgentSettingUsersDictKeyIsTeam);
    return true;
}

// The index in the list of the entry a row shows (rows skip entries that are
// no text), or -1.
int64_t aclIndexOfRow(const VArray* acl, int row)
{
    // Counts only the text entries, so that it ends at the entry the table shows in that row. For
    // the list text, number, text and row 1: index 0 makes seen 0, index 1 is skipped, index 2
    // makes seen 1, and the result is 2. A null list or a negative row never enters the loop.
    int seen = -1;
    for (int64_t index = 0; acl && row >= 0 && index < acl->count(); ++index) {
        // The cast stands first on purpose: the count goes up only when the entry is text.
        if (vCast<VString>(acl->rawObjectAtIndex(index)) && ++seen == row)
            return index;
    }
    return -1;
}

}

// The requester.

KTAACLRequester::KTAACLRequester()
    : NSWindowController(kNibName)
{
}

// The field points to this object as its delegate and the button handlers capture it, so all are
// cut here in case the views live longer. The pointers are still null if the window was never
// loaded.
KTAACLRequester::~KTAACLRequester()
{
    if (m_emailField)
        m_emailField->setDelegate(nullptr);
    for (NSButton* button : { m_addButton, m_cancelButton }) {
        if (button)
            button->setAction(button->actionName(), nullptr);
    }
}

void KTAACLRequester::windowDidLoad()
{
    m_label = outlet<NSTextField>("m_label");
    m_emailField = outlet<NSDelegatingTextField>("m_emailField");
    m_addButton = outlet<NSButton>("m_addButton");
    m_cancelButton = outlet<NSButton>("m_cancelButton");
    // All four views or none: the other methods use them without a check once the actions are
    // bound.
    if (!m_label || !m_emailField || !m_addButton || !m_cancelButton)
        return;
    m_emailField->setDelegate(this);
    m_addButton->setAction("addAction:", [this](NSButton* sender) { addAction(sender); });
    m_cancelButton->setAction("cancelAction:", [this](NSButton* sender) { cancelAction(sender); });
    localizeThis();
}

void KTAACLRequester::localizeThis()
{
    m_label->setStringValue(loc("Enter your Kantoro account e-mail or Team ID:"));
    m_addButton->setTitle(loc("Add"));
    m_cancelButton->setTitle(loc("Cancel"));
}

// Only emptiness is tested, so any typed text turns Add on; whether it names an account or a team
// is not checked here.
void KTAACLRequester::validateField()
{
    if (m_addButton)
        m_addButton->setEnabled(!m_emailField->stringValue().empty());
}

void KTAACLRequester::addAction(NSButton*)
{
    logAction(kModule, this, "add.");
    // Switched off before the sheet ends, so that a second click or Return cannot end it again.
    m_addButton->setEnabled(false);
    // The code 1 tells the handler in aclAddUser to add the entry; it then reads the text through
    // email().
    endSheet(sharedWindow(), 1);
}

void KTAACLRequester::cancelAction(NSButton*)
{
    logAction(kModule, this, "cancel.");
    endSheet(sharedWindow(), 0);
}

std::string KTAACLRequester::email() const { return m_emailField ? m_emailField->stringValue() : std::string(); }

void KTAACLRequester::controlTextDidChange(NSTextField*) { validateField(); }

// Return in the field acts as Add. True means the command is handled; false leaves other commands
// to the field.
bool KTAACLRequester::doCommandBySelector(NSTextField*, const std::string& selector)
{
    if (selector != "insertNewline:")
        return false;
    // As the platform's click: nothing while Add is off.
    m_addButton->click();
    return true;
}

// The editor.

KTAUsersEditor::KTAUsersEditor(const VSmartPtr<MKTAgent>& agent)
    : NSWindowController(kNibName)
    , m_agent(agent)
{
    // The handler captures this object, so the destructor has to leave the relay.
    m_relay = KTAEditorRelay::join(m_agent.get(), [this] { agentDidUpdateState(m_agent.get()); });
}

// The relay is left first, so that no state change reaches an object that is being taken down. The
// sheet and the views follow while the members still exist.
KTAUsersEditor::~KTAUsersEditor()
{
    logMessage(kModule, this, 3, "dealloc.");
    KTAEditorRelay::leave(m_relay, m_agent.get());
    // Asking for the window would load it, so an editor that was never shown skips this. The
    // handlers of its sheets capture this object and must not outlast it.
    if (isWindowLoaded())
        endAttachedSheet(window());
    if (m_aclTableView) {
        m_aclTableView->setDataSource(nullptr);
        m_aclTableView->setDelegate(nullptr);
    }
    if (m_aclTableControl)
        m_aclTableControl->setAction(std::string(), nullptr);
    for (NSButton* button : { m_closeButton, m_createAccountButton }) {
        if (button)
            button->setAction(button->actionName(), nullptr);
    }
}

void KTAUsersEditor::windowDidLoad() { awakeFromNib(); }

void KTAUsersEditor::awakeFromNib()
{
    m_closeButton = outlet<NSButton>("m_closeButton");
    m_aclTableLabel = outlet<NSTextField>("m_aclTableLabel");
    m_aclTableView = outlet<VeTableView>("m_aclTableView");
    m_aclTableControl = outlet<NSSegmentedControl>("m_aclTableControl");
    m_createAccountButton = outlet<NSButton>("m_createAccountButton");
    // Without the full set of views nothing is bound and the table gets no data source.
    if (!m_closeButton || !m_aclTableLabel || !m_aclTableView || !m_aclTableControl || !m_createAccountButton)
        return;
    m_aclTableView->setDataSource(this);
    m_aclTableView->setDelegate(this);
    m_aclTableControl->setAction(
        "aclTableControlAction:", [this](NSSegmentedControl* sender) { aclTableControlAction(sender); });
    // Nothing is selected yet; tableViewSelectionDidChange turns the remove segment on.
    m_aclTableControl->setEnabledForSegment(false, 1);
    m_closeButton->setAction("closeAction:", [this](NSButton* sender) { closeAction(sender); });
    m_createAccountButton->setAction(
        "createAccountAction:", [this](NSButton* sender) { createAccountAction(sender); });
    localizeThis();
    updateControlsState();
}

void KTAUsersEditor::localizeThis()
{
    m_closeButton->setTitle(loc("Close"));
    m_aclTableLabel->setStringValue(loc("Add your Kantoro account to this list to see this Mac in Kantoro and Kantoro "
                                        "Hub and access it without an Access Code:"));
    m_createAccountButton->setTitle(loc("Create Account"));
}

void KTAUsersEditor::agentDidUpdateState(MKTAgent*) { updateControlsState(); }

// Empty without an agent or its settings, which keeps the Create Account button off.
std::string KTAUsersEditor::createAccountURL() const
{
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (!settings)
        return std::string();
    return utf8(settings->stringForKey(kKTAgentKey_create_account_url).get());
}

// Compares the scheme without regard to case and demands "://" right after it. "HTTPS" followed by
// "://" passes, with the colon at 5; "https:host" fails because the three characters from the
// colon are ":ho", and "file" or "mailto" fails on the scheme.
bool KTAUsersEditor::isOpenableAccountURL(const std::string& url)
{
    size_t colon = url.find(':');
    if (colon == std::string::npos)
        return false;
    std::string scheme = url.substr(0, colon);
    // The character is taken as unsigned because std::tolower is undefined for negative values,
    // which bytes above 127 would be where char is signed.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return (scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0;
}

void KTAUsersEditor::updateControlsState()
{
    // The relay is joined in the constructor, so an update can come before the window is loaded
    // and the table found.
    if (!m_aclTableView)
        return;
    bool connected = m_agent && m_agent->connectionState() == kKTAgentStateConnected;
    m_aclTableView->setEnabled(connected);
    m_aclTableControl->setEnabled(connected);
    // Each state update ends an open requester or removal question, even when the connection
    // itself stayed as it was.
    endAttachedSheet(window());
    m_aclTableView->reloadData();
    // Depends on the sign-up address alone, not on the connection.
    m_createAccountButton->setEnabled(!createAccountURL().empty());
}

int KTAUsersEditor::numberOfRowsInTableView(NSTableView*)
{
    // One row per text of the list: an entry of another type from the hub
    // shows no row, so that rows and entries stay in step.
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    VSmartPtr<VArray> rows = settings ? settings->usersTableRows() : nullptr;
    if (!rows)
        return 0;
    // The count has 64 bits and the table's row number is an int, so the count is capped instead
    // of wrapping to a negative number.
    return int(std::min<int64_t>(rows->count(), INT32_MAX));
}

// The column is ignored, as the table has just one. A row that no longer exists in the settings
// shows as empty text.
std::string KTAUsersEditor::objectValueForTableColumn(NSTableView*, const std::string&, int row)
{
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    Row entry;
    if (!settings || !rowAt(settings->usersTableRows().get(), row, &entry))
        return std::string();
    if (!entry.isTeam)
        return entry.name;
    std::string format = loc("Team \"%N\"");
    // Only the first marker is replaced, and a translation without it is shown as it is. A team
    // named Ops gives: Team "Ops".
    size_t at = format.find("%N");
    if (at != std::string::npos)
        format.replace(at, 2, entry.name);
    return format;
}

// Remove is on only while a row is selected; no selection is reported as a negative row.
void KTAUsersEditor::tableViewSelectionDidChange(NSTableView*)
{
    m_aclTableControl->setEnabledForSegment(m_aclTableView->selectedRow() >= 0, 1);
}

void KTAUsersEditor::aclTableControlAction(NSSegmentedControl* sender)
{
    logAction(kModule, this, "acl table control.");
    if (sender->selectedSegment() == 0) {
        logMessage(kModule, this, 3, "add.");
        aclAddUser();
    } else {
        logMessage(kModule, this, 3, "remove.");
        aclRemoveUser();
    }
}

// The table's own remove command takes the same path as the minus segment; aclRemoveUser checks
// the selection itself.
void KTAUsersEditor::tableViewRemoveAction(VeTableView*)
{
    logAction(kModule, this, "acl table: remove.");
    aclRemoveUser();
}

// Opens the requester as a sheet and returns at once; the entry is added later, in the handler,
// and only for the return code 1.
void KTAUsersEditor::aclAddUser()
{
    m_requester = std::make_shared<KTAACLRequester>();
    std::shared_ptr<KTAACLRequester> requester = m_requester;
    window()->beginSheet(requester->sharedWindow(), [this, requester](int returnCode) {
        // The handler holds the requester; the editor lets go of it.
        if (m_requester == requester)
            m_requester.reset();
        if (returnCode != 1) {
            logMessage(kModule, this, 3, "canceled.");
            return;
        }
        logMessage(kModule, this, 3, "adding user.");
        VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
        if (!settings)
            return;
        // The entries are copied to a new array, which replaces the whole list. Without an old
        // list the new one holds just the added entry.
        VSmartPtr<VMutableArray> acl = VMutableArray::array();
        if (VSmartPtr<VArray> old = settings->acl())
            acl->addObjectsFromArray(old.get());
        // The text goes in as typed, with no trimming and no test for an entry that is already
        // there.
        acl->addObject(string(requester->email()));
        settings->setACL(acl);
        // setACL changes only the settings object; this call hands it to the agent.
        m_agent->setSettings(settings);
        m_aclTableView->reloadData();
    });
}

// Asks first, with the selected row's name in the question, and edits the list only in the
// handler. Without a selection, settings or a readable row no question appears.
void KTAUsersEditor::aclRemoveUser()
{
    int selected = m_aclTableView->selectedRow();
    if (selected < 0)
        return;
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    Row row;
    if (!settings || !rowAt(settings->usersTableRows().get(), selected, &row))
        return;
    std::shared_ptr<NSLegacyAlert> alert = NSLegacyAlert::alertWithMessageText(
        loc(row.isTeam ? "Remove team from access list" : "Remove user from access list"), loc("Remove"),
        loc("Cancel"), std::string(), fillObject(loc("Remove %@ from access list?"), row.name));
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    alert->beginSheetModalForWindow(window(), [this](int returnCode) {
        if (returnCode != NSLegacyAlert::kDefaultReturn) {
            logMessage(kModule, this, 3, "canceled.");
            return;
        }
        logMessage(kModule, this, 3, "removing user.");
        // Fetched again, not captured from above, so that the edit starts from the list as it is
        // after the answer.
        VSmartPtr<KTAgentSettings> fresh = m_agent ? m_agent->settings() : nullptr;
        VSmartPtr<VArray> acl = fresh ? fresh->acl() : nullptr;
        if (acl) {
            VSmartPtr<VMutableArray> edited = VMutableArray::array();
            edited->addObjectsFromArray(acl.get());
            // Rows leave out entries that are not text, so the row number has to be turned into a
            // list index before removal; -1 changes nothing.
            int64_t index = aclIndexOfRow(acl.get(), m_aclTableView->selectedRow());
            if (index >= 0) {
                edited->removeObjectAtIndex(index);
                fresh->setACL(edited);
                m_agent->setSettings(fresh);
            }
        }
        m_aclTableView->reloadData();
    });
}

// Reads the address again, since the settings may have changed after the button was enabled.
void KTAUsersEditor::createAccountAction(NSButton*)
{
    logAction(kModule, this, "create account.");
    std::string url = createAccountURL();
    if (url.empty())
        return;
    // The address comes from the hub: only web pages open.
    if (!isOpenableAccountURL(url)) {
        logMessage(kModule, this, 2, "not a web address; not opened.");
        return;
    }
    (void)VHostWorkspace::openURL(url);
}

// There is nothing to save here: each edit was handed to the agent when it was made.
void KTAUsersEditor::closeAction(NSButton*)
{
    logAction(kModule, this, "close.");
    endSheet(sharedWindow(), 1);
}
