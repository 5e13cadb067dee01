#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

class VArray;
class VDictionary;
class VSocketAddress;
class VString;

// The machine's network interfaces and their addresses. Each entry is a
// mutable dictionary: "name", "friendlyName", "orderIndex", "address",
// "netmask", "bcast", "address_v6", "addresses", "ether", "isLinkActive",
// "up", "loopback". Callers make a fresh list through the class registry for
// every query; nothing is kept between calls, and each call builds
// everything on the caller's thread.
class VNetIfaceList : public VObject {
    V_OBJECT(VNetIfaceList, VObject)
public:
    // A new list of the first implementation, or null.
    static VSmartPtr<VNetIfaceList> create();

    // From "name" to entry, built from interfaces with the same flag.
    virtual VSmartPtr<VDictionary> interfacesByName(bool includeInactive);
    // Entries in the system's order; without inactive ones only the
    // link-active entries that have "address" or "address_v6".
    virtual VSmartPtr<VArray> interfaces(bool includeInactive) = 0;
    // The active entry with the smallest "orderIndex" below 9,999; null when
    // there is none.
    virtual VSmartPtr<VString> primaryInterfaceName();
    // 0 and the gateway of the routing table's first route, or -1.
    [[nodiscard]] virtual VResult defaultGateway(VSmartPtr<VSocketAddress>* gateway) = 0;
    // For each active entry in order: its "addresses", or its "address".
    virtual VSmartPtr<VArray> allAddresses();
};
