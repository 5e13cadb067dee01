/*
 * Copies the constructor's smart pointers and releases them in the destructor, both defined here,
 * where the transport and run loop classes that the header merely forward-declares are included.
 */
#include "Engine/KTP/Server/KTPChannelParams.h"

#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "foundation/threads/VRunLoop.h"

KTPChannelParams::KTPChannelParams(const VSmartPtr<KTPServerParams>& serverParams, int64_t channel,
    const VSmartPtr<KTPTransportSrc>& src, const VSmartPtr<KTPTransportDest>& dest, const VSmartPtr<VRunLoop>& runLoop)
    : m_serverParams(serverParams)
    , m_channel(channel)
    , m_src(src)
    , m_dest(dest)
    , m_runLoop(runLoop)
{
}

KTPChannelParams::~KTPChannelParams() = default;
