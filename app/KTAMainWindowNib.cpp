// The layout of the main window ("MainWindow"): the banner on top, the
// information box with its rows and edit buttons, and the footer with the
// status line and the Preferences and Help buttons. The constraints named by
// the window's controller are installed on the content view under their
// outlet names; the others are the layout's own.
#include "app/KTAMainWindowContentView.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSWindow.h"

#include <memory>
#include <string>

namespace {

constexpr double kWidth = 480;
constexpr double kHeight = 400;
constexpr double kLabelX = 30;
constexpr double kFieldX = 160;
constexpr double kFieldWidth = 238;
constexpr double kRowHeight = 33;

template <class T> T* addView(NSView* parent, const std::string& identifier, const NSRect& frame)
{
    auto view = std::make_shared<T>(frame);
    view->setIdentifier(identifier);
    T* raw = view.get();
    parent->addSubview(std::move(view));
    return raw;
}

void addRow(NSView* content, const std::string& label, const std::string& field, const std::string& button,
    double y)
{
    addView<NSTextField>(content, label, NSMakeRect(kLabelX, y + 8, kFieldX - kLabelX - 4, 17));
    addView<NSTextField>(content, field, NSMakeRect(kFieldX, y + 8, kFieldWidth, 17));
    if (!button.empty())
        addView<NSButton>(content, button, NSMakeRect(kWidth - 47, y + 4, 25, 25));
}

void addConstraint(NSView* content, const std::string& name, double constant)
{
    std::shared_ptr<NSLayoutConstraint> constraint = NSLayoutConstraint::create(
        nullptr, NSLayoutConstraint::kTop, NSLayoutConstraint::kEqual, nullptr, NSLayoutConstraint::kBottom, 1, constant);
    constraint->setIdentifier(name);
    content->addConstraint(constraint);
}

std::shared_ptr<NSWindow> buildMainWindow()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, kWidth, kHeight));
    window->setContentView(std::make_shared<KTAMainWindowContentView>());
    NSView* content = window->contentView();

    double y = kHeight - 60 - 20 - kRowHeight;
    addRow(content, "m_machineIDLabel", "m_machineIDField", "", y);
    y -= kRowHeight;
    addRow(content, "m_accessCodeLabel", "m_accessCodeField", "m_accessCodeEditButton", y);
    addView<NSButton>(content, "m_accessCodeCopyButton", NSMakeRect(kWidth - 74, y + 4, 25, 25));
    y -= kRowHeight;
    addRow(content, "m_computerNameLabel", "m_computerNameField", "m_computerNameEditButton", y);
    addView<NSBox>(content, "m_usersSeparator", NSMakeRect(kLabelX, y - 1, kWidth - 2 * kLabelX, 1));
    y -= kRowHeight + 8;
    addRow(content, "m_usersLabel", "m_usersField", "m_usersEditButton", y);
    addView<NSBox>(content, "m_permissionsSeparator", NSMakeRect(kLabelX, y - 1, kWidth - 2 * kLabelX, 1));
    y -= kRowHeight;
    addRow(content, "m_permissionsLabel", "m_permissionsField", "m_permissionsEditButton", y);
    addView<NSBox>(content, "m_cloudSeparator", NSMakeRect(kLabelX, y - 1, kWidth - 2 * kLabelX, 1));
    y -= kRowHeight;
    addRow(content, "m_remoteDesktopLabel", "m_remoteDesktopField", "m_remoteDesktopSettingsButton", y);
    addView<NSBox>(content, "m_directSeparator", NSMakeRect(kLabelX, y - 1, kWidth - 2 * kLabelX, 1));
    y -= kRowHeight;
    addRow(content, "m_directConnectionsLabel", "m_directConnectionsField", "m_directConnectionsSettingsButton", y);
    addView<NSTextField>(content, "m_ipAddressField", NSMakeRect(kFieldX, y - 12, kFieldWidth, 17));

    addView<NSTextField>(content, "m_statusLabel", NSMakeRect(20, 14, 300, 17));
    addView<NSButton>(content, "m_settingsButton", NSMakeRect(kWidth - 80, 10, 25, 25));
    addView<NSButton>(content, "m_helpButton", NSMakeRect(kWidth - 45, 10, 25, 25));

    addConstraint(content, "m_labelWidthConstraint", kFieldX - kLabelX);
    addConstraint(content, "m_uidLabelToACLabelSpaceConstraint", 16);
    addConstraint(content, "m_computerNameButtonToSeparatorBottomSpaceConstraint", 8);
    addConstraint(content, "m_usersButtonToSeparatorTopSpaceConstraint", 8);
    addConstraint(content, "m_usersButtonToSeparatorBottomSpaceConstraint", 8);
    addConstraint(content, "m_directButtonToHelpButtonSpaceConstraint", 30);
    addConstraint(content, "m_viewTopToACLabelDefaultSpaceConstraint", 87);
    addConstraint(content, "m_fieldsWidthConstraint", kFieldWidth);
    return window;
}

[[maybe_unused]] const bool gMainWindowNib = NSNib::registerNib("MainWindow", buildMainWindow);

}
