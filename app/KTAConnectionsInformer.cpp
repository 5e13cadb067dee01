#include "app/KTAConnectionsInformer.h"

#include "app/KTAAppDelegate.h"
#include "app/widgets/KTAColor.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "host/AppKit/NSAlert.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSGraphicsContext.h"
#include "host/AppKit/NSImage.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSScreen.h"
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSTimer.h"
#include "host/AppKit/NSView.h"
#include "host/Foundation/NSString.h"
#include "host/Foundation/NSUserDefaults.h"
#include "host/Foundation/NSValue.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/Sessions/VSystemSession.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

constexpr const char* kModule = "ConnInformer";

std::string utf8(const VString* string) { return string && string->UTF8String() ? string->UTF8String() : std::string(); }

std::string loc(const char* key) { return utf8(VString::localizedString(key).get()); }

std::string fillObject(std::string format, const std::string& text)
{
    size_t at = format.find("%@");
    if (at != std::string::npos)
        format.replace(at, 2, text);
    return format;
}

bool textIs(const VString* string, const char* text) { return string && utf8(string) == text; }

struct ActionInfo {
    const char* key;
    const char* image;
    double width;
    const char* tooltip;
    int state;
};

constexpr ActionInfo kActions[] = {
    { "disconnect", "CIDisconnectTemplate", 18, "Disconnect", 1 },
    { "soundEnable", "CISoundTemplate", 18, "Enable Sound", 0 },
    { "soundDisable", "CISoundTemplate", 18, "Disable Sound", 1 },
    { "printersEnable", "CIPrintersTemplate", 18, "Enable Printers", 0 },
    { "printersDisable", "CIPrintersTemplate", 18, "Disable Printers", 1 },
    { "observe", "CIControlTemplate", 18, "Force Observe", 1 },
    { "control", "CIObserveTemplate", 18, "Allow Control", 1 },
    { "chat", "CIChatTemplate", 22, "Open Chat", 1 },
};

const ActionInfo* actionInfo(const VString* action)
{
    std::string key = utf8(action);
    for (const ActionInfo& info : kActions) {
        if (key == info.key)
            return &info;
    }
    return nullptr;
}

std::shared_ptr<NSTextField> makeLabel(const std::string& identifier, double fontSize)
{
    auto label = std::make_shared<NSTextField>();
    label->setIdentifier(identifier);
    label->setEditable(false);
    label->setFont(NSFont::systemFontOfSize(fontSize));
    return label;
}

constexpr double kNameHeight = 17;
constexpr double kSecondLineHeight = 14;

}

// The row.

