#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VArray;
class VDictionary;
class VSocketAddress;
class VString;

// What the tunnel server tells about the other computer ("peerinfo"):
// its addresses, machine UID, protocols and version. Immutable once made.
class KTHyperPeerInfo : public VObject {
    V_OBJECT(KTHyperPeerInfo, VObject)
public:
    explicit KTHyperPeerInfo(const VDictionary* record);
    ~KTHyperPeerInfo() override;

    VSmartPtr<VString> proto;
    // Null when absent or no numeric address.
    VSmartPtr<VSocketAddress> externalAddress;
    VSmartPtr<VSocketAddress> internalAddress;
    VSmartPtr<VString> machineUID;
    VSmartPtr<VArray> udpProtocols;
    int32_t versionMajor = 0;
    int32_t versionMinor = 0;
    VSmartPtr<VString> clientInfo;
    VSmartPtr<VArray> cryptMethods;
};
