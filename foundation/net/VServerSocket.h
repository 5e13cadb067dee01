#pragma once

#include "foundation/net/VSocket.h"

class VServerSocket;

// The handler of acceptAsync, performed on the loop's thread with the server
// socket, the result and the accepted socket (null on failure).
using VServerSocketAcceptHandler = VSelectorMethod<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>;

// A socket that listens and accepts; every concrete socket class derives from
// it. One acceptAsync registration serves one connection: the handler calls
// acceptAsync again to accept the next. A pending acceptAsync holds its loop,
// and the loop holds the socket, until the connection arrives or
// cancelAcceptAsync.
class VServerSocket : public VSocket {
    V_OBJECT(VServerSocket, VSocket)
public:
    // A stream socket of the endpoint's address type bound to the endpoint;
    // null when bind fails.
    static VSmartPtr<VServerSocket> createBound(const VSmartPtr<VSocketEndpoint>& endpoint, bool reuseAddress);

    ~VServerSocket() override;

    virtual VResult listen(int32_t backlog) = 0;
    virtual VResult accept(VSmartPtr<VSocket>* socket) = 0;
    // waitReadable first: -102 becomes -2.
    virtual VResult acceptWithTimeout(VSmartPtr<VSocket>* socket, double timeout);
    // Registers for readability unless an accept is pending already; 0.
    virtual VResult acceptAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VServerSocketAcceptHandler>& handler,
        const char* name);
    virtual void cancelAcceptAsync();

protected:
    VServerSocket() = default;

    void removeAcceptRegistration();

    bool m_acceptPending = false;
    VSmartPtr<VRunLoop> m_acceptLoop;
    VSmartPtr<VServerSocketAcceptHandler> m_acceptHandler;

private:
    void acceptEvent(MObject* source, int32_t flags);
};
