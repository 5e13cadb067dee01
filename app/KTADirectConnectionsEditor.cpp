/*
 * Edits the settings for direct connections: protocols, transport, port and one list of addresses
 * to allow or deny. Loading the window copies the settings into the controls and m_addressList;
 * edits stay there until okAction writes them back in one go, and Cancel drops them. Agent updates
 * therefore refresh only what is enabled, not the values. A second controller, shown as a sheet on
 * the editor, asks for one address and reports through the sheet's return code, 1 for add. Every
 * change that bears on OK ends in validateOK.
 */
#include "app/KTADirectConnectionsEditor.h"

#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAEditorRelay.h"
#include "app/KTAEditorSupport.h"
#include "app/widgets/KTAPortFieldFormatter.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketAddress.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSPopUpButton.h"
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSSegmentedControl.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace KTAEditorSupport;

namespace {

// These are item positions in the address type popup, so they must follow the order of the titles
// added in localizeThis.
constexpr int kAddressTypeDeny = 0;
constexpr int kAddressTypeAllow = 1;

// The name given here is the one windowDidLoad or awakeFromNib later passes to outlet; the two
// must match or the wiring is skipped.
template <class T> std::shared_ptr<T> add(NSView* content, const char* name, const NSRect& frame)
{
    auto view = std::make_shared<T>(frame);
    view->setIdentifier(name);
    content->addSubview(view);
    return view;
}

std::shared_ptr<NSWindow> buildDirectConnectionsEditor()
{
    // Rows are placed from the top down with y growing upwards, from 380 for the first switch to
    // 14 for the buttons.
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 480, 420), false);
    NSView* content = window->contentView();
    add<NSSwitchButton>(content, "m_ktpEnableSwitch", NSMakeRect(20, 380, 440, 18));
    add<NSSwitchButton>(content, "m_ftEnableSwitch", NSMakeRect(20, 356, 440, 18));
    add<NSSwitchButton>(content, "m_bonjourEnableSwitch", NSMakeRect(20, 332, 440, 18));
    add<NSTextField>(content, "m_listenForLabel", NSMakeRect(20, 300, 70, 18));
    add<NSPopUpButton>(content, "m_allowedConnectionTypeButton", NSMakeRect(92, 296, 110, 24));
    add<NSTextField>(content, "m_connectionsOnPortLabel", NSMakeRect(206, 300, 150, 18));
    add<NSDelegatingTextField>(content, "m_connectionPortField", NSMakeRect(360, 298, 100, 22))->setEditable(true);
    add<NSPopUpButton>(content, "m_addressTypeButton", NSMakeRect(20, 262, 440, 24));
    // The table scrolls inside the frame it is given, so that a list longer
    // than the frame still shows its last rows.
    auto scroll = std::make_shared<NSScrollView>(NSMakeRect(20, 90, 440, 166));
    scroll->setHasVerticalScroller(true);
    scroll->setAutohidesScrollers(true);
    // The table is named by hand instead of through add, which would place it directly in the
    // content view rather than in the scroll view.
    auto table = std::make_shared<VeTableView>();
    table->setIdentifier("m_addressTableView");
    table->addTableColumn(KTADirectConnectionsEditor::kColumn);
    // One column, under the popup that says which addresses it lists: it
    // needs no header.
    table->setHeaderView(false);
    scroll->setDocumentView(table);
    content->addSubview(scroll);
    // Segment 0 adds and segment 1 removes; addressTableControlAction and the calls that enable
    // segment 1 depend on this order.
    auto control = add<NSSegmentedControl>(content, "m_addressTableControl", NSMakeRect(20, 62, 60, 24));
    control->setSegmentCount(2);
    control->setImageForSegment("NSAddTemplate", 0);
    control->setImageForSegment("NSRemoveTemplate", 1);
    // Escape triggers Cancel and Return triggers OK.
    add<NSButton>(content, "m_cancelButton", NSMakeRect(288, 14, 82, 32))->setKeyEquivalent("\x1b");
    add<NSButton>(content, "m_okButton", NSMakeRect(378, 14, 82, 32))->setKeyEquivalent("\r");
    return window;
}

