/*
 * Manages the application's entry in the session's login items; the main bundle calls are the path
 * calls applied to mainBundlePath. Lookup, removal and the hide flag go through findItem, which
 * resolves stored items and compares their paths, while adding goes straight to the list without
 * looking for an existing entry. The list may be absent, and then lookups find nothing and changes
 * have no effect. From construction to destruction the list's change handler turns edits into a
 * notification.
 */
#include "foundation/runtime/appnap/VAutostartHelperMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VNotification.h"
#include "foundation/text/VString.h"
#include "host/CoreFoundation/VCFBundle.h"
#include "host/CoreServices/VHostLoginItems.h"

namespace {

const char* const kModule = "VAutostartLS";

}

VAutostartHelperMac::VAutostartHelperMac()
    : m_loginItems(VHostLoginItemList::createSessionLoginItems())
{
    if (m_loginItems) {
        // The handler captures nothing, so it holds no pointer to this object and posts without a
        // sender.
        m_loginItems->setChangeHandler([] {
            VNotificationCenter::defaultCenter()->postNotificationName(
                VString::stringWithCString(kItemsChangedNotification));
        });
    }
}

VAutostartHelperMac::~VAutostartHelperMac()
{
    // Ends the notifications with the helper's life, even if something else still holds the list.
    if (m_loginItems)
        m_loginItems->setChangeHandler(nullptr);
}

VSmartPtr<VAutostartHelperMac> VAutostartHelperMac::sharedInstance()
{
    return VClassFactory::singleton<VAutostartHelperMac>();
}

std::shared_ptr<VHostLoginItem> VAutostartHelperMac::findItem(const VSmartPtr<VString>& path)
{
    if (!m_loginItems || !path)
        return nullptr;
    // Items are resolved one at a time and the search stops at the first match, so unresolvable
    // items behind the match are not logged.
    for (const std::shared_ptr<VHostLoginItem>& item : m_loginItems->snapshot()) {
        std::string resolved;
        int32_t error = m_loginItems->resolve(*item, &resolved);
        if (error != 0) {
            logMessage(kModule, this, 3, "error: LSSharedFileListItemResolve(%p) returns %d, loginItem = \"%s\".",
                static_cast<const void*>(item.get()), error, item->entryPath().c_str());
            continue;
        }
        VSmartPtr<VString> itemPath = VString::stringWithCString(resolved.c_str());
        // The length test comes first and saves the case-insensitive comparison when the lengths
        // differ.
        if (itemPath && itemPath->length() == path->length()
            && itemPath->compareWithOptions(path, kVStringCompareCaseInsensitive) == 0)
            return item;
    }
    return nullptr;
}

bool VAutostartHelperMac::addItem(const VSmartPtr<VString>& path)
{
    if (!m_loginItems || !path)
        return false;
    int32_t error = m_loginItems->insertItemAtEnd(path->UTF8String(), true);
    if (error != 0) {
        logMessage(kModule, this, 1, "error: LSSharedFileListInsertItemURL(%N) returns %d.", path.get(), error);
        return false;
    }
    return true;
}

bool VAutostartHelperMac::removeItem(const VSmartPtr<VString>& path)
{
    std::shared_ptr<VHostLoginItem> item = findItem(path);
    // findItem gives null when there is no list, so a found item also means that m_loginItems can
    // be used.
    return item && m_loginItems->removeItem(*item) == 0;
}

bool VAutostartHelperMac::containsItem(const VSmartPtr<VString>& path)
{
    return findItem(path) != nullptr;
}

void VAutostartHelperMac::setHideOnLaunch(const VSmartPtr<VString>& path, bool hide)
{
    std::shared_ptr<VHostLoginItem> item = findItem(path);
    if (!item)
        return;
    int32_t error = m_loginItems->setHideOnLaunch(*item, hide);
    if (error != 0) {
        logMessage(kModule, this, 1, "error: LSSharedFileListItemSetProperty(%p, %s) returns %d.",
            static_cast<const void*>(item.get()), kHideOnLaunchProperty, error);
    }
}

VSmartPtr<VString> VAutostartHelperMac::mainBundlePath()
{
    // The resources folder is Contents/Resources inside the bundle.
    VSmartPtr<VString> resources = VString::stringWithCString(VCFBundle::mainBundleResourcesPath().c_str());
    // Two components are removed: /Applications/X.app/Contents/Resources becomes
    // /Applications/X.app/Contents and then /Applications/X.app.
    return resources->stringByDeletingLastPathComponent()->stringByDeletingLastPathComponent();
}

bool VAutostartHelperMac::addMainBundle()
{
    return addItem(mainBundlePath());
}

bool VAutostartHelperMac::removeMainBundle()
{
    return removeItem(mainBundlePath());
}

bool VAutostartHelperMac::containsMainBundle()
{
    return containsItem(mainBundlePath());
}

V_REGISTER_CLASS(VAutostartHelperMac)
