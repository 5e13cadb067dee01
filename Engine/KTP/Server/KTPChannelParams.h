#pragma once

#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class KTPTransportDest;
class KTPTransportSrc;
class VRunLoop;

// What a channel module's start receives from the session server: the
// session's parameters, the channel number, the two halves of the session's
// transport and the server's run loop. Made once per started channel and not
// changed afterwards, so it may be read from any thread.
class KTPChannelParams : public VObject {
    V_OBJECT(KTPChannelParams, VObject)
public:
    KTPChannelParams(const VSmartPtr<KTPServerParams>& serverParams, int64_t channel, const VSmartPtr<KTPTransportSrc>& src,
        const VSmartPtr<KTPTransportDest>& dest, const VSmartPtr<VRunLoop>& runLoop);
    ~KTPChannelParams() override;

    const VSmartPtr<KTPServerParams>& serverParams() const { return m_serverParams; }
    int64_t channel() const { return m_channel; }
    const VSmartPtr<KTPTransportSrc>& transportSrc() const { return m_src; }
    const VSmartPtr<KTPTransportDest>& transportDest() const { return m_dest; }
    const VSmartPtr<VRunLoop>& runLoop() const { return m_runLoop; }

private:
    const VSmartPtr<KTPServerParams> m_serverParams;
    const int64_t m_channel;
    const VSmartPtr<KTPTransportSrc> m_src;
    const VSmartPtr<KTPTransportDest> m_dest;
    const VSmartPtr<VRunLoop> m_runLoop;
};
