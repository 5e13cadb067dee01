#pragma once

#include "agent/MKTAgent.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSWindowController.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class KTAConnectionsInformer;
class NSButton;
class NSImageView;
class NSObject;
class NSScrollView;
class NSTextField;
class NSTimer;

// One row of the informer: the party's icon, name and machine UID, the login
// session it sees, the service, the running time and the session's action
// buttons. Built in code; main thread only.
class KTAConnectionsInformerItemView : public NSView {
public:
    static constexpr double kSessionNameHeight = 14;

    KTAConnectionsInformerItemView();

    static std::string imageForAction(const VString* action);
    static std::string tooltipForAction(const VString* action);
    static int stateForAction(const VString* action);
    // Rebuilds the buttons, one per known action key, in order.
    void setupButtonsWithAvailableActions(const VArray* actions, bool isOwnSession);
    const std::map<std::string, std::shared_ptr<NSButton>>& actionButtonsMap() const { return m_actionButtonsMap; }
    // The buttons in the order they were made.
    const std::vector<NSButton*>& actionButtons() const { return m_actionButtonsOrder; }

    NSTextField* nameLabel() const { return m_nameLabel.get(); }
    NSTextField* machineUIDLabel() const { return m_machineUIDLabel.get(); }
    NSTextField* sessionNameLabel() const { return m_sessionNameLabel.get(); }
    NSTextField* typeLabel() const { return m_typeLabel.get(); }
    NSTextField* durationLabel() const { return m_durationLabel.get(); }
    NSImageView* iconView() const { return m_iconView.get(); }

    void setConnectTS(VTime connectTS, VTime oldSessionsDuration);
    void updateDuration();
    void setHaveSeparator(bool haveSeparator);
    bool haveSeparator() const { return m_haveSeparator; }
    void setHaveSessionName(bool haveSessionName);
    double sessionNameHeight() const { return m_sessionNameHeightConstraint->constant(); }
    // The row's height after its constraints.
    double fittingHeight() const;
    void updateColors();
    void drawRect(const NSRect& dirtyRect) override;

private:
    std::shared_ptr<NSImageView> m_iconView;
    std::shared_ptr<NSTextField> m_nameLabel;
    std::shared_ptr<NSTextField> m_machineUIDLabel;
    std::shared_ptr<NSTextField> m_sessionNameLabel;
    std::shared_ptr<NSTextField> m_typeLabel;
    std::shared_ptr<NSTextField> m_durationLabel;
    std::shared_ptr<NSLayoutConstraint> m_sessionNameHeightConstraint;
    std::shared_ptr<NSView> m_buttonsView;
    std::map<std::string, std::shared_ptr<NSButton>> m_actionButtonsMap;
    std::vector<NSButton*> m_actionButtonsOrder;
    VTime m_connectTS;
    VTime m_oldSessionsDuration;
    bool m_haveSeparator = false;
};

// The document view of the informer's list; it asks the informer to follow
// its height on the next pass of the main loop.
class KTAConnectionsInformerItemsView : public NSView {
public:
    explicit KTAConnectionsInformerItemsView(KTAConnectionsInformer* informer) : m_informer(informer) { }
    void setFrame(const NSRect& frame) override;
    void detach() { m_informer = nullptr; }

private:
    KTAConnectionsInformer* m_informer;
};

// The floating window "Active Connections": one row per incoming session
// that concerns this login session (its own sessions and every screen
// sharing session), with the session's actions forwarded to the service
// through the agent. The main window makes it, tells it to update and shows
// or hides it; the informer never listens to the agent itself. The agent is
// not retained: the main window keeps it alive. Termination asks the window
// whether it may close. Main thread only.
class KTAConnectionsInformer : public NSWindowController {
public:
    static constexpr double kWidth = 300;
    static constexpr double kMaxListHeight = 140;
    static constexpr int64_t kWindowLevel = 103;
    static constexpr uint64_t kCollectionBehavior = 257;
    static constexpr double kDurationInterval = 1.0;
    static constexpr const char* kDisallowMiniaturizationKey = "connInformerDisallowMiniaturization";

    explicit KTAConnectionsInformer(MKTAgent* agent);
    ~KTAConnectionsInformer() override;

    VSmartPtr<VArray> clients() const { return m_clients; }
    void updateState();
    void updateWindowFrame();
    static std::string serviceTypeString(const VString* serviceType);
    void updateDuration();
    void itemAction(NSButton* sender);
    void disconnectAll();
    bool windowShouldClose(NSWindow* sender) override;

    // What tests read back.
    NSScrollView* scrollView() const { return m_scrollView.get(); }
    KTAConnectionsInformerItemsView* itemsView() const { return m_itemsView.get(); }
    // The rows in list order.
    std::vector<KTAConnectionsInformerItemView*> itemViews() const;
    KTAConnectionsInformerItemView* itemViewForSession(const std::string& sessionID) const;
    NSTimer* updateTimer() const { return m_updateTimer; }
    const std::vector<std::shared_ptr<NSLayoutConstraint>>& listConstraints() const { return m_listConstraints; }

protected:
    std::shared_ptr<NSWindow> loadWindow() override;

private:
    void stopTimer();
    VSmartPtr<VDictionary> recordForSession(const VString* sessionID) const;

    MKTAgent* m_agent;
    std::shared_ptr<NSScrollView> m_scrollView;
    std::shared_ptr<KTAConnectionsInformerItemsView> m_itemsView;
    VSmartPtr<VMutableArray> m_clients;
    std::map<std::string, std::shared_ptr<KTAConnectionsInformerItemView>> m_itemViewMap;
    std::vector<std::string> m_itemOrder;
    std::vector<std::shared_ptr<NSLayoutConstraint>> m_listConstraints;
    NSTimer* m_updateTimer = nullptr;
};
