#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"

#include <cstdint>

class VData;
class VRunLoop;
class VSSLCertificate;
class VString;

// Result codes of TLS sessions.
inline constexpr int32_t kVResultSSLNegotiationFailed = -12000;
inline constexpr int32_t kVResultSSLChainDoesNotVerify = -12001;
inline constexpr int32_t kVResultSSLCommonNameMismatch = -12002;
inline constexpr int32_t kVResultSSLSelfSigned = -12003;
inline constexpr int32_t kVResultSSLNoAltNameMatches = -12004;

// TLS as a layer over any pair of streams. A caller makes one through the
// class registry ("VSSLStream"), starts it as a client (host name and flags)
// or a server (PEM chain and key) over an input and an output stream, and
// then reads and writes through the two TLS streams it hands out. The
// handshake runs by itself on the first read, wait or write, or explicitly,
// blocking or on a run loop; a client checks the server's certificate and
// host name when the handshake is done, unless its flags say otherwise.
class VSSLStream : public VObject {
    V_OBJECT(VSSLStream, VObject)
public:
    using Completion = VSelectorMethod<int32_t>;

    // Prepares a client session; nothing is sent yet. A failure leaves the
    // pair as it was.
    virtual VResult startClient(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
        const VSmartPtr<VString>& hostName, int32_t flags)
        = 0;
    virtual VResult startServer(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
        const VSmartPtr<VData>& certificateChain, const VSmartPtr<VData>& privateKey)
        = 0;
    virtual VResult handshake() = 0;
    // The completion gets 0 or the failure, on the loop's thread.
    virtual void handshakeAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<Completion>& completion) = 0;
    // Stops the asynchronous handshake's wait for input and the asynchronous
    // write under way on the output beneath.
    virtual void cancelAsync() = 0;
    virtual VSmartPtr<VInputStream> inputStream() = 0;
    virtual VSmartPtr<VOutputStream> outputStream() = 0;
    // Null when the peer showed no certificate.
    virtual VSmartPtr<VSSLCertificate> peerCertificate() = 0;

protected:
    VSSLStream() = default;
    ~VSSLStream() override = default;
};

class VSSLInputStream : public VInputStream {
    V_OBJECT(VSSLInputStream, VInputStream)
public:
    VResult waitReadable(double timeoutSeconds) override;

protected:
    VSSLInputStream() = default;
    ~VSSLInputStream() override = default;
};

class VSSLOutputStream : public VOutputStream {
    V_OBJECT(VSSLOutputStream, VOutputStream)
protected:
    VSSLOutputStream() = default;
    ~VSSLOutputStream() override = default;
};
