/*
 * Reports the current connections to the hub as a "connection_state" message when the list
 * changes, and repeats the report on a timer while connections remain. The list, timer and pending
 * generation are handled on the object's run loop, while the message itself is created, sent and
 * cancelled on the main thread. A generation number travels with each report and comes back with
 * its acknowledgement, which lets a late answer to a superseded report be told apart. Once
 * stopped, the notifier takes no new lists and starts no further reports.
 */
#include "service/server/KTAgentConnNotifier.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VNetListener.h"
#include "foundation/threads/VTime.h"
#include "host/Foundation/VHostMainThread.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"
#include "service/hyper/KTHyperClock.h"

namespace {
const char* const kModule = "KTAgentConnNotifier";
}

KTAgentConnNotifier::KTAgentConnNotifier(const VSmartPtr<VRunLoop>& runLoop)
    : m_runLoop(runLoop)
    , m_lastSent(VArray::array())
    , m_timers(KTHyperClock::systemClock())
    , m_clock([] { return monotonicMicroseconds().m_timeMCS; })
    , m_connectionSource([] { return KTGSConnection::sharedInstance(); })
{
}

KTAgentConnNotifier::~KTAgentConnNotifier()
{
    stop();
}

void KTAgentConnNotifier::setClockForTesting(const VSmartPtr<KTHyperClock>& timers, Clock now)
{
    // A null argument leaves the clock in use unchanged.
    if (timers)
        m_timers = timers;
    if (now)
        m_clock = std::move(now);
}

void KTAgentConnNotifier::setConnectionSourceForTesting(ConnectionSource source)
{
    m_connectionSource = std::move(source);
}

VSmartPtr<KTGSConnection> KTAgentConnNotifier::hubConnection() const
{
    return m_connectionSource ? m_connectionSource() : VSmartPtr<KTGSConnection>();
}

void KTAgentConnNotifier::setConnections(const VSmartPtr<VObject>& connections)
{
    if (m_stopped)
        return;
    VArray* array = vCast<VArray>(connections.get());
    VSmartPtr<VArray> list = array ? VSmartPtr<VArray>(VMutableArray::arrayWithArray(array)) : VArray::array();
    // The comparison is with the last acknowledged list, not the last one sent, so a list whose
    // report failed is sent again when it is set again.
    if (VObject::isEqualObjects(list.get(), m_lastSent.get()))
        return;
    m_connections = list;
    m_lastChangeTime = now();
    sendConnInfo();
}

VSmartPtr<VArray> KTAgentConnNotifier::reportList(const VArray* connections, int64_t nowSeconds)
{
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    for (int64_t i = 0; connections && i < connections->count(); ++i) {
        auto* entry = vCast<VDictionary>(connections->rawObjectAtIndex(i));
        if (!entry)
            continue;
        // The stored entry must keep its authTS, since later timer reports work out the duration
        // from it again. With authTS 940, a report at 1000 carries durationNew 60 and one at 1060
        // carries 120. authTS must therefore be in seconds of the same clock as nowSeconds.
        VSmartPtr<VMutableDictionary> copy = VMutableDictionary::dictionaryWithDictionary(entry);
        if (VSmartPtr<VNumber> authTS = entry->objectForKeyAsNumber(VSTR("authTS"))) {
            copy->removeObjectForKey(VSTR("authTS"));
            copy->setObjectForKey(VNumber::numberWithLongLong(nowSeconds - authTS->longLongValue()),
                VSTR("durationNew"));
        }
        list->addObject(copy);
    }
    return list;
}

