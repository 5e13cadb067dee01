#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

class VArray;
class VData;
class VDictionary;
class VMutableDictionary;
class VString;

// The system keychain's generic passwords, stored under an account or a
// service name, and item queries as foundation dictionaries. A query or an
// item's attributes use the keys "class" (only "genericPassword"), "account",
// "service", "server", "label", "desc", "cdate", "mdate" (dates), "generic"
// (string or data) and, toward the keychain only, "data" (the secret).
//
// The account and service operations are written here on top of the five
// query operations that an implementation provides. Failures answer -1 (or
// null for the look-ups). sharedInstance is the registry's singleton; any
// thread.
class VKeychain : public VObject {
    V_OBJECT(VKeychain, VObject)
public:
    static VSmartPtr<VKeychain> sharedInstance();

    [[nodiscard]] virtual VResult removePasswordForAccount(const VSmartPtr<VString>& account);
    // Adds or updates the item of the account, whose service is the account.
    [[nodiscard]] virtual VResult setPasswordForAccount(const VSmartPtr<VData>& password,
        const VSmartPtr<VString>& account);
    virtual VSmartPtr<VData> passwordForAccount(const VSmartPtr<VString>& account);
    virtual VSmartPtr<VDictionary> attributesForService(const VSmartPtr<VString>& service);
    virtual VSmartPtr<VData> passwordForService(const VSmartPtr<VString>& service);
    // Adds or updates the service's item; the attributes get the class, the
    // data and the service added in place.
    [[nodiscard]] virtual VResult setItemForService(const VSmartPtr<VString>& service,
        const VSmartPtr<VMutableDictionary>& attributes, const VSmartPtr<VData>& data);
    [[nodiscard]] virtual VResult removeItemsForService(const VSmartPtr<VString>& service);

    // The first matching item's attributes.
    [[nodiscard]] virtual VResult copyItemAttributes(const VSmartPtr<VDictionary>& query,
        VSmartPtr<VDictionary>* attributes) = 0;
    // Every matching item's attributes; -1 when none matches.
    [[nodiscard]] virtual VResult copyAllItemAttributes(const VSmartPtr<VDictionary>& query,
        VSmartPtr<VArray>* items) = 0;
    // The first matching item's secret.
    [[nodiscard]] virtual VResult copyItemData(const VSmartPtr<VDictionary>& query, VSmartPtr<VData>* data) = 0;
    [[nodiscard]] virtual VResult deleteItems(const VSmartPtr<VDictionary>& query) = 0;
    // Updates the matching item, or adds one with the attributes.
    [[nodiscard]] virtual VResult updateItem(const VSmartPtr<VDictionary>& query,
        const VSmartPtr<VDictionary>& attributes) = 0;
};
