#pragma once

#include "foundation/net/MStreamSocketInfo.h"
#include "foundation/net/VSourceStreamBuffer.h"

// The input side of a client connection as the exchanges read it: a
// read-ahead buffer over the socket or TLS stream, so that the head reader and
// the chunked reader, which take a byte at a time, cost a call per byte and
// not a system call. Cancel and the socket question reach the stream below.
class VHTTPConnectionInputStream : public VSourceStreamBuffer, public MStreamSocketInfo {
    V_OBJECT(VHTTPConnectionInputStream, VSourceStreamBuffer, MStreamSocketInfo)
public:
    static constexpr uint64_t kBufferSize = 65536;

    explicit VHTTPConnectionInputStream(const VSmartPtr<VInputStream>& source)
        : VSourceStreamBuffer(source, kBufferSize)
        , m_below(source)
    {
    }
    ~VHTTPConnectionInputStream() override = default;

    void cancel() override
    {
        VSourceStreamBuffer::cancel();
        m_below->cancel();
    }

    void setReadTimeout(double seconds) override
    {
        VSourceStreamBuffer::setReadTimeout(seconds);
        m_below->setReadTimeout(seconds);
    }

    VSmartPtr<VSocket> socket() override
    {
        MStreamSocketInfo* info = vCast<MStreamSocketInfo>(m_below.get());
        return info ? info->socket() : nullptr;
    }

private:
    VSmartPtr<VInputStream> m_below;
};