std::shared_ptr<NSWindow> buildIPAddressRequester()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 400, 120), false);
    NSView* content = window->contentView();
    add<NSTextField>(content, "m_label", NSMakeRect(20, 84, 360, 20));
    add<NSDelegatingTextField>(content, "m_addressField", NSMakeRect(20, 54, 360, 24))->setEditable(true);
    add<NSButton>(content, "m_cancelButton", NSMakeRect(206, 12, 82, 32));
    // Add starts disabled because the field starts empty; validateField turns it on when the text
    // becomes an address.
    add<NSButton>(content, "m_addButton", NSMakeRect(298, 12, 82, 32))->setEnabled(false);
    return window;
}

// Initializing these constants registers both windows by name, before a controller can ask for
// them.
[[maybe_unused]] const bool gDirectConnectionsEditorNib
    = NSNib::registerNib(KTADirectConnectionsEditor::kNibName, buildDirectConnectionsEditor);
[[maybe_unused]] const bool gIPAddressRequesterNib
    = NSNib::registerNib(KTAIPAddressRequester::kNibName, buildIPAddressRequester);

bool isOn(const NSButton* button) { return button->state() == NSButton::kOnState; }

void setBool(KTAgentSettings* settings, bool on, const VSmartPtr<VString>& key)
{
    settings->setValueForKey(VNumber::numberWithBool(on), key);
}

// Clears the handlers, which capture their controller, but keeps each action's name. Null entries
// are skipped, so a destructor may call this for a window that was never loaded.
void dropActions(std::initializer_list<NSButton*> buttons)
{
    for (NSButton* button : buttons) {
        if (button)
            button->setAction(button->actionName(), nullptr);
    }
}

}

// The requester.

KTAIPAddressRequester::KTAIPAddressRequester()
    : NSWindowController(kNibName)
{
}

// The field holds the requester as its delegate and the buttons capture it, so all three are
// detached before it goes.
KTAIPAddressRequester::~KTAIPAddressRequester()
{
    if (m_addressField)
        m_addressField->setDelegate(nullptr);
    dropActions({ m_addButton, m_cancelButton });
}

// Everything is wired only if all four outlets were found. The state of Add is left as built until
// the first text change.
void KTAIPAddressRequester::windowDidLoad()
{
    m_label = outlet<NSTextField>("m_label");
    m_addressField = outlet<NSDelegatingTextField>("m_addressField");
    m_addButton = outlet<NSButton>("m_addButton");
    m_cancelButton = outlet<NSButton>("m_cancelButton");
    if (!m_label || !m_addressField || !m_addButton || !m_cancelButton)
        return;
    m_addressField->setDelegate(this);
    m_addButton->setAction("addAction:", [this](NSButton* sender) { addAction(sender); });
    m_cancelButton->setAction("cancelAction:", [this](NSButton* sender) { cancelAction(sender); });
    localizeThis();
}

void KTAIPAddressRequester::localizeThis()
{
    m_label->setStringValue(loc("Enter new IPv4 or IPv6 address:"));
    m_addButton->setTitle(loc("Add"));
    m_cancelButton->setTitle(loc("Cancel"));
}

// The text counts as an address if VSocketAddress can be created from it. Empty text is refused
// before that is tried.
bool KTAIPAddressRequester::isNumericAddress(const std::string& text)
{
    return !text.empty() && VSocketAddress::createWithString(string(text));
}

void KTAIPAddressRequester::validateField()
{
    if (m_addButton)
        m_addButton->setEnabled(isNumericAddress(m_addressField->stringValue()));
}

// Add is disabled before the sheet ends, so a second click or Return during the closing can't end
// it again. The return code 1 is what addAddress takes as consent; cancelAction passes 0.
void KTAIPAddressRequester::addAction(NSButton*)
{
    logAction(kModule, this, "add.");
    m_addButton->setEnabled(false);
    endSheet(sharedWindow(), 1);
}

void KTAIPAddressRequester::cancelAction(NSButton*)
{
    logAction(kModule, this, "cancel.");
    endSheet(sharedWindow(), 0);
}

// Read by the editor after the sheet has ended, so the requester must still be alive then; the
// completion in addAddress sees to that. Gives empty text if the window never loaded.
std::string KTAIPAddressRequester::address() const
{
    return m_addressField ? m_addressField->stringValue() : std::string();
}

void KTAIPAddressRequester::controlTextDidChange(NSTextField*) { validateField(); }

