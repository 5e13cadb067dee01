#pragma once

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterJob.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterSystem.h"
#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class KTVirtualPrinterConnection;
class VRunLoop;
class VServerSocket;
class VSocket;

// The process-wide server of the virtual-printer socket, which the printer
// driver's backend connects to with each printed document
// (KTVirtualPrinterConnection parses its stream). Printer modules listen for
// jobs; every listener hears of every job.
//
// Accepts and reads run on the run loop given to start, and the job, log and
// error listeners are called there, under the server's signal lock: listeners
// are added and removed from any thread, but never while the caller holds a
// lock that a listener takes.
//
// Several printer modules share the server: each start is counted, and only
// the stop that matches the last start stops accepting, so one session's end
// keeps the others' jobs coming. Who connects is checked: only root and the
// printing system's user (a setting, "lp" by default) are served, others are
// logged and closed. A job above the length limit (a setting, 512 MiB by
// default) ends its connection.
class KTVirtualPrinterServer : public VObject {
    V_OBJECT(KTVirtualPrinterServer, VObject)
public:
    static constexpr uint64_t kDefaultMaxJobLength = uint64_t(512) << 20;
    static constexpr char kDefaultDriverUser[] = "lp";

    KTVirtualPrinterServer();
    ~KTVirtualPrinterServer() override;

    // The registry's one instance.
    static VSmartPtr<KTVirtualPrinterServer> sharedServer();

    // Makes a new listener and a new connection list and starts accepting on
    // the run loop. -1 when no listener could be made, or the listen result.
    VResult start(const VSmartPtr<VRunLoop>& runLoop);
    // Undoes one successful start; the last one cancels accepting and stops
    // every listed connection's reading.
    void stop();
    // How many starts are not yet stopped.
    int32_t startCount();

    void setDriverUserName(const VSmartPtr<VString>& name);
    void setMaxJobLength(uint64_t length);
    uint64_t maxJobLength();
    uint32_t driverPlatformTag();

    // Used by the platform part and the connections.
    void setListener(const VSmartPtr<VServerSocket>& listener);
    VSmartPtr<VServerSocket> listener();
    VSmartPtr<VRunLoop> runLoop();
    VSmartPtr<VArray> connections();
    void removeConnection(KTVirtualPrinterConnection* connection);

    // Listeners: (printer name, job); (driver log text); (received version,
    // expected version).
    template <class Target, class Method> void addJobListener(Target* target, Method method)
    {
        VMutexLocker locker(m_signalLock);
        m_jobSignal.addMemberListener(target, method);
    }
    template <class Target, class Method> void addLogListener(Target* target, Method method)
    {
        VMutexLocker locker(m_signalLock);
        m_logSignal.addMemberListener(target, method);
    }
    template <class Target, class Method> void addErrorListener(Target* target, Method method)
    {
        VMutexLocker locker(m_signalLock);
        m_errorSignal.addMemberListener(target, method);
    }
    template <class Target> void removeListenersOfTarget(const Target* target)
    {
        VMutexLocker locker(m_signalLock);
        const void* identity = vSelectorTargetIdentity(target);
        m_jobSignal.removeIdentity(identity);
        m_logSignal.removeIdentity(identity);
        m_errorSignal.removeIdentity(identity);
    }

    void fireJob(const VSmartPtr<VString>& printerName, const VSmartPtr<KTVirtualPrinterJob>& job);
    void fireLog(const VSmartPtr<VString>& text);
    void fireError(int32_t version, int32_t expected);

    // Whether a peer of this user may deliver jobs.
    bool isAllowedPeer(uint32_t user);

private:
    void acceptNext();
    void accepted(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket);
    void retryAccept(VSmartPtr<VServerSocket> listener);
    bool admit(const VSmartPtr<VSocket>& socket);

    VMutexInlineRec m_mutex;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VServerSocket> m_listener;
    VSmartPtr<KTVirtualPrinterSystem> m_system;
    VSmartPtr<VMutableArray> m_connections;
    // Running connections of a listener that a later start replaced.
    VSmartPtr<VMutableArray> m_retired;
    VSmartPtr<VString> m_driverUserName;
    uint64_t m_maxJobLength = kDefaultMaxJobLength;
    int32_t m_startCount = 0;
    bool m_retrying = false;

    VMutexInlineRec m_signalLock;
    VCallback<VSmartPtr<VString>, VSmartPtr<KTVirtualPrinterJob>> m_jobSignal;
    VCallback<VSmartPtr<VString>> m_logSignal;
    VCallback<int32_t, int32_t> m_errorSignal;
};
