#pragma once

#include "Engine/KTP/MKTPTransportCallback.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

// One entry of the receive side's handler list: the channel, the handler that
// takes its bytes (retained) and the handler's owner (retained, may be null).
class KTPTransportChannelInfo : public VObject {
    V_OBJECT(KTPTransportChannelInfo, VObject)
public:
    KTPTransportChannelInfo(int64_t channel, MKTPTransportCallback* handler, VObject* owner)
        : channel(channel)
        , handler(handler)
        , owner(owner)
    {
    }

    const int64_t channel;
    const VSmartPtr<MKTPTransportCallback> handler;
    const VSmartPtr<VObject> owner;
};
