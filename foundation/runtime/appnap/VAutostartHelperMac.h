#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <memory>

class VHostLoginItem;
class VHostLoginItemList;
class VString;

// The running application's place among the session's login items: adds,
// removes and finds an item by its path (compared without regard to letter
// case) and sets its hide-on-launch flag. Whenever the login items change,
// whoever changed them, it posts "VAutostartItemsChanged" (no sender, no user
// information) on the default notification centre, on the main thread.
//
// Used from the main thread only. The shared instance lives in the class
// registry ("VAutostartHelperMac").
class VAutostartHelperMac : public VObject {
    V_OBJECT(VAutostartHelperMac, VObject)
public:
    static constexpr const char* kItemsChangedNotification = "VAutostartItemsChanged";
    static constexpr const char* kHideOnLaunchProperty = "com.apple.loginitem.HideOnLaunch";

    VAutostartHelperMac();
    ~VAutostartHelperMac() override;

    static VSmartPtr<VAutostartHelperMac> sharedInstance();

    // The first item whose resolved path equals the path without regard to
    // case; items that cannot be resolved are skipped and logged.
    std::shared_ptr<VHostLoginItem> findItem(const VSmartPtr<VString>& path);
    // An item for the path at the end of the list, hidden on launch.
    bool addItem(const VSmartPtr<VString>& path);
    bool removeItem(const VSmartPtr<VString>& path);
    bool containsItem(const VSmartPtr<VString>& path);
    void setHideOnLaunch(const VSmartPtr<VString>& path, bool hide);

    bool addMainBundle();
    bool removeMainBundle();
    bool containsMainBundle();

    // The application bundle the program runs from.
    static VSmartPtr<VString> mainBundlePath();

    bool hasLoginItems() const { return m_loginItems != nullptr; }

private:
    std::shared_ptr<VHostLoginItemList> m_loginItems;
};