KTAConnectionsInformerItemView::KTAConnectionsInformerItemView()
    : m_iconView(std::make_shared<NSImageView>())
    , m_nameLabel(makeLabel("m_nameLabel", 13))
    , m_machineUIDLabel(makeLabel("m_machineUIDLabel", 13))
    , m_sessionNameLabel(makeLabel("m_sessionNameLabel", 11))
    , m_typeLabel(makeLabel("m_typeLabel", 11))
    , m_durationLabel(makeLabel("m_durationLabel", 11))
    , m_buttonsView(std::make_shared<NSView>())
{
    m_iconView->setIdentifier("m_iconView");
    m_iconView->setImageScaling(NSImageView::kScaleProportionallyUpOrDown);
    m_buttonsView->setIdentifier("m_buttonsView");
    addSubview(m_iconView);
    addSubview(m_nameLabel);
    addSubview(m_machineUIDLabel);
    addSubview(m_sessionNameLabel);
    addSubview(m_typeLabel);
    addSubview(m_durationLabel);
    addSubview(m_buttonsView);

    auto format = [this](const char* text, std::vector<NSView*> views) {
        addConstraints(NSLayoutConstraint::constraintsWithVisualFormat(text, std::move(views)));
    };
    format("H:|-9-[m_iconView(==32)]-10-[m_nameLabel(>=20)]-(>=10)-[m_machineUIDLabel(>=20)]-10-|",
        { m_iconView.get(), m_nameLabel.get(), m_machineUIDLabel.get() });
    format("H:|-9-[m_iconView(==32)]-10-[m_sessionNameLabel(>=20)]-10-|", { m_iconView.get(), m_sessionNameLabel.get() });
    format("H:|-9-[m_iconView(==32)]-10-[m_typeLabel(>=20)]-10-[m_durationLabel(>=20)]-(>=10)-[m_buttonsView]-10-|",
        { m_iconView.get(), m_typeLabel.get(), m_durationLabel.get(), m_buttonsView.get() });
    addConstraint(NSLayoutConstraint::create(m_iconView.get(), NSLayoutConstraint::kCenterY,
        NSLayoutConstraint::kEqual, this, NSLayoutConstraint::kCenterY, 1, 0));
    format("V:[m_iconView(==32)]", { m_iconView.get() });
    format("V:|-10-[m_nameLabel]-2-[m_sessionNameLabel]-2-[m_typeLabel]-12-|",
        { m_nameLabel.get(), m_sessionNameLabel.get(), m_typeLabel.get() });
    format("V:|-10-[m_machineUIDLabel]", { m_machineUIDLabel.get() });
    format("V:[m_durationLabel]-12-|", { m_durationLabel.get() });
    format("V:[m_buttonsView]-10-|", { m_buttonsView.get() });
    m_sessionNameHeightConstraint = NSLayoutConstraint::create(m_sessionNameLabel.get(), NSLayoutConstraint::kHeight,
        NSLayoutConstraint::kEqual, nullptr, NSLayoutConstraint::kNotAnAttribute, 1, 0);
    m_sessionNameLabel->addConstraint(m_sessionNameHeightConstraint);
    updateColors();
}

std::string KTAConnectionsInformerItemView::imageForAction(const VString* action)
{
    const ActionInfo* info = actionInfo(action);
    return info ? info->image : std::string();
}

std::string KTAConnectionsInformerItemView::tooltipForAction(const VString* action)
{
    const ActionInfo* info = actionInfo(action);
    return info ? loc(info->tooltip) : std::string();
}

int KTAConnectionsInformerItemView::stateForAction(const VString* action)
{
    return textIs(action, "soundEnable") || textIs(action, "printersEnable") ? 0 : 1;
}

void KTAConnectionsInformerItemView::setupButtonsWithAvailableActions(const VArray* actions, bool isOwnSession)
{
    for (const auto& entry : m_actionButtonsMap)
        entry.second->removeFromSuperview();
    m_actionButtonsMap.clear();
    m_actionButtonsOrder.clear();
    m_buttonsView->removeConstraints(std::vector<std::shared_ptr<NSLayoutConstraint>>(m_buttonsView->constraints()));

    NSButton* previous = nullptr;
    double x = 0;
    double height = 0;
    for (int64_t index = 0; actions && index < actions->count(); ++index) {
        const VString* action = vCast<VString>(actions->rawObjectAtIndex(index));
        if (!isOwnSession && textIs(action, "disconnect"))
            continue;
        const ActionInfo* info = actionInfo(action);
        if (!info) {
            std::string text = action ? utf8(action) : "(null)";
            logMessage(kModule, this, 1, "unknown action: %s.", text.c_str());
            continue;
        }
        // A key offered twice keeps its first button.
        if (m_actionButtonsMap.count(info->key))
            continue;
        auto button = std::make_shared<NSButton>(NSMakeRect(x, 0, info->width, 18));
        button->setIdentifier(info->key);
        button->setBordered(false);
        button->setImageName(info->image);
        button->setState(stateForAction(action));
        button->setToolTip(tooltipForAction(action));
        int major = 0;
        int minor = 0;
        int patch = 0;
        VHostSettings::macOSVersionNumbers(major, minor, patch);
        if (std::string(info->key) == "disconnect" && (major > 10 || (major == 10 && minor >= 14)))
            button->setContentTintColor(NSColor::systemRedColor());
        m_buttonsView->addSubview(button);
        m_buttonsView->addConstraints(
            NSLayoutConstraint::constraintsWithVisualFormat("V:|-0-[button]-0-|", { button.get() }));
        if (previous)
            m_buttonsView->addConstraints(
                NSLayoutConstraint::constraintsWithVisualFormat("H:[prevControl]-4-[button]", { previous, button.get() }));
        else
            m_buttonsView->addConstraints(
                NSLayoutConstraint::constraintsWithVisualFormat("H:|-0-[button]", { button.get() }));
        previous = button.get();
        x += info->width + 4;
        height = 18;
        m_actionButtonsOrder.push_back(button.get());
        m_actionButtonsMap[info->key] = std::move(button);
    }
    if (previous)
        m_buttonsView->addConstraints(NSLayoutConstraint::constraintsWithVisualFormat("H:[button]-0-|", { previous }));
    m_buttonsView->setFrameSize(previous ? x - 4 : 0, height);
}

