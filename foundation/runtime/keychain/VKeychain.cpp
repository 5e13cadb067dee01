#include "foundation/runtime/keychain/VKeychain.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

namespace {

VSmartPtr<VMutableDictionary> genericQuery(const char* key, const VSmartPtr<VString>& value)
{
    VSmartPtr<VMutableDictionary> query = VMutableDictionary::dictionary();
    query->setObjectForKey(VSTR("genericPassword"), VSTR("class"));
    query->setObjectForKey(value, VString::stringWithUTF8String(key));
    return query;
}

}

VSmartPtr<VKeychain> VKeychain::sharedInstance() { return VClassFactory::singleton<VKeychain>(); }

VResult VKeychain::removePasswordForAccount(const VSmartPtr<VString>& account)
{
    return deleteItems(genericQuery("account", account));
}

VResult VKeychain::setPasswordForAccount(const VSmartPtr<VData>& password, const VSmartPtr<VString>& account)
{
    VSmartPtr<VMutableDictionary> attributes = genericQuery("account", account);
    attributes->setObjectForKey(account, VSTR("service"));
    attributes->setObjectForKey(password, VSTR("data"));
    return updateItem(genericQuery("account", account), attributes);
}

VSmartPtr<VData> VKeychain::passwordForAccount(const VSmartPtr<VString>& account)
{
    VSmartPtr<VData> data;
    if (copyItemData(genericQuery("account", account), &data) != 0)
        return nullptr;
    return data;
}

VSmartPtr<VDictionary> VKeychain::attributesForService(const VSmartPtr<VString>& service)
{
    VSmartPtr<VDictionary> attributes;
    if (copyItemAttributes(genericQuery("service", service), &attributes) != 0)
        return nullptr;
    return attributes;
}

VSmartPtr<VData> VKeychain::passwordForService(const VSmartPtr<VString>& service)
{
    VSmartPtr<VData> data;
    if (copyItemData(genericQuery("service", service), &data) != 0)
        return nullptr;
    return data;
}

VResult VKeychain::setItemForService(const VSmartPtr<VString>& service,
    const VSmartPtr<VMutableDictionary>& attributes, const VSmartPtr<VData>& data)
{
    if (!attributes)
        return kVResultFail;
    attributes->setObjectForKey(VSTR("genericPassword"), VSTR("class"));
    attributes->setObjectForKey(data, VSTR("data"));
    attributes->setObjectForKey(service, VSTR("service"));
    return updateItem(genericQuery("service", service), attributes);
}

VResult VKeychain::removeItemsForService(const VSmartPtr<VString>& service)
{
    return deleteItems(genericQuery("service", service));
}
