/*
 * Builds the settings window in code and registers the builder under the nib name. A small builder
 * class lays out one pane row by row, and one function per pane uses it to place labels and
 * controls. The views get identifiers but no titles or actions:
 * KTASettingsEditorProxyGroup::attach looks its controls up by these same strings, so a renamed
 * identifier has to change in both places. The window starts with an empty container.
 */
#include "app/KTASettingsEditor.h"

#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSTextFieldDelegate.h"
#include "host/AppKit/NSToolbar.h"

// The settings window's nib: a toolbar of three items over one container,
// and the three panes, kept in a hidden holder until the container shows one.
namespace {

// Labels start at x 20, so a width of 170 ends them at 190, just where the controls begin.
constexpr double kLabelsWidth = 170;
constexpr double kControlsX = 190;
constexpr double kRowHeight = 28;

// Rows run downwards: y counts from the bottom edge, so it starts near the top and next()
// subtracts. Seven rows give a height of 20 + 7 * 28 = 216 and a first y of 216 - 10 - 28 = 178;
// the seventh row sits at 178 - 6 * 28 = 10. More rows than the constructor was told of would run
// out of the pane.
class PaneBuilder {
public:
    PaneBuilder(const char* identifier, double width, int rows)
        : m_pane(std::make_shared<NSView>(NSMakeRect(0, 0, width, 20 + rows * kRowHeight)))
        , m_width(width)
        , m_y(NSHeight(m_pane->frame()) - 10 - kRowHeight)
    {
        m_pane->setIdentifier(identifier);
    }

    // Places the view on the current row without moving on, so a label and its control can share a
    // line. The pane owns the view; the returned pointer does not.
    template <class T> T* add(const char* identifier, double x, double width)
    {
        auto view = std::make_shared<T>(NSMakeRect(x, m_y, width, 22));
        view->setIdentifier(identifier);
        T* raw = view.get();
        m_pane->addSubview(view);
        return raw;
    }
    NSTextField* label(const char* identifier) { return add<NSTextField>(identifier, 20, kLabelsWidth); }
    // Leaves 20 at the right edge: in a pane 560 wide a control is 350 wide and runs from 190 to
    // 540.
    template <class T> T* control(const char* identifier) { return add<T>(identifier, kControlsX, m_width - 210); }
    void next() { m_y -= kRowHeight; }

    void labelsWidth(const char* identifier, NSView* label)
    {
        // With no second item the constant alone counts, so the width is fixed at 170.
        auto constraint = NSLayoutConstraint::create(
            label, NSLayoutConstraint::kWidth, NSLayoutConstraint::kEqual, nullptr, NSLayoutConstraint::kNotAnAttribute, 1,
            kLabelsWidth);
        constraint->setIdentifier(identifier);
        m_pane->addConstraint(constraint);
    }

