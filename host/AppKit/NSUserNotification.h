#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// A notification for the user: the banner's texts, its action button and the
// identifier and user info its poster reads back when the user clicks it.
struct NSUserNotification {
    enum ActivationType { kActivationTypeNone = 0, kContentsClicked = 1, kActionButtonClicked = 2 };

    std::string title;
    std::string subtitle;
    std::string informativeText;
    bool hasActionButton = true;
    std::string actionButtonTitle;
    std::string identifier;
    std::map<std::string, std::string> userInfo;
    ActivationType activationType = kActivationTypeNone;
    // Whether the centre showed it as a banner (its delegate's answer).
    bool presented = false;
};

class NSUserNotificationCenter;

class NSUserNotificationCenterDelegate {
public:
    virtual ~NSUserNotificationCenterDelegate() = default;
    virtual bool userNotificationCenterShouldPresentNotification(NSUserNotificationCenter*, const NSUserNotification&)
    {
        return false;
    }
    virtual void userNotificationCenterDidActivateNotification(NSUserNotificationCenter*, const NSUserNotification&) { }
};

// The application's notification centre as a recorder: delivered
// notifications stay listed until removed; a delivered one with the same
// identifier replaces the earlier. Tests click one with activate, as the user
// would in the notification banner; on a display the desktop's notification
// server shows it too, and the person's click activates it. The delegate is not owned; whoever sets
// it clears it before it goes. Main thread only.
class NSUserNotificationCenter {
public:
    static NSUserNotificationCenter* defaultUserNotificationCenter();

    NSUserNotificationCenterDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSUserNotificationCenterDelegate* delegate) { m_delegate = delegate; }

    void deliverNotification(const NSUserNotification& notification);
    const std::vector<NSUserNotification>& deliveredNotifications() const { return m_delivered; }
    void removeAllDeliveredNotifications() { m_delivered.clear(); }

    // The user clicks the delivered notification at that index; false when
    // there is none.
    bool activate(size_t index, NSUserNotification::ActivationType type);

    void resetForTesting();

private:
    NSUserNotificationCenterDelegate* m_delegate = nullptr;
    std::vector<NSUserNotification> m_delivered;
};