void KTAConnectionsInformerItemView::setConnectTS(VTime connectTS, VTime oldSessionsDuration)
{
    m_connectTS = connectTS;
    m_oldSessionsDuration = oldSessionsDuration;
    updateDuration();
}

void KTAConnectionsInformerItemView::updateDuration()
{
    int64_t elapsed = (monotonicMicroseconds() + m_oldSessionsDuration - m_connectTS).m_timeMCS;
    int64_t seconds = elapsed / 1000000;
    // A connect moment ahead of this clock shows no time rather than a
    // wrapped one.
    if (seconds < 0)
        seconds = 0;
    char text[48];
    snprintf(text, sizeof text, "%llu:%02d:%02d", static_cast<unsigned long long>(seconds / 3600),
        int((seconds / 60) % 60), int(seconds % 60));
    m_durationLabel->setStringValue(text);
}

void KTAConnectionsInformerItemView::setHaveSeparator(bool haveSeparator)
{
    m_haveSeparator = haveSeparator;
    setNeedsDisplay(true);
}

void KTAConnectionsInformerItemView::setHaveSessionName(bool haveSessionName)
{
    m_sessionNameHeightConstraint->setConstant(haveSessionName ? kSessionNameHeight : 0);
}

double KTAConnectionsInformerItemView::fittingHeight() const
{
    return 10 + kNameHeight + 2 + m_sessionNameHeightConstraint->constant() + 2 + kSecondLineHeight + 12;
}

void KTAConnectionsInformerItemView::updateColors()
{
    if (KTAColor::isDarkTheme()) {
        m_iconView->setImageName("CIUserDark");
        m_sessionNameLabel->setTextColor(KTAColor::informerSecondLineLabelColor());
        m_typeLabel->setTextColor(KTAColor::informerSecondLineLabelColor());
        m_durationLabel->setTextColor(NSColor::lightGrayColor());
    } else {
        m_iconView->setImageName("CIUser");
        m_sessionNameLabel->setTextColor(KTAColor::informerSecondLineLabelColor());
        m_typeLabel->setTextColor(NSColor::darkGrayColor());
        m_durationLabel->setTextColor(NSColor::darkGrayColor());
    }
}

void KTAConnectionsInformerItemView::drawRect(const NSRect&)
{
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    if (!context || !m_haveSeparator)
        return;
    context->strokeLine(NSPoint { 8, 1 }, NSPoint { NSWidth(bounds()) - 8, 1 }, KTAColor::informerSeparatorColor());
}

// The list.

void KTAConnectionsInformerItemsView::setFrame(const NSRect& frame)
{
    NSView::setFrame(frame);
    if (!m_informer)
        return;
    // On the next pass of the main loop, after the list has settled. The
    // view's owner clears the back pointer before it goes; the view itself
    // lives as long as the task.
    std::shared_ptr<NSView> self = shared_from_this();
    VHostMainThread::perform([self] {
        auto* items = static_cast<KTAConnectionsInformerItemsView*>(self.get());
        if (items->m_informer)
            items->m_informer->updateWindowFrame();
    });
}

// The window controller.

KTAConnectionsInformer::KTAConnectionsInformer(MKTAgent* agent)
    : NSWindowController(std::string())
    , m_agent(agent)
    , m_clients(VMutableArray::array())
{
}

KTAConnectionsInformer::~KTAConnectionsInformer()
{
    stopTimer();
    if (m_itemsView)
        m_itemsView->detach();
}

