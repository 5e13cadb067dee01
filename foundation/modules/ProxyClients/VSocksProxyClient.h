#pragma once

#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/net/VProxyClient.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VArray;
class VInputStreamAsyncReader;
class VMutableArray;
class VMutableData;
class VSocketAddressResolver;

// The SOCKS handshakes: version 5 ("socks", "socks5") without
// authentication or with a user name and password (RFC 1929), and version 4
// ("socks4") to the IPv4 addresses of the target, one after another.
// Registered under "VProxyClient".
//
// Every reply is read to its exact length, blocking or on the run loop, so
// the first byte after the handshake belongs to the tunnelled connection.
// The asynchronous handshakes run on the run loop's thread; the name
// resolution of SOCKS 4 runs on the resolver's thread and hands its result
// over to the loop. The client's recursive mutex is released around every
// blocking read and write, so cancel from another thread ends them. Log
// lines go to the module "VSocksProxy".
class VSocksProxyClient : public VProxyClient {
    V_OBJECT(VSocksProxyClient, VProxyClient)
public:
    VSocksProxyClient();
    ~VSocksProxyClient() override;

    bool supportsProxy(const VSmartPtr<VProxyInfo>& proxy) override;
    VResult handshake(const VSmartPtr<VString>& type, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const VSmartPtr<VHostEndpoint>& target,
        const VSmartPtr<VString>& user, const VSmartPtr<VString>& password) override;
    VResult handshakeAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VString>& type,
        const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
        const VSmartPtr<VHostEndpoint>& target, const VSmartPtr<VString>& user, const VSmartPtr<VString>& password,
        const VSmartPtr<Completion>& completion) override;
    void cancelHandshake() override;
    VSmartPtr<VInputStream> inputStream() override;
    VSmartPtr<VOutputStream> outputStream() override;
    void cancel() override;

private:
    enum State : int32_t {
        kStateGreeting = 0,
        kStateAuthentication = 1,
        kStateConnect = 2,
        kStateSocks4 = 3,
        // The rest of a SOCKS 5 reply after its first four bytes.
        kStateConnectNameLength = 4,
        kStateConnectTail = 5,
    };

    VResult handshake5(const VSmartPtr<VHostEndpoint>& target, const VSmartPtr<VString>& user,
        const VSmartPtr<VString>& password);
    VResult handshake4(const VSmartPtr<VHostEndpoint>& target);
    VResult writeBlocking(const void* bytes, uint64_t length);
    VResult readBlocking(void* buffer, uint64_t length);

    void writeAsync(const VSmartPtr<VMutableData>& bytes);
    void readAsync(uint64_t length);
    void onWritten(VSmartPtr<VOutputStream> stream, int32_t result);
    void onRead(int32_t result);
    void onResolved(VSmartPtr<VSocketAddressResolver> resolver, VSmartPtr<VString> host, VSmartPtr<VArray> addresses);
    void resolvedOnLoop(VSmartPtr<VArray> addresses);
    void nextSocks4Address();
    void complete(int32_t result);

    VMutexInlineRec m_mutex;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VInputStreamAsyncReader> m_reader;
    VSmartPtr<VOutputStream> m_output;
    bool m_cancelled = false;
    VSmartPtr<Completion> m_completion;
    VSmartPtr<VRunLoop> m_runLoop;
    // Room for the longest reply piece: a 255-byte name and its port.
    uint8_t m_reply[260];
    uint64_t m_replyLength = 0;
    VSmartPtr<VMutableData> m_authRequest;
    VSmartPtr<VMutableData> m_connectRequest;
    int32_t m_state = kStateGreeting;
    VSmartPtr<VMutableArray> m_socks4Addresses;
    VSmartPtr<VSocketAddressResolver> m_resolver;
    VSmartPtr<VSelectorMethod<int32_t>> m_readCompletion;
    VSmartPtr<VAsyncWriteCompletion> m_writeCompletion;
};