// Return in the field acts as a click on Add. Returning true marks the command as handled; other
// commands get false and keep the field's own behaviour.
bool KTAIPAddressRequester::doCommandBySelector(NSTextField*, const std::string& selector)
{
    if (selector != "insertNewline:")
        return false;
    // The click goes nowhere while Add is off.
    m_addButton->click();
    return true;
}

// The editor.

KTADirectConnectionsEditor::KTADirectConnectionsEditor(const VSmartPtr<MKTAgent>& agent)
    : NSWindowController(kNibName)
    , m_agent(agent)
    , m_addressList(VMutableArray::array())
{
    // The callback captures this and may run before the nib is loaded, which updateControlsState
    // allows for. The destructor has to leave the relay.
    m_relay = KTAEditorRelay::join(m_agent.get(), [this] { agentDidUpdateState(m_agent.get()); });
}

// Cuts the ties that lead back to this object: the relay, an open requester, the table's data
// source and delegate, the port field and the controls.
KTADirectConnectionsEditor::~KTADirectConnectionsEditor()
{
    logMessage(kModule, this, 3, "dealloc.");
    KTAEditorRelay::leave(m_relay, m_agent.get());
    // The requester's completion captures this, so an open sheet is ended while the members it
    // uses still exist. The test avoids calling window() for a nib that was never loaded.
    if (isWindowLoaded())
        endAttachedSheet(window());
    if (m_addressTableView) {
        m_addressTableView->setDataSource(nullptr);
        m_addressTableView->setDelegate(nullptr);
    }
    if (m_connectionPortField)
        m_connectionPortField->setDelegate(nullptr);
    if (m_addressTableControl)
        m_addressTableControl->setAction(std::string(), nullptr);
    dropActions({ m_okButton, m_cancelButton, m_ktpEnableSwitch, m_ftEnableSwitch });
}

void KTADirectConnectionsEditor::windowDidLoad() { awakeFromNib(); }

// Fetches the outlets, then wires and fills them. localizeThis must come before updateControls,
// because it gives the two popups the items that updateControls selects by index.
void KTADirectConnectionsEditor::awakeFromNib()
{
    m_okButton = outlet<NSButton>("m_okButton");
    m_cancelButton = outlet<NSButton>("m_cancelButton");
    m_ktpEnableSwitch = outlet<NSSwitchButton>("m_ktpEnableSwitch");
    m_ftEnableSwitch = outlet<NSSwitchButton>("m_ftEnableSwitch");
    m_bonjourEnableSwitch = outlet<NSSwitchButton>("m_bonjourEnableSwitch");
    m_listenForLabel = outlet<NSTextField>("m_listenForLabel");
    m_allowedConnectionTypeButton = outlet<NSPopUpButton>("m_allowedConnectionTypeButton");
    m_connectionsOnPortLabel = outlet<NSTextField>("m_connectionsOnPortLabel");
    m_connectionPortField = outlet<NSDelegatingTextField>("m_connectionPortField");
    m_addressTypeButton = outlet<NSPopUpButton>("m_addressTypeButton");
    m_addressTableView = outlet<VeTableView>("m_addressTableView");
    m_addressTableControl = outlet<NSSegmentedControl>("m_addressTableControl");
    if (!m_okButton || !m_cancelButton || !m_ktpEnableSwitch || !m_ftEnableSwitch || !m_bonjourEnableSwitch
        || !m_listenForLabel || !m_allowedConnectionTypeButton || !m_connectionsOnPortLabel || !m_connectionPortField
        || !m_addressTypeButton || !m_addressTableView || !m_addressTableControl)
        return;
    m_okButton->setAction("okAction:", [this](NSButton* sender) { okAction(sender); });
    m_cancelButton->setAction("cancelAction:", [this](NSButton* sender) { cancelAction(sender); });
    m_ktpEnableSwitch->setAction("enableZIRAAction:", [this](NSButton* sender) { enableZIRAAction(sender); });
    m_ftEnableSwitch->setAction("enableFTAction:", [this](NSButton* sender) { enableFTAction(sender); });
    // The address type decides what OK may store.
    m_addressTypeButton->setAction("addressTypeAction:", [this](NSPopUpButton*) { validateOK(); });
    m_addressTableControl->setAction(
        "addressTableControlAction:", [this](NSSegmentedControl* sender) { addressTableControlAction(sender); });
    // No row is selected yet, so there is nothing to remove; tableViewSelectionDidChange takes
    // over from here.
    m_addressTableControl->setEnabledForSegment(false, 1);
    m_addressTableView->setDataSource(this);
    m_addressTableView->setDelegate(this);
    m_connectionPortField->setDelegate(this);
    m_connectionPortField->setFormatter(std::make_shared<KTAPortFieldFormatter>());
    localizeThis();
    updateControls();
}

