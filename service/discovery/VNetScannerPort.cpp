/*
 * Drives the probes of all hosts from one thread without blocking on a single connection. scanLoop
 * walks the hosts again and again, and stepProbe moves each probe a step from new through
 * connecting and exchanging data to finished and done. The busy and progress flags collected in a
 * pass decide whether the loop ends, sleeps or goes round at once. The mutex is held during a pass
 * and released for listeners and for sleeping, which is when other threads get in.
 */
#include "service/discovery/VNetScannerPort.h"

#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/threads/VThread.h"
#include "service/discovery/VNetScannerServer.h"
#include "service/discovery/VNetScannerService.h"

VNetScannerPort::VNetScannerPort(bool waitForResolution) : m_waitForResolution(waitForResolution) { }

VNetScannerPort::~VNetScannerPort()
{
    // The loop holds no reference of its own, so its owner stops it first;
    // this only catches an owner that forgot.
    if (m_thread && VThread::currentThreadPointer() != m_thread.get())
        stop();
}

void VNetScannerPort::start()
{
    VMutexLocker locker(m_mutex);
    // The thread object remains after the loop has ended, so a second start does nothing until
    // stop clears it.
    if (m_thread)
        return;
    m_thread = VThread::threadWithMember(this, &VNetScannerPort::scanLoop, "VNetScannerPort", false);
    m_thread->start();
}

void VNetScannerPort::stop()
{
    VMutexLocker locker(m_mutex);
    if (!m_thread)
        return;
    VSmartPtr<VThread> thread = m_thread;
    thread->cancel();
    // The loop needs the mutex to reach its next check for cancellation, so joining with it held
    // would deadlock. m_thread is cleared only after the join, which keeps start from launching a
    // second loop meanwhile.
    locker.unlock();
    thread->join();
    locker.relock();
    m_thread = nullptr;
}

void VNetScannerPort::setInputComplete()
{
    VMutexLocker locker(m_mutex);
    m_inputComplete = true;
}

int32_t VNetScannerPort::peakConnecting()
{
    VMutexLocker locker(m_mutex);
    return m_peakConnecting;
}

void VNetScannerPort::endProbe(VNetScannerService* probe, int32_t* open)
{
    // The count drops only together with a socket, because stepProbe raises it where it sets one.
    if (probe->socket()) {
        probe->socket()->cancel();
        probe->setSocket(nullptr);
        --*open;
    }
    probe->setState(VNetScannerService::kStateDone);
}