std::shared_ptr<NSWindow> KTAConnectionsInformer::loadWindow()
{
    bool disallow = false;
    NSString* key = NSString::createWithString(u"connInformerDisallowMiniaturization");
    if (NSNumber* value = dynamic_cast<NSNumber*>(NSUserDefaults::standardUserDefaults()->objectForKey(key)))
        disallow = value->boolValue();
    key->release();

    std::shared_ptr<NSWindow> window = NSWindow::create(NSRect());
    window->setStyleMask(disallow ? 3u : 7u);
    window->setLevel(kWindowLevel);
    window->setTitle(loc("Active Connections"));
    window->setCollectionBehavior(kCollectionBehavior);

    m_scrollView = std::make_shared<NSScrollView>();
    m_scrollView->setDrawsBackground(false);
    m_scrollView->setHasVerticalScroller(true);
    m_scrollView->setAutohidesScrollers(true);
    m_itemsView = std::make_shared<KTAConnectionsInformerItemsView>(this);
    m_scrollView->setDocumentView(m_itemsView);
    m_scrollView->contentView()->addConstraint(NSLayoutConstraint::create(m_itemsView.get(),
        NSLayoutConstraint::kLeading, NSLayoutConstraint::kEqual, m_scrollView->contentView(),
        NSLayoutConstraint::kLeading, 1, 0));
    m_scrollView->contentView()->addConstraint(NSLayoutConstraint::create(m_itemsView.get(),
        NSLayoutConstraint::kTrailing, NSLayoutConstraint::kEqual, m_scrollView->contentView(),
        NSLayoutConstraint::kTrailing, 1, 0));
    window->setContentView(m_scrollView);
    return window;
}

void KTAConnectionsInformer::stopTimer()
{
    if (!m_updateTimer)
        return;
    m_updateTimer->invalidate();
    m_updateTimer->release();
    m_updateTimer = nullptr;
}

std::string KTAConnectionsInformer::serviceTypeString(const VString* serviceType)
{
    if (textIs(serviceType, "vnc"))
        return "VNC";
    if (textIs(serviceType, "rdp"))
        return "RDP";
    if (textIs(serviceType, "ssh"))
        return "SSH";
    if (textIs(serviceType, "ktp"))
        return "ZIRA";
    if (textIs(serviceType, "ktp_ft"))
        return loc("File Transfer");
    return "Unknown (" + (serviceType ? utf8(serviceType) : std::string("(null)")) + ")";
}

std::vector<KTAConnectionsInformerItemView*> KTAConnectionsInformer::itemViews() const
{
    std::vector<KTAConnectionsInformerItemView*> views;
    for (const std::string& sid : m_itemOrder) {
        auto found = m_itemViewMap.find(sid);
        if (found != m_itemViewMap.end())
            views.push_back(found->second.get());
    }
    return views;
}

KTAConnectionsInformerItemView* KTAConnectionsInformer::itemViewForSession(const std::string& sessionID) const
{
    auto found = m_itemViewMap.find(sessionID);
    return found == m_itemViewMap.end() ? nullptr : found->second.get();
}

