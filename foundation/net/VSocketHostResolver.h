#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VObserverList.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VThread.h"

class VString;

// The reverse lookup of an address's host name, on a worker thread named
// "VSocketAddressResolver" that is registered with the class registry. The
// observers are performed on that thread with (the resolver, the address, the
// name or null) unless the resolver was cancelled; their targets are held
// from start until the worker has reported.
class VSocketHostResolver : public VObject {
    V_OBJECT(VSocketHostResolver, VObject)
public:
    using Observers = VObserverList<VSmartPtr<VSocketHostResolver>, VSmartPtr<VSocketAddress>, VSmartPtr<VString>>;

    ~VSocketHostResolver() override;

    // The name of the address, or null; on the calling thread.
    virtual VSmartPtr<VString> resolveBlocking(const VSmartPtr<VSocketAddress>& address) = 0;

    // Starts the lookup of the address given at creation; a second call does
    // nothing.
    void start();
    void cancel();

    Observers& observers() { return m_observers; }
    VSmartPtr<VSocketAddress> address();

protected:
    explicit VSocketHostResolver(const VSmartPtr<VSocketAddress>& address) : m_address(address) { }

private:
    void lookup();

    VMutexInlineRec m_mutex;
    VSmartPtr<VSocketAddress> m_address;
    VSmartPtr<VThread> m_thread;
    bool m_cancelled = false;
    bool m_targetsRetained = false;
    Observers m_observers;
};