void VNetScannerPort::stepProbe(VNetScannerServer* server, VNetScannerService* probe, int32_t* open, bool* busy,
    bool* progress, VMutexLocker& locker)
{
    switch (probe->state()) {
    case VNetScannerService::kStateNew: {
        // Marked busy so that the loop comes back for it. With 12 new probes and a limit of 10,
        // two wait here until others end; a slot stays taken until endProbe, not just until the
        // connection is made.
        if (*open >= m_maxConnecting) {
            *busy = true;
            return;
        }
        VSmartPtr<VSocketAddress> address = server->firstAddress();
        VSmartPtr<VSocketEndpoint> endpoint = VSocketEndpoint::create(address, probe->port());
        // A host without an address gives no socket, and the probe ends as failed.
        VSmartPtr<VSocket> socket = address ? VSocket::createStream(address->kind()) : nullptr;
        VResult result = socket ? socket->connect(endpoint) : VResult(kVResultFail);
        // NOTE: a connect on loopback may complete at once; the probe then
        // goes on like one whose connect is pending.
        if (result.m_code != kVResultSocketInProgress && result.m_code != kVResultOK) {
            // This socket was never counted or given to the probe, so it is cancelled here and not
            // through endProbe.
            if (socket)
                socket->cancel();
            probe->setState(VNetScannerService::kStateDone);
            return;
        }
        probe->setSocket(socket);
        probe->setState(VNetScannerService::kStateConnecting);
        // The connect timeout is measured from this moment.
        probe->setLastActivity(VNetScannerService::now());
        ++*open;
        if (*open > m_peakConnecting)
            m_peakConnecting = *open;
        *progress = true;
        *busy = true;
        return;
    }
    case VNetScannerService::kStateConnecting: {
        // Polls with a wait of zero, since waiting here would hold up the other probes and keep
        // the mutex.
        VResult result = probe->socket()->waitConnected(0);
        if (result.m_code == kVResultSocketInProgress) {
            if (VNetScannerService::now() - probe->lastActivity() > m_timeout)
                endProbe(probe, open);
            else
                *busy = true;
            return;
        }
        if (result < 0) {
            endProbe(probe, open);
            return;
        }
        probe->setState(VNetScannerService::kStateConnected);
        probe->setLastActivity(VNetScannerService::now());
        if (probe->step(m_timeout))
            *progress = true;
        *busy = true;
        return;
    }
    // Marked busy even without progress, so that the loop keeps coming back while the probe waits
    // for data.
    case VNetScannerService::kStateConnected:
    case VNetScannerService::kStateRequestSent:
    case VNetScannerService::kStateReading:
        if (probe->step(m_timeout))
            *progress = true;
        *busy = true;
        return;
    case VNetScannerService::kStateFinished:
        if (probe->valid() && !m_serviceFound.isEmpty()) {
            VSmartPtr<VNetScannerServer> protectedServer(server);
            // Released so that a listener can call methods that take the mutex, such as
            // serverForAddress. The probe is ended only afterwards, so its socket still counts as
            // open during the call.
            locker.unlock();
            m_serviceFound.invoke(VSmartPtr<VNetScannerIPRange>(this), protectedServer);
            locker.relock();
        }
        endProbe(probe, open);
        *progress = true;
        return;
    // A probe that is done sets neither flag and so does not keep the loop going.
    default:
        return;
    }
}

void VNetScannerPort::scanLoop()
{
    VSmartPtr<VThread> thread = VThread::currentThread();
    int32_t open = 0;
    VMutexLocker locker(m_mutex);
    m_peakConnecting = 0;
    for (;;) {
        if (thread && thread->isCancelled())
            return;
        bool busy = false;
        bool progress = false;
        // This reference keeps the walked list alive if setServers replaces it while the mutex is
        // released.
        VSmartPtr<VArray> servers = m_servers;
        for (int64_t i = 0; i < servers->count(); ++i) {
            VNetScannerServer* server = vCast<VNetScannerServer>(servers->rawObjectAtIndex(i));
            if (!server)
                continue;
            if (m_waitForResolution) {
                // More input may still come, so the loop must not end yet. Once it is complete, a
                // host that is neither resolved nor ready is passed over without holding up the
                // end.
                if (!m_inputComplete)
                    busy = true;
                if (!server->resolved() && !server->probeReady())
                    continue;
            }
            if (!server->firstAddress()) {
                if (server->resolutionPending())
                    busy = true;
                continue;
            }
            // Walks a copy, because the host's services may change while stepProbe has the mutex
            // released.
            VSmartPtr<VArray> probes = VArray::arrayWithArray(server->services().get());
            for (int64_t p = 0; p < probes->count(); ++p) {
                if (VNetScannerService* probe = vCast<VNetScannerService>(probes->rawObjectAtIndex(p)))
                    stepProbe(server, probe, &open, &busy, &progress, locker);
            }
        }
        if (thread && thread->isCancelled())
            break;
        if (!busy && !progress)
            break;
        // After progress the next pass follows at once; otherwise the pause avoids spinning and
        // lets stop or setInputComplete take the mutex.
        if (!progress) {
            locker.unlock();
            VThread::sleep(0.01);
            locker.relock();
        }
    }
    // A cancelled scan ends silently, so finished means that the probes ran to their end.
    if (thread && thread->isCancelled())
        return;
    if (!m_finished.isEmpty()) {
        locker.unlock();
        m_finished.invoke(VSmartPtr<VNetScannerIPRange>(this));
        locker.relock();
    }
}

