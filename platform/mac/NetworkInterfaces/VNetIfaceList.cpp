/*
 * Answers questions about the machine's network interfaces from the list that a subclass builds in
 * interfaces(). Each query asks for a new list and walks it once, treating a null list as empty
 * and passing over entries that are not dictionaries.
 */
#include "platform/mac/NetworkInterfaces/VNetIfaceList.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

VSmartPtr<VNetIfaceList> VNetIfaceList::create()
{
    return VClassFactory::create<VNetIfaceList>();
}

// Entries without a name are left out, and a later entry replaces an earlier one of the same name.
VSmartPtr<VDictionary> VNetIfaceList::interfacesByName(bool includeInactive)
{
    VSmartPtr<VMutableDictionary> byName = VMutableDictionary::dictionary();
    VSmartPtr<VArray> entries = interfaces(includeInactive);
    for (int64_t i = 0; entries && i < entries->count(); ++i) {
        VSmartPtr<VDictionary> entry = entries->objectAtIndex(i).cast<VDictionary>();
        if (VSmartPtr<VString> name = entry ? entry->objectForKeyAsString(VSTR("name")) : VSmartPtr<VString>())
            byName->setObjectForKey(entry, name);
    }
    return byName;
}

VSmartPtr<VString> VNetIfaceList::primaryInterfaceName()
{
    VSmartPtr<VArray> entries = interfaces(false);
    VSmartPtr<VString> primary;
    int32_t smallest = 9999;
    for (int64_t i = 0; entries && i < entries->count(); ++i) {
        VSmartPtr<VDictionary> entry = entries->objectAtIndex(i).cast<VDictionary>();
        VSmartPtr<VNumber> order = entry ? entry->objectForKeyAsNumber(VSTR("orderIndex")) : VSmartPtr<VNumber>();
        // The strict comparison keeps the first of equal entries: with orders 5, 3, 3 the second
        // entry wins. An order of 9999 or more is never chosen.
        if (order && order->intValue() < smallest) {
            smallest = order->intValue();
            primary = entry->objectForKeyAsString(VSTR("name"));
        }
    }
    return primary;
}

VSmartPtr<VArray> VNetIfaceList::allAddresses()
{
    VSmartPtr<VMutableArray> all = VMutableArray::array();
    VSmartPtr<VArray> entries = interfaces(false);
    for (int64_t i = 0; entries && i < entries->count(); ++i) {
        VSmartPtr<VDictionary> entry = entries->objectAtIndex(i).cast<VDictionary>();
        if (!entry)
            continue;
        // An "addresses" array wins even when it is empty; "address" is used only when there is no
        // such array.
        if (VSmartPtr<VArray> addresses = entry->objectForKeyAsArray(VSTR("addresses")))
            all->addObjectsFromArray(addresses.get());
        else if (VSmartPtr<VObject> address = entry->objectForKey(VSTR("address")))
            all->addObject(address);
    }
    return all;
}