void KTADirectConnectionsEditor::localizeThis()
{
    m_okButton->setTitle(loc("OK"));
    m_cancelButton->setTitle(loc("Cancel"));
    m_ktpEnableSwitch->setTitle(loc("Allow ZIRA"));
    m_ftEnableSwitch->setTitle(loc("Allow File Transfer"));
    m_bonjourEnableSwitch->setTitle(loc("Enable Automatic Discovery"));
    m_listenForLabel->setStringValue(loc("Listen for"));
    m_connectionsOnPortLabel->setStringValue(loc("connections on port:"));
    m_connectionPortField->setPlaceholderString(loc("required"));
    // Clearing first keeps a repeated call from doubling the items. The order TCP+UDP, TCP, UDP is
    // the one updateTCPUDPSettings and okAction count on.
    m_allowedConnectionTypeButton->removeAllItems();
    m_allowedConnectionTypeButton->addItemsWithTitles({ loc("TCP+UDP"), loc("TCP"), loc("UDP") });
    m_addressTypeButton->removeAllItems();
    m_addressTypeButton->addItemsWithTitles(
        { loc("Do not allow connections from these IPs:"), loc("Only allow connections from these IPs:") });
}

// Calls updateControlsState and not updateControls: reading the settings again would overwrite
// what the user has changed but not yet confirmed.
void KTADirectConnectionsEditor::agentDidUpdateState(MKTAgent*) { updateControlsState(); }

void KTADirectConnectionsEditor::updateProtocols()
{
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (!settings)
        return;
    m_ktpEnableSwitch->setState(settings->boolForKey(kKTAgentKey_allow_direct_zira_rc));
    m_ftEnableSwitch->setState(settings->boolForKey(kKTAgentKey_allow_direct_zira_ft));
    m_bonjourEnableSwitch->setState(settings->boolForKey(kKTAgentKey_direct_publish_bonjour));
}

// Turns two flags into one popup index: TCP alone gives 1, UDP alone gives 2, and both or neither
// give 0. okAction does the reverse.
void KTADirectConnectionsEditor::updateTCPUDPSettings()
{
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (!settings)
        return;
    bool tcp = settings->boolForKey(kKTAgentKey_allow_direct_tcp);
    bool udp = settings->boolForKey(kKTAgentKey_allow_direct_udp);
    int index = 0;
    if (tcp && !udp)
        index = 1;
    else if (!tcp && udp)
        index = 2;
    m_allowedConnectionTypeButton->selectItemAtIndex(index);
    int32_t port = settings->intForKey(kKTAgentKey_direct_port);
    // A negative port is shown as 0.
    m_connectionPortField->setStringValue(std::to_string(port < 0 ? 0 : port));
}

// Fills the whole sheet from the settings. It appends to m_addressList without emptying it, so it
// is meant to run once, from awakeFromNib; a second run would add the entries again.
void KTADirectConnectionsEditor::updateControls()
{
    updateProtocols();
    updateTCPUDPSettings();
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    VSmartPtr<VArray> allow = settings ? settings->arrayForKey(kKTAgentKey_direct_whitelist_addrs) : nullptr;
    VSmartPtr<VArray> list = allow;
    // The mere presence of an allow list selects that type, even if the list is empty. The deny
    // list is read only when there is no allow list.
    if (allow) {
        m_addressTypeButton->selectItemAtIndex(kAddressTypeAllow);
    } else {
        m_addressTypeButton->selectItemAtIndex(kAddressTypeDeny);
        list = settings ? settings->arrayForKey(kKTAgentKey_direct_blacklist_addrs) : nullptr;
    }
    // Only texts are addresses; the service's list is bounded here as well.
    for (int64_t index = 0; list && index < list->count() && m_addressList->count() < kMaxAddresses; ++index) {
        // Entries that aren't texts are skipped and don't use up a place, since the limit is
        // checked against m_addressList and not against the index.
        if (VSmartPtr<VString> entry = dynamic_cast<VString*>(list->objectAtIndex(index).get()))
            m_addressList->addObject(entry);
    }
    m_addressTableView->reloadData();
    // Comes after the list is filled, because it ends in validateOK, which looks at the number of
    // entries.
    updateControlsState();
}

