/*
 * Keeps delivered notifications in a list in memory and shows them through the window bridge when
 * one is active. Delivery asks the delegate whether to present, drops an earlier entry with the
 * same identifier and stores its own copy; activate later reports a click on a stored entry to the
 * delegate.
 */
#include "host/AppKit/NSUserNotification.h"

#include "host/AppKit/VHostWindowBridge.h"

#include <algorithm>

NSUserNotificationCenter* NSUserNotificationCenter::defaultUserNotificationCenter()
{
    static NSUserNotificationCenter* center = new NSUserNotificationCenter;
    return center;
}

void NSUserNotificationCenter::deliverNotification(const NSUserNotification& notification)
{
    NSUserNotification delivered = notification;
    delivered.activationType = NSUserNotification::kActivationTypeNone;
    delivered.presented = m_delegate && m_delegate->userNotificationCenterShouldPresentNotification(this, delivered);
    // Notifications without an identifier never replace each other; they are listed side by side.
    if (!delivered.identifier.empty()) {
        std::erase_if(m_delivered,
            [&delivered](const NSUserNotification& entry) { return entry.identifier == delivered.identifier; });
    }
    m_delivered.push_back(std::move(delivered));
    if (VHostWindowBridge* bridge = VHostWindowBridge::active())
        bridge->showNotification(m_delivered.back());
}

bool NSUserNotificationCenter::activate(size_t index, NSUserNotification::ActivationType type)
{
    if (index >= m_delivered.size())
        return false;
    // The delegate may remove the delivered notifications.
    NSUserNotification clicked = m_delivered[index];
    // Only the copy carries the click's type; the listed entry keeps kActivationTypeNone.
    clicked.activationType = type;
    if (m_delegate)
        m_delegate->userNotificationCenterDidActivateNotification(this, clicked);
    return true;
}

void NSUserNotificationCenter::resetForTesting()
{
    m_delegate = nullptr;
    m_delivered.clear();
}