    std::shared_ptr<NSView> pane() const { return m_pane; }

private:
    // Declared before m_y because the constructor derives m_y from the pane's frame, and members
    // are initialised in declaration order.
    std::shared_ptr<NSView> m_pane;
    double m_width;
    double m_y;
};

std::shared_ptr<NSView> buildGeneralPane()
{
    PaneBuilder pane("m_generalPane", 560, 7);
    NSTextField* first = pane.label("m_menubarIconLabel");
    pane.labelsWidth("m_generalPaneLabelsWidth", first);
    pane.control<NSSwitchButton>("m_menubarIconSwitch");
    pane.next();
    pane.label("m_updatesLabel");
    pane.control<NSSwitchButton>("m_autoCheckForUpdatesSwitch");
    pane.next();
    pane.control<NSSwitchButton>("m_autoUpdateSwitch");
    pane.next();
    pane.label("m_computerIDLabel");
    pane.add<NSButton>("m_machineIDRegenButton", kControlsX, 100);
    pane.next();
    pane.label("m_systemPermissionsLabel");
    pane.add<NSButton>("m_systemPermissionsButton", kControlsX, 100);
    pane.next();
    pane.label("m_connInformerLabel");
    pane.control<NSSwitchButton>("m_connInformerSwitch");
    return pane.pane();
}

std::shared_ptr<NSView> buildSecurityPane()
{
    // Wide enough for the longest of its switches' titles.
    PaneBuilder pane("m_securityPane", 800, 13);
    pane.label("m_settingsPasswordTypeLabel");
    // The index in this list becomes the button's tag, 0 to 2, so reordering the names changes the
    // tags.
    const char* radios[] = { "m_settingsPasswordNoneButton", "m_settingsPasswordAdminButton",
        "m_settingsPasswordMasterPwdButton" };
    for (long tag = 0; tag < 3; ++tag) {
        NSButton* radio = pane.control<NSButton>(radios[tag]);
        radio->setButtonType(NSButton::kRadioButton);
        radio->setTag(tag);
        pane.next();
    }
    pane.add<NSButton>("m_changeMasterPasswordButton", kControlsX, 200);
    pane.next();
    pane.label("m_ziraLabel");
    for (const char* identifier : { "m_allowTrustedWithoutAuthSwitch", "m_allowNontrustedToAskPermissionSwitch",
             "m_lockScreenOnDisconnectSwitch", "m_forceSingleSessionSwitch", "m_allowAdminToConnectToAnySessionSwitch",
             "m_allowSessionCreationSwitch" }) {
        pane.control<NSSwitchButton>(identifier);
        pane.next();
    }
    pane.control<NSTextField>("m_securityComment");
    return pane.pane();
}

std::shared_ptr<NSView> buildNetworkPane()
{
    PaneBuilder pane("m_networkPane", 600, 14);
    NSTextField* first = pane.label("m_connectionsLabel");
    pane.labelsWidth("m_networkPaneLabelsWidth", first);
    pane.control<NSSwitchButton>("m_enableCloudConnectionsSwitch");
    pane.next();
    pane.control<NSSwitchButton>("m_enableDirectConnectionsSwitch");
    pane.next();
    // The proxy group.
    pane.label("m_proxyTypeLabel");
    // These buttons get no tag here; KTASettingsEditorProxyGroup::attach sets the tags by which
    // proxyTypeAction tells them apart.
    for (const char* identifier : { "m_systemProxyButton", "m_customProxyButton" }) {
        NSButton* radio = pane.control<NSButton>(identifier);
        radio->setButtonType(NSButton::kRadioButton);
        pane.next();
    }
    // One stem gives both identifiers of a row: m_proxyAddress becomes m_proxyAddressLabel and
    // m_proxyAddressField.
    for (const char* row : { "m_proxyAddress", "m_proxyPort", "m_proxyUsername" }) {
        pane.label((std::string(row) + "Label").c_str());
        pane.control<NSTextField>((std::string(row) + "Field").c_str())->setEditable(true);
        pane.next();
    }
    pane.label("m_proxyPasswordLabel");
    pane.control<NSSecureTextField>("m_proxyPasswordField")->setEditable(true);
    pane.next();
    pane.add<NSButton>("m_proxyCheckButton", kControlsX, 100);
    // The status follows the button with room for its title in any font.
    pane.add<NSTextField>("m_proxyCheckStatusLabel", kControlsX + 140, 250);
    pane.next();
    pane.add<NSButton>("m_proxyApplyButton", kControlsX, 100);
    pane.next();
    pane.label("m_gsLabel");
    pane.add<NSTextField>("m_gsCurrentLabel", kControlsX, 200);
    pane.add<NSButton>("m_gsSetButton", kControlsX + 210, 100);
    return pane.pane();
}

std::shared_ptr<NSWindow> buildSettingsEditor()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(200, 300, 560, 240), true);
    auto toolbar = std::make_shared<NSToolbar>("SettingsToolbar");
    // Indexed by tag in the loop below, so the order has to match kGeneralTag, kSecurityTag and
    // kNetworkTag.
    const char* identifiers[] = { KTASettingsEditor::kGeneralItemIdentifier, "Security", "Network" };
    for (long tag = KTASettingsEditor::kGeneralTag; tag <= KTASettingsEditor::kNetworkTag; ++tag)
        toolbar->addItem(std::make_shared<NSToolbarItem>(identifiers[tag], tag));
    window->setToolbar(toolbar);

    NSView* content = window->contentView();
    auto container = std::make_shared<NSView>(content->bounds());
    container->setIdentifier("m_containerView");
    content->addSubview(container);
    // The container fills the content, whose size the window takes from
    // the pane the container shows.
    content->addConstraints(NSLayoutConstraint::constraintsWithVisualFormat("H:|-0-[container]-0-|", { container.get() }));
    content->addConstraints(NSLayoutConstraint::constraintsWithVisualFormat("V:|-0-[container]-0-|", { container.get() }));
    auto holder = std::make_shared<NSView>(NSMakeRect(0, 0, 0, 0));
    holder->setIdentifier("paneHolder");
    holder->setHidden(true);
    holder->addSubview(buildGeneralPane());
    holder->addSubview(buildSecurityPane());
    holder->addSubview(buildNetworkPane());
    content->addSubview(holder);
    return window;
}

// Runs during static initialisation and passes the function, not a window. The builder sits in the
// unnamed namespace, so this registration is the one way to reach it from other files.
[[maybe_unused]] const bool gSettingsEditorNib = NSNib::registerNib(KTASettingsEditor::kNibName, buildSettingsEditor);

}