// Runs at load, on each agent update and on each click of a protocol switch. The test at the top
// covers updates that come before the outlets are set.
void KTADirectConnectionsEditor::updateControlsState()
{
    if (!m_okButton)
        return;
    // Editing needs the service but not a connection: every state other than
    // kKTAgentStateNoService will do.
    bool allowed = m_agent && m_agent->connectionState() != kKTAgentStateNoService;
    bool protocols = isOn(m_ktpEnableSwitch) || isOn(m_ftEnableSwitch);
    // With both protocols off, discovery is switched off as well, not just disabled. Turning a
    // protocol on again enables the switch but leaves it off, so the user has to set it anew.
    if (!protocols)
        m_bonjourEnableSwitch->setState(NSButton::kOffState);
    m_ktpEnableSwitch->setEnabled(allowed);
    m_ftEnableSwitch->setEnabled(allowed);
    m_allowedConnectionTypeButton->setEnabled(allowed);
    m_connectionPortField->setEnabled(allowed);
    bool addresses = allowed && protocols;
    m_bonjourEnableSwitch->setEnabled(addresses);
    m_addressTypeButton->setEnabled(addresses);
    m_addressTableView->setEnabled(addresses);
    m_addressTableControl->setEnabled(addresses);
    // An open address requester is ended here, since the list it would add to may just have been
    // disabled.
    endAttachedSheet(window());
    validateOK();
}

// Stores nothing; the protocol switches take effect only through okAction. The call just adjusts
// the controls that depend on them.
void KTADirectConnectionsEditor::enableZIRAAction(NSButton*) { updateControlsState(); }

void KTADirectConnectionsEditor::enableFTAction(NSButton*) { updateControlsState(); }

int KTADirectConnectionsEditor::numberOfRowsInTableView(NSTableView*) { return int(m_addressList->count()); }

std::string KTADirectConnectionsEditor::objectValueForTableColumn(NSTableView*, const std::string&, int row)
{
    if (row < 0 || row >= m_addressList->count())
        return std::string();
    // The cast finds a text because the list holds nothing else: updateControls filters its
    // entries and addAddress adds only VString objects.
    return utf8(dynamic_cast<VString*>(m_addressList->objectAtIndex(row).get()));
}

void KTADirectConnectionsEditor::tableViewSelectionDidChange(NSTableView*)
{
    // A selected row is 0 or higher, and without a selection the remove segment is turned off.
    m_addressTableControl->setEnabledForSegment(m_addressTableView->selectedRow() >= 0, 1);
}

void KTADirectConnectionsEditor::addressTableControlAction(NSSegmentedControl* sender)
{
    logAction(kModule, this, "address table control.");
    if (sender->selectedSegment() == 0) {
        logMessage(kModule, this, 3, "add.");
        addAddress();
    } else {
        logMessage(kModule, this, 3, "remove.");
        removeAddress();
    }
}

// Reached from the table itself and not through the segmented control, so the disabled remove
// segment doesn't guard this path. removeAddress checks the row on its own.
void KTADirectConnectionsEditor::tableViewRemoveAction(VeTableView*)
{
    logAction(kModule, this, "address table: remove.");
    removeAddress();
}

// Shows the requester as a sheet and takes its text over once it has ended. The requester is held
// by m_requester and by the completion's own copy, so address() can still be read after
// m_requester is reset.
void KTADirectConnectionsEditor::addAddress()
{
    m_requester = std::make_shared<KTAIPAddressRequester>();
    std::shared_ptr<KTAIPAddressRequester> requester = m_requester;
    window()->beginSheet(requester->sharedWindow(), [this, requester](int returnCode) {
        // Resets the member only if it still holds this requester, so a late completion can't drop
        // a newer one.
        if (m_requester == requester)
            m_requester.reset();
        if (returnCode != 1) {
            logMessage(kModule, this, 3, "canceled.");
            return;
        }
        logMessage(kModule, this, 3, "adding address.");
        VSmartPtr<VString> address = string(requester->address());
        // An address already in the list, or one that would exceed kMaxAddresses, is dropped
        // without a message.
        if (address && !m_addressList->containsObject(address.get()) && m_addressList->count() < kMaxAddresses)
            m_addressList->addObject(address);
        m_addressTableView->reloadData();
        validateOK();
    });
}

