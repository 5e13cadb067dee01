// The layout of the main window ("MainWindow"): the banner on top, the
// information box with its rows and edit buttons, and the footer with the
// status line and the Preferences and Help buttons. The constraints named by
// the window's controller are installed on the content view under their
// outlet names; the others are the layout's own. The frames are where the
// views start; drawn, the constraints place them.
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

using C = NSLayoutConstraint;

// One constraint of the layout between two views of the content view (a
// null second view: the constant alone), installed on the content view
// under its name when it has one.
void pin(NSView* content, const std::string& first, C::Attribute firstAttribute, C::Relation relation,
    const std::string& second, C::Attribute secondAttribute, double constant,
    double priority = C::kPriorityRequired, const std::string& name = "")
{
    auto view = [content](const std::string& identifier) -> NSView* {
        if (identifier.empty())
            return nullptr;
        return identifier == "content" ? content : content->viewWithIdentifier(identifier);
    };
    std::shared_ptr<C> constraint = C::create(view(first), firstAttribute, relation, view(second), secondAttribute,
        1, constant);
    constraint->setPriority(priority);
    constraint->setIdentifier(name);
    content->addConstraint(constraint);
}

struct Row {
    const char* label;
    const char* field;
    const char* button;
};

// The label column, the fields after it, the buttons at the right edge and
// the rows one below the other. The chain of rows under the trusted users
// hangs from the users row's constraint, which the window's controller takes
// away with the cloud rows, so that the direct row can then be pinned under
// the access-code row; the window is at least as tall as the rows and the
// footer under them.
void addLayout(NSView* content)
{
    const Row rows[] = { { "m_machineIDLabel", "m_machineIDField", "" },
        { "m_accessCodeLabel", "m_accessCodeField", "m_accessCodeEditButton" },
        { "m_computerNameLabel", "m_computerNameField", "m_computerNameEditButton" },
        { "m_usersLabel", "m_usersField", "m_usersEditButton" },
        { "m_permissionsLabel", "m_permissionsField", "m_permissionsEditButton" },
        { "m_remoteDesktopLabel", "m_remoteDesktopField", "m_remoteDesktopSettingsButton" },
        { "m_directConnectionsLabel", "m_directConnectionsField", "m_directConnectionsSettingsButton" } };
    constexpr double kHigh = 750;
    pin(content, "m_accessCodeLabel", C::kWidth, C::kEqual, "", C::kNotAnAttribute, kFieldX - kLabelX,
        C::kPriorityRequired, "m_labelWidthConstraint");
    pin(content, "m_accessCodeField", C::kWidth, C::kEqual, "", C::kNotAnAttribute, kFieldWidth,
        C::kPriorityRequired, "m_fieldsWidthConstraint");
    for (const Row& row : rows) {
        pin(content, row.label, C::kLeading, C::kEqual, "content", C::kLeading, kLabelX);
        pin(content, row.field, C::kLeading, C::kEqual, row.label, C::kTrailing, 0);
        pin(content, row.field, C::kCenterY, C::kEqual, row.label, C::kCenterY, 0);
        if (std::string(row.label) != "m_accessCodeLabel") {
            pin(content, row.label, C::kWidth, C::kEqual, "m_accessCodeLabel", C::kWidth, 0);
            pin(content, row.field, C::kWidth, C::kEqual, "m_accessCodeField", C::kWidth, 0);
        }
        if (*row.button) {
            pin(content, row.button, C::kTrailing, C::kEqual, "content", C::kTrailing, -22);
            pin(content, row.button, C::kCenterY, C::kEqual, row.label, C::kCenterY, 0);
        }
    }
    pin(content, "m_accessCodeCopyButton", C::kTrailing, C::kEqual, "m_accessCodeEditButton", C::kLeading, -2);
    pin(content, "m_accessCodeCopyButton", C::kCenterY, C::kEqual, "m_accessCodeLabel", C::kCenterY, 0);
    pin(content, "m_accessCodeField", C::kTrailing, C::kLessThanOrEqual, "m_accessCodeCopyButton", C::kLeading, -4);
    pin(content, "m_ipAddressField", C::kLeading, C::kEqual, "m_directConnectionsField", C::kLeading, 0);
    pin(content, "m_ipAddressField", C::kWidth, C::kEqual, "m_accessCodeField", C::kWidth, 0);
    pin(content, "m_ipAddressField", C::kTop, C::kEqual, "m_directConnectionsField", C::kBottom, 3);
    for (const char* separator :
        { "m_usersSeparator", "m_permissionsSeparator", "m_cloudSeparator", "m_directSeparator" }) {
        pin(content, separator, C::kLeading, C::kEqual, "content", C::kLeading, kLabelX);
        pin(content, separator, C::kTrailing, C::kEqual, "content", C::kTrailing, -kLabelX);
    }

    // Top to bottom.
    pin(content, "m_machineIDLabel", C::kTop, C::kEqual, "content", C::kTop, 87, C::kPriorityRequired,
        "m_viewTopToACLabelDefaultSpaceConstraint");
    pin(content, "m_accessCodeLabel", C::kTop, C::kEqual, "m_machineIDLabel", C::kBottom, 16, C::kPriorityRequired,
        "m_uidLabelToACLabelSpaceConstraint");
    pin(content, "m_computerNameLabel", C::kTop, C::kEqual, "m_accessCodeLabel", C::kBottom, 16, kHigh);
    pin(content, "m_computerNameEditButton", C::kTop, C::kGreaterThanOrEqual, "m_accessCodeEditButton", C::kBottom, 4);
    pin(content, "m_usersSeparator", C::kTop, C::kEqual, "m_computerNameEditButton", C::kBottom, 8,
        C::kPriorityRequired, "m_computerNameButtonToSeparatorBottomSpaceConstraint");
    pin(content, "m_usersEditButton", C::kTop, C::kEqual, "m_usersSeparator", C::kBottom, 8, C::kPriorityRequired,
        "m_usersButtonToSeparatorTopSpaceConstraint");
    pin(content, "m_permissionsSeparator", C::kTop, C::kEqual, "m_usersEditButton", C::kBottom, 8,
        C::kPriorityRequired, "m_usersButtonToSeparatorBottomSpaceConstraint");
    pin(content, "m_permissionsEditButton", C::kTop, C::kEqual, "m_permissionsSeparator", C::kBottom, 4);
    pin(content, "m_cloudSeparator", C::kTop, C::kEqual, "m_permissionsEditButton", C::kBottom, 4);
    pin(content, "m_remoteDesktopSettingsButton", C::kTop, C::kEqual, "m_cloudSeparator", C::kBottom, 4);
    pin(content, "m_directSeparator", C::kTop, C::kEqual, "m_remoteDesktopSettingsButton", C::kBottom, 4);
    pin(content, "m_directConnectionsSettingsButton", C::kTop, C::kEqual, "m_directSeparator", C::kBottom, 4);
    pin(content, "m_helpButton", C::kTop, C::kEqual, "m_directConnectionsSettingsButton", C::kBottom, 30,
        C::kPriorityRequired, "m_directButtonToHelpButtonSpaceConstraint");

    // The footer: Help at the right, Preferences left of it, the status line
    // at the left, the window's bottom edge at least 10 points under them.
    pin(content, "m_helpButton", C::kTrailing, C::kEqual, "content", C::kTrailing, -20);
    pin(content, "m_settingsButton", C::kTrailing, C::kEqual, "m_helpButton", C::kLeading, -10);
    pin(content, "m_settingsButton", C::kCenterY, C::kEqual, "m_helpButton", C::kCenterY, 0);
    pin(content, "m_statusLabel", C::kLeading, C::kEqual, "content", C::kLeading, 20);
    pin(content, "m_statusLabel", C::kTrailing, C::kLessThanOrEqual, "m_settingsButton", C::kLeading, -8);
    pin(content, "m_statusLabel", C::kCenterY, C::kEqual, "m_helpButton", C::kCenterY, 0);
    pin(content, "content", C::kBottom, C::kGreaterThanOrEqual, "m_helpButton", C::kBottom, 10);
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

    // The image buttons: the pencil edits a row, the gear opens a row's (or
    // the application's) settings.
    struct Image {
        const char* button;
        const char* image;
    } images[] = { { "m_accessCodeCopyButton", "CopyTemplate" }, { "m_accessCodeEditButton", "EditTemplate" },
        { "m_computerNameEditButton", "EditTemplate" }, { "m_usersEditButton", "EditTemplate" },
        { "m_permissionsEditButton", "EditTemplate" }, { "m_remoteDesktopSettingsButton", "NSActionTemplate" },
        { "m_directConnectionsSettingsButton", "NSActionTemplate" }, { "m_settingsButton", "NSActionTemplate" },
        { "m_helpButton", "HelpTemplate" } };
    for (const Image& entry : images) {
        if (auto* button = dynamic_cast<NSButton*>(content->viewWithIdentifier(entry.button)))
            button->setImageName(entry.image);
    }

    addLayout(content);
    return window;
}

[[maybe_unused]] const bool gMainWindowNib = NSNib::registerNib("MainWindow", buildMainWindow);

}
