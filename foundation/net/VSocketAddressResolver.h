#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VObserverList.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VThread.h"

class VArray;
class VDictionary;
class VSocketAddress;
class VString;

// Looks a host name up in the name service: on the calling thread
// (resolveBlocking), on a worker thread while the caller waits (resolve), or
// on a worker thread that reports to the observers (resolveAsync). A resolver
// runs one lookup. The worker thread is named "VSocketAddressResolver" and is
// registered with the class registry, so program termination waits for it.
//
// Observers are performed on the worker thread with (the resolver, the host,
// the addresses or null); their targets are held from resolveAsync until the
// worker has reported. cancel stops the reports and releases a waiting
// resolve at once; a lookup already under way is not interrupted, and a
// cancelled resolver starts none.
//
// The mutex guards every field; the lookup itself runs without it, and the
// observers are performed without it.
class VSocketAddressResolver : public VObject, public MCancellable {
    V_OBJECT(VSocketAddressResolver, VObject, MCancellable)
public:
    using Observers = VObserverList<VSmartPtr<VSocketAddressResolver>, VSmartPtr<VString>, VSmartPtr<VArray>>;

    // A new resolver on the system's name service.
    static VSmartPtr<VSocketAddressResolver> create();

    // The first IPv4 or IPv6 address of the host in the name service's order,
    // or null; on the calling thread.
    static VSmartPtr<VSocketAddress> firstAddressOfHost(const VSmartPtr<VString>& host);
    // The first element of the dictionary's array under the trimmed host,
    // read as an IP literal; null when any step finds nothing.
    static VSmartPtr<VSocketAddress> addressFromHostsDictionary(const VSmartPtr<VString>& host,
        const VSmartPtr<VDictionary>& hosts);

    ~VSocketAddressResolver() override;

    // The addresses of the host in the name service's order, or null when
    // there are none.
    virtual VSmartPtr<VArray> resolveBlocking(const VSmartPtr<VString>& host) = 0;
    virtual VSmartPtr<VArray> resolve(const VSmartPtr<VString>& host);
    virtual void resolveAsync(const VSmartPtr<VString>& host);
    void cancel() override;

    Observers& observers() { return m_observers; }
    bool isCancelled();

protected:
    VSocketAddressResolver() = default;

private:
    void lookup();

    VMutexInlineRec m_mutex;
    VConditionInline m_condition;
    VSmartPtr<VThread> m_thread;
    VSmartPtr<VString> m_host;
    bool m_cancelled = false;
    bool m_targetsRetained = false;
    bool m_finished = false;
    VSmartPtr<VArray> m_result;
    Observers m_observers;
};