void KTADirectConnectionsEditor::removeAddress()
{
    int row = m_addressTableView->selectedRow();
    // Without a selection the row is negative and nothing happens.
    if (row < 0 || row >= m_addressList->count())
        return;
    m_addressList->removeObjectAtIndex(row);
    m_addressTableView->reloadData();
    // Removing the last entry of an allow list must turn OK off.
    validateOK();
}

void KTADirectConnectionsEditor::validatePortField() { validateOK(); }

// Called whenever the port text, the address type or the list changes. OK needs a non-empty port
// field and, for the allow type, at least one entry. With the port filled in and no entries, Allow
// disables OK and Deny enables it.
void KTADirectConnectionsEditor::validateOK()
{
    if (!m_okButton)
        return;
    // An allow list without entries would store no list and let everyone
    // in: OK waits for an entry while that type is chosen.
    bool emptyAllowList
        = m_addressTypeButton->indexOfSelectedItem() == kAddressTypeAllow && m_addressList->count() == 0;
    m_okButton->setEnabled(!m_connectionPortField->stringValue().empty() && !emptyAllowList);
}

void KTADirectConnectionsEditor::controlTextDidChange(NSTextField*) { validatePortField(); }

// Writes all controls into the settings, hands them to the agent once and then ends the sheet with
// 1. Without settings nothing is written and the sheet stays open.
void KTADirectConnectionsEditor::okAction(NSButton*)
{
    logAction(kModule, this, "ok.");
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (!settings)
        return;
    setBool(settings.get(), isOn(m_ktpEnableSwitch), kKTAgentKey_allow_direct_zira_rc);
    setBool(settings.get(), isOn(m_ftEnableSwitch), kKTAgentKey_allow_direct_zira_ft);
    setBool(settings.get(), isOn(m_bonjourEnableSwitch), kKTAgentKey_direct_publish_bonjour);
    // Both transports start as on and each special case switches one off, so index 0 and an
    // unexpected index both store TCP and UDP.
    bool tcp = true;
    bool udp = true;
    switch (int index = m_allowedConnectionTypeButton->indexOfSelectedItem()) {
    case 0:
        break;
    case 1:
        udp = false;
        break;
    case 2:
        tcp = false;
        break;
    default:
        logMessage(kModule, this, 3, "unsupported connection type [%d].", index);
        break;
    }
    setBool(settings.get(), tcp, kKTAgentKey_allow_direct_tcp);
    setBool(settings.get(), udp, kKTAgentKey_allow_direct_udp);
    long port = std::strtol(m_connectionPortField->stringValue().c_str(), nullptr, 10);
    // Clamping before the cast keeps a long value from wrapping in 32 bits: -5 is stored as 0, and
    // a number beyond INT32_MAX as INT32_MAX. Text without leading digits gives 0.
    settings->setIntForKey(int32_t(std::clamp<long>(port, 0, INT32_MAX)), kKTAgentKey_direct_port);
    // Stays null when there are no entries, so an empty deny list is stored as no list. Otherwise
    // the entries go into a new array, separate from the one the table shows.
    VSmartPtr<VMutableArray> list;
    if (m_addressList->count() > 0) {
        list = VMutableArray::array();
        list->addObjectsFromArray(m_addressList.get());
    }
    // One key gets the list and the other is cleared. Without the clearing, a change from Allow to
    // Deny would leave the old allow list in place, and updateControls, which looks for that one
    // first, would show Allow the next time.
    if (m_addressTypeButton->indexOfSelectedItem() == kAddressTypeAllow) {
        settings->setValueForKey(list, kKTAgentKey_direct_whitelist_addrs);
        settings->setValueForKey(nullptr, kKTAgentKey_direct_blacklist_addrs);
    } else {
        settings->setValueForKey(list, kKTAgentKey_direct_blacklist_addrs);
        settings->setValueForKey(nullptr, kKTAgentKey_direct_whitelist_addrs);
    }
    m_agent->setSettings(settings);
    endSheet(sharedWindow(), 1);
}

// Needs no undo: the edits live only in the controls and m_addressList, and the settings are
// written nowhere but in okAction.
void KTADirectConnectionsEditor::cancelAction(NSButton*)
{
    logAction(kModule, this, "cancel.");
    endSheet(sharedWindow(), 0);
}