void KTAgentConnNotifier::sendConnInfo()
{
    if (m_stopped)
        return;
    // Clearing the generation makes a late acknowledgement of the earlier report count for
    // nothing. The cancel is posted separately because no new send may follow, as when the hub no
    // longer wants reports.
    if (m_pendingGeneration) {
        m_pendingGeneration = 0;
        VSmartPtr<KTAgentConnNotifier> protectedThis(this);
        VHostMainThread::perform([protectedThis] { protectedThis->cancelOnMainThread(); });
    }
    VSmartPtr<KTGSConnection> hub = hubConnection();
    bool reportsWanted = hub && hub->hasConninfoTimeout();
    if (reportsWanted) {
        VSmartPtr<VArray> list = reportList(m_connections.get(), now() / 1000000);
        logMessage(kModule, this, 3, "sending connection info update %N", list.get());
        m_lastSendTime = now();
        // Zero means that nothing is pending, so the number is raised before use.
        m_pendingGeneration = ++m_generation;
        ++m_sendCount;
        VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
        parameters->setObjectForKey(list, VSTR("connections"));
        VSmartPtr<KTAgentConnNotifier> protectedThis(this);
        uint64_t generation = m_pendingGeneration;
        VHostMainThread::perform([protectedThis, generation, parameters] {
            protectedThis->sendOnMainThread(generation, parameters);
        });
    }
    // An empty list is still reported once, above, so the hub learns that the last connection has
    // gone; it just needs no repeats.
    bool empty = !m_connections || m_connections->count() == 0;
    if (reportsWanted && !empty) {
        double period = hub->conninfoTimeout();
        // A timer already running is kept, so repeated sends do not push back its next trigger.
        if (period > 0 && !m_timer && m_runLoop) {
            logMessage(kModule, this, 3, "starttimer");
            m_timer = m_timers->addTimer(m_runLoop,
                vNetListener<VRunLoop*, int32_t>(this, &KTAgentConnNotifier::onTimer), period, true, "conninfo");
        }
    } else if (m_timer) {
        logMessage(kModule, this, 3, "stoptimer");
        m_timer->invalidate();
        m_timer = nullptr;
    }
}

void KTAgentConnNotifier::onTimer(VRunLoop*, int32_t)
{
    logMessage(kModule, this, 3, "timer trigger");
    // Sends the same list with fresh durations, replacing a report that is still unacknowledged.
    sendConnInfo();
}

void KTAgentConnNotifier::stop()
{
    m_stopped = true;
    if (m_timer) {
        m_timer->invalidate();
        m_timer = nullptr;
    }
    if (m_pendingGeneration) {
        m_pendingGeneration = 0;
        // No longer held by this object: the cancel holds it until it ran.
        if (retainCount() > 0) {
            VSmartPtr<KTAgentConnNotifier> protectedThis(this);
            VHostMainThread::perform([protectedThis] { protectedThis->cancelOnMainThread(); });
        }
    }
}

// MARK: - Main thread

void KTAgentConnNotifier::sendOnMainThread(uint64_t generation, VSmartPtr<VDictionary> parameters)
{
    // Withdraws the previous message first, so at most one is outstanding.
    cancelOnMainThread();
    VSmartPtr<KTGSConnection> hub = hubConnection();
    if (!hub)
        return;
    m_mainGeneration = generation;
    m_pendingMessage = hub->newMessage(VSTR("connection_state"), parameters, false);
    if (!m_pendingMessage)
        return;
    // The listener is added before sending, so that a quick finish is not missed.
    m_pendingMessage->finished().addMemberListener(this, &KTAgentConnNotifier::onConnInfoSent);
    m_pendingMessage->send();
}

void KTAgentConnNotifier::cancelOnMainThread()
{
    if (!m_pendingMessage)
        return;
    // The member is emptied and the listener removed before cancelling, so a finish signalled by
    // the cancel cannot reach onConnInfoSent.
    VSmartPtr<KTGSMessage> message = std::move(m_pendingMessage);
    message->finished().removeTarget(this);
    message->cancel();
}

void KTAgentConnNotifier::onConnInfoSent(KTGSMessage* message, VSmartPtr<VDictionary>)
{
    if (message != m_pendingMessage.get())
        return;
    // Holds the object while its listener and message are let go, since it is still used below.
    VSmartPtr<KTAgentConnNotifier> protectedThis(this);
    message->finished().removeTarget(this);
    m_pendingMessage = nullptr;
    // On a failed send m_lastSent stays as it was, so the list still counts as unreported.
    if (message->status() != 0 || !m_runLoop)
        return;
    uint64_t generation = m_mainGeneration;
    // Returns to the run loop, where m_pendingGeneration and m_lastSent are handled.
    m_runLoop->performSelector(
        VSmartPtr<VSelectorBase>(
            VSelectorWithTarget::create(this, &KTAgentConnNotifier::onConnInfoAcknowledged, generation)),
        false);
}

// MARK: - This loop

void KTAgentConnNotifier::onConnInfoAcknowledged(uint64_t generation)
{
    // If the answer to report 4 arrives after report 5 was issued, the numbers differ and it is
    // ignored. Otherwise the newer list in m_connections would be taken as acknowledged too early.
    if (m_stopped || generation != m_pendingGeneration)
        return;
    logMessage(kModule, this, 3, "conn info updated");
    m_pendingGeneration = 0;
    m_lastSent = m_connections ? m_connections : VArray::array();
}

V_REGISTER_CLASS(KTAgentConnNotifier)