void KTAConnectionsInformer::updateState()
{
    logMessage(kModule, this, 3, "updating state.");
    stopTimer();
    if (!isWindowLoaded())
        (void)window();

    VSmartPtr<VArray> list = m_agent ? m_agent->remoteClients() : nullptr;
    m_clients = VMutableArray::array();
    std::vector<std::string> stale;
    for (const auto& entry : m_itemViewMap)
        stale.push_back(entry.first);

    VSmartPtr<VString> own;
    if (VSmartPtr<VSystemSessionsManager> manager = VSystemSessionsManager::shared()) {
        if (VSmartPtr<VSystemSession> current = manager->currentSession())
            own = current->sessionID();
    }
    m_itemsView->removeConstraints(m_listConstraints);
    m_listConstraints.clear();
    m_itemOrder.clear();

    if (list) {
        KTAConnectionsInformerItemView* previous = nullptr;
        double y = 0;
        std::vector<KTAConnectionsInformerItemView*> shown;
        for (int64_t index = 0; index < list->count(); ++index) {
            const VDictionary* entry = vCast<VDictionary>(list->rawObjectAtIndex(index));
            // The service sends only dictionaries; anything else has no row.
            if (!entry)
                continue;
            VSmartPtr<VDictionary> record = VMutableDictionary::dictionaryWithDictionary(entry);
            VSmartPtr<VString> sid = record->stringForKey(VSTR("sessionID"));
            if (!sid)
                continue;
            std::string sidText = utf8(sid.get());
            // A session listed twice keeps its first row.
            if (std::find(m_itemOrder.begin(), m_itemOrder.end(), sidText) != m_itemOrder.end())
                continue;

            VSmartPtr<VString> systemSessionID = record->stringForKey(VSTR("systemSessionID"));
            VSmartPtr<VString> serviceType = record->stringForKey(VSTR("serviceType"));
            bool isOwn = false;
            std::string sessionName;
            if (!systemSessionID) {
                sessionName = loc("Unknown session");
            } else {
                isOwn = own && own->isEqual(systemSessionID.get());
                VSmartPtr<VSystemSessionsManager> manager = VSystemSessionsManager::shared();
                VSmartPtr<VSystemSession> session = manager ? manager->sessionWithID(systemSessionID) : nullptr;
                if (!session) {
                    sessionName = utf8(systemSessionID.get());
                } else {
                    // An empty name counts as missing.
                    sessionName = utf8(session->longUsername().get());
                    if (sessionName.empty())
                        sessionName = utf8(session->username().get());
                    if (sessionName.empty())
                        sessionName = loc("Unknown session");
                }
            }
            bool isVNC = textIs(serviceType.get(), "vnc");
            if (!(isOwn || isVNC) || textIs(serviceType.get(), "rdp"))
                continue;

            m_clients->addObject(record);
            std::shared_ptr<KTAConnectionsInformerItemView> row;
            auto found = m_itemViewMap.find(sidText);
            if (found != m_itemViewMap.end()) {
                row = found->second;
                std::erase(stale, sidText);
            } else {
                row = std::make_shared<KTAConnectionsInformerItemView>();
                m_itemsView->addSubview(row);
                m_itemViewMap[sidText] = row;
            }
            m_itemOrder.push_back(sidText);

            VSmartPtr<VString> name = record->stringForKey(VSTR("name"));
            row->nameLabel()->setStringValue(name ? utf8(name.get()) : loc("Unnamed user"));
            VSmartPtr<VString> machineUID = record->stringForKey(VSTR("machineuid"));
            row->machineUIDLabel()->setStringValue(utf8(machineUID.get()));
            row->sessionNameLabel()->setStringValue(fillObject(loc("Connected to: %@"), sessionName));
            row->setHaveSessionName(isVNC);
            row->typeLabel()->setStringValue(serviceTypeString(serviceType.get()));

            VSmartPtr<VNumber> connectTS = record->objectForKeyAsNumber(VSTR("connectTS"));
            VSmartPtr<VNumber> oldDuration = record->objectForKeyAsNumber(VSTR("oldSessionsDuration"));
            // Whole seconds, bounded so that the microseconds cannot overflow.
            auto micros = [](const VNumber* number) {
                int64_t seconds = number ? number->longLongValue() : 0;
                seconds = std::clamp<int64_t>(seconds, -(int64_t(1) << 40), int64_t(1) << 40);
                return VTime { seconds * 1000000 };
            };
            row->setConnectTS(micros(connectTS.get()), micros(oldDuration.get()));
            row->updateDuration();

            row->setupButtonsWithAvailableActions(record->objectForKeyAsArray(VSTR("availableActions")).get(), true);
            row->setHaveSeparator(false);
            for (NSButton* button : row->actionButtons())
                button->setAction("itemAction:", [this](NSButton* sender) { itemAction(sender); });

            m_listConstraints.push_back(NSLayoutConstraint::constraintsWithVisualFormat(
                "H:|-0-[itemView]-0-|", { row.get() })[0]);
            if (previous)
                m_listConstraints.push_back(NSLayoutConstraint::constraintsWithVisualFormat(
                    "V:[prevItemView]-0-[itemView]", { previous, row.get() })[0]);
            else
                m_listConstraints.push_back(
                    NSLayoutConstraint::constraintsWithVisualFormat("V:|-0-[itemView]", { row.get() })[0]);
            previous = row.get();
            shown.push_back(row.get());
            y += row->fittingHeight();
        }
        if (previous) {
            m_listConstraints.push_back(
                NSLayoutConstraint::constraintsWithVisualFormat("V:[itemView]-(>=0)-|", { previous })[0]);
            for (KTAConnectionsInformerItemView* row : shown)
                row->setHaveSeparator(row != previous);
        }
        m_itemsView->addConstraints(m_listConstraints);

        // The rows stack from the top of the list (the view is not flipped).
        double width = kWidth;
        double top = y;
        for (KTAConnectionsInformerItemView* row : shown) {
            top -= row->fittingHeight();
            row->setFrame(NSMakeRect(0, top, width, row->fittingHeight()));
        }

        m_updateTimer = NSTimer::scheduledTimerWithTimeInterval(
            kDurationInterval, true, [this](NSTimer*) { updateDuration(); });
        m_itemsView->NSView::setFrame(NSMakeRect(0, 0, width, y));
    }

    for (const std::string& sid : stale) {
        if (std::find(m_itemOrder.begin(), m_itemOrder.end(), sid) != m_itemOrder.end())
            continue;
        auto found = m_itemViewMap.find(sid);
        if (found == m_itemViewMap.end())
            continue;
        found->second->removeFromSuperview();
        m_itemViewMap.erase(found);
    }
    if (!list)
        m_itemsView->NSView::setFrame(NSMakeRect(0, 0, kWidth, 0));
    updateWindowFrame();
}

void KTAConnectionsInformer::updateWindowFrame()
{
    if (!m_clients || m_clients->count() == 0)
        return;
    NSWindow* window = this->window();
    if (!window)
        return;
    double h = m_itemsView ? NSHeight(m_itemsView->bounds()) : 0;
    double title = std::max(100.0 - NSHeight(window->contentRectForFrameRect(NSMakeRect(0, 0, 100, 100))), 20.0);
    NSRect visible = NSScreen::mainScreen().visibleFrame();
    NSRect frame = NSMakeRect(NSMinX(visible) + NSWidth(visible) - kWidth, NSMinY(visible), kWidth,
        std::min(h, kMaxListHeight) + title);
    // The log's format engine knows no %g, so the rectangle's text is made
    // here, in the form the platform writes rectangles.
    char text[128];
    snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", frame.origin.x, frame.origin.y, frame.size.width,
        frame.size.height);
    logMessage(kModule, this, 3, "setting frame to %s", text);
    window->setFrame(frame);
    window->display();
    if (h > kMaxListHeight) {
        logMessage(kModule, this, 3, "scrolling to %f", h - kMaxListHeight);
        m_scrollView->contentView()->scrollToPoint(NSPoint { 0, h - kMaxListHeight });
    }
}

void KTAConnectionsInformer::updateDuration()
{
    for (const auto& entry : m_itemViewMap)
        entry.second->updateDuration();
}

VSmartPtr<VDictionary> KTAConnectionsInformer::recordForSession(const VString* sessionID) const
{
    for (int64_t index = 0; m_clients && index < m_clients->count(); ++index) {
        VDictionary* record = vCast<VDictionary>(m_clients->rawObjectAtIndex(index));
        VSmartPtr<VString> sid = record ? record->stringForKey(VSTR("sessionID")) : nullptr;
        if (sid && sid->isEqual(sessionID))
            return VSmartPtr<VDictionary>(record);
    }
    return nullptr;
}

void KTAConnectionsInformer::itemAction(NSButton* sender)
{
    NSView* buttons = sender ? sender->superview() : nullptr;
    auto* itemView = dynamic_cast<KTAConnectionsInformerItemView*>(buttons ? buttons->superview() : nullptr);
    if (!itemView)
        return;
    std::string action;
    for (const auto& entry : itemView->actionButtonsMap()) {
        if (entry.second.get() == sender)
            action = entry.first;
    }
    if (action.empty())
        return;
    logAction(kModule, this, "item: %s.", action.c_str());
    std::string sidText;
    for (const auto& entry : m_itemViewMap) {
        if (entry.second.get() == itemView)
            sidText = entry.first;
    }
    if (sidText.empty())
        return;
    VSmartPtr<VString> sid = VString::stringWithUTF8String(sidText.c_str());
    VSmartPtr<VDictionary> record = recordForSession(sid.get());

    if (action == "chat") {
        VSmartPtr<VString> userID = record ? record->stringForKey(VSTR("userID")) : nullptr;
        if (!userID)
            return;
        if (auto* delegate = dynamic_cast<KTAAppDelegate*>(NSApplication::sharedApplication()->delegate()))
            delegate->startChatWithServer(userID.get());
        return;
    }
    if (action == "disconnect") {
        VSmartPtr<VString> name = record ? record->stringForKey(VSTR("name")) : nullptr;
        std::string shownName = name ? utf8(name.get()) : loc("Unnamed user");
        std::shared_ptr<NSAlert> alert = NSAlert::create();
        alert->setMessageText(loc("Active Connections"));
        alert->addButtonWithTitle(loc("Disconnect"));
        alert->addButtonWithTitle(loc("Cancel"));
        alert->setInformativeText(fillObject(loc("This will disconnect %@. Continue?"), shownName));
        if (alert->runModal() != NSAlert::kFirstButtonReturn) {
            logAction(kModule, this, "cancel.");
            return;
        }
    }
    if (m_agent)
        m_agent->sessionAction(sid, VString::stringWithUTF8String(action.c_str()), nullptr);
}

void KTAConnectionsInformer::disconnectAll()
{
    logMessage(kModule, this, 3, "disconnecting all own sessions.");
    VSmartPtr<VString> own;
    if (VSmartPtr<VSystemSessionsManager> manager = VSystemSessionsManager::shared()) {
        if (VSmartPtr<VSystemSession> current = manager->currentSession())
            own = current->sessionID();
    }
    if (!own)
        return;
    std::vector<std::string> sessions;
    for (const auto& entry : m_itemViewMap)
        sessions.push_back(entry.first);
    for (const std::string& sidText : sessions) {
        VSmartPtr<VString> sid = VString::stringWithUTF8String(sidText.c_str());
        VSmartPtr<VDictionary> record = recordForSession(sid.get());
        VSmartPtr<VString> systemSessionID = record ? record->stringForKey(VSTR("systemSessionID")) : nullptr;
        if (!systemSessionID || !systemSessionID->isEqual(own.get()))
            continue;
        logMessage(kModule, this, 3, "disconnecting: %s.", sidText.c_str());
        if (m_agent)
            m_agent->sessionAction(sid, VSTR("disconnect"), nullptr);
    }
}

bool KTAConnectionsInformer::windowShouldClose(NSWindow* sender)
{
    bool disconnectable = false;
    for (int64_t index = 0; m_clients && index < m_clients->count() && !disconnectable; ++index) {
        const VDictionary* record = vCast<VDictionary>(m_clients->rawObjectAtIndex(index));
        VSmartPtr<VArray> actions = record ? record->objectForKeyAsArray(VSTR("availableActions")) : nullptr;
        for (int64_t actionIndex = 0; actions && actionIndex < actions->count(); ++actionIndex) {
            if (textIs(vCast<VString>(actions->rawObjectAtIndex(actionIndex)), "disconnect"))
                disconnectable = true;
        }
    }
    if (disconnectable) {
        NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
        std::shared_ptr<NSAlert> alert = NSAlert::create();
        alert->setMessageText(loc("Active Connections"));
        alert->addButtonWithTitle(loc("Disconnect All"));
        alert->addButtonWithTitle(loc("Cancel"));
        alert->setInformativeText(loc("This will disconnect all active sessions. Continue?"));
        if (alert->runModal() == NSAlert::kFirstButtonReturn) {
            logAction(kModule, this, "disconnect all.");
            disconnectAll();
            return true;
        }
        logAction(kModule, this, "cancel.");
        return false;
    }
    if (sender) {
        sender->miniaturize();
        return false;
    }
    return true;
}
