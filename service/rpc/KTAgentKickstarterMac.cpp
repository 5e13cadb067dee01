/*
 * Keeps a table of sessions waiting for an agent and wakes agents by posting host notifications.
 * startAgent adds a session, then runs a pass at once or, given a delay, arms the hold timer whose
 * expiry runs it. A pass takes one attempt from each entry, posts at most one call of each kind
 * and, while entries remain, arranges a retry. An entry goes when stopStarting removes it or its
 * attempts run out. One mutex guards the table and timers; methods lock it again while already
 * holding it, so it must be recursive.
 */
#include "service/rpc/KTAgentKickstarterMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "foundation/runtime/crash/VCrashReport.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VThread.h"
#include "host/notify/VHostNotify.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace {
const char* const kModule = "AgentKickstarter";

// Gives the %s log formats a pointer that is never null.
const char* text(const VString* string)
{
    const char* utf8 = string ? string->UTF8String() : nullptr;
    return utf8 ? utf8 : "(null)";
}
}

KTAgentKickstarterMac::KTAgentKickstarterMac()
    : m_pendingStarts(VMutableDictionary::dictionary())
    , m_bundleID(VString::stringWithUTF8String(kDefaultBundleID))
    , m_clock(KTAgentKickstarterClock::systemClock())
{
    std::vector<pid_t> pids(kMaxRunningAgents);
    size_t count = 0;
    VSmartPtr<VMutableArray> running = VMutableArray::array();
    // On failure the list stays empty. The loop also checks the buffer's size, so a count above it
    // cannot read past the end.
    if (getPidsForProcessName(kAgentProcessName, pids.data(), pids.size(), &count, nullptr) == 0) {
        for (size_t i = 0; i < count && i < pids.size(); ++i)
            running->addObject(VNumber::numberWithInt(int32_t(pids[i])));
    }
    m_runningAgentPids = running;
    if (running->count() > 0)
        logMessage(kModule, this, 3, "already started agents: %N", running.get());
    VNotificationCenter::defaultCenter()->addObserver(
        VSelectorWithTarget::create(this, &KTAgentKickstarterMac::printDebugInfo), VSTR("printDebugInfo"));
    m_observing = true;
}

KTAgentKickstarterMac::~KTAgentKickstarterMac()
{
    close();
}

// Can run more than once, and the destructor calls it again: cleared timers are skipped, and
// m_observing lets the observer be removed only once.
void KTAgentKickstarterMac::close()
{
    VMutexLocker locker(m_mutex);
    if (m_retryTimer)
        m_retryTimer->invalidate();
    m_retryTimer = nullptr;
    if (m_holdTimer)
        m_holdTimer->invalidate();
    m_holdTimer = nullptr;
    if (m_observing) {
        m_observing = false;
        VNotificationCenter::defaultCenter()->removeObserver(this);
    }
}

void KTAgentKickstarterMac::setClockForTesting(const VSmartPtr<KTAgentKickstarterClock>& clock)
{
    VMutexLocker locker(m_mutex);
    // Null goes back to the system clock. A timer already armed stays with the clock that made it.
    m_clock = clock ? clock : KTAgentKickstarterClock::systemClock();
}

void KTAgentKickstarterMac::setSessionsForTesting(const VSmartPtr<VSystemSessionsManager>& sessions)
{
    VMutexLocker locker(m_mutex);
    m_sessions = sessions;
}

VSmartPtr<VSystemSessionsManager> KTAgentKickstarterMac::sessions()
{
    {
        // The lock covers only the read of the replacement, so isStartAllowed questions the
        // sessions manager without holding it.
        VMutexLocker locker(m_mutex);
        if (m_sessions)
            return m_sessions;
    }
    return VSystemSessionsManager::shared();
}

void KTAgentKickstarterMac::setBundleID(const VSmartPtr<VString>& bundleID)
{
    VMutexLocker locker(m_mutex);
    // Null restores the default, so post has a bundle ID to build its names from.
    m_bundleID = bundleID ? bundleID : VString::stringWithUTF8String(kDefaultBundleID);
}

// MARK: - Entries

VResult KTAgentKickstarterMac::startAgent(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role,
    double delay)
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "starting agent for systemSessionID: [%N], role: %N, delay: %.03f.", sessionID.get(),
        role.get(), delay);
    // A session that is logging out gets no entry, and the caller is told OK rather than given an
    // error.
    VSmartPtr<VSystemSessionsManager> tracker = m_sessions ? m_sessions : VSystemSessionsManager::shared();
    if (tracker && tracker->isSessionLoggingOut(sessionID)) {
        logMessage(kModule, this, 3, "session logging out now, so not starting.");
        return kVResultOK;
    }
    // A start without a session or role has nothing to wake.
    if (!sessionID || !role)
        return kVResultOK;
    // A repeated start only adds its role; the attempts left are not refilled. The raw pointer
    // stays valid because the table owns the entry and the lock is held.
    if (VMutableDictionary* entry = vCast<VMutableDictionary>(m_pendingStarts->objectForKey(sessionID.get()).get())) {
        logMessage(kModule, this, 3, "already starting.");
        if (VMutableSet* roles = vCast<VMutableSet>(entry->objectForKey(VSTR("roles")).get()))
            roles->addObject(role);
    } else {
        logMessage(kModule, this, 3, "creating entry.");
        VSmartPtr<VMutableDictionary> created = VMutableDictionary::dictionary();
        created->setObjectForKey(VMutableSet::setWithObject(role.get()), VSTR("roles"));
        created->setObjectForKey(VNumber::numberWithInt(kStartAttempts), VSTR("attempts"));
        m_pendingStarts->setObjectForKey(created, sessionID);
    }
    // The new entry waits in the table until the hold timer fires and runs the pass. Until then
    // post skips the calls for other sessions too.
    if (delay != 0) {
        armHoldTimer(delay);
        return kVResultOK;
    }
    // The pass covers the whole table, so sessions already waiting spend an attempt as well.
    processEntries();
    return kVResultOK;
}

void KTAgentKickstarterMac::stopStarting(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role)
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "stop starting agent for systemSessionID: [%N], role %N.", sessionID.get(),
        role.get());
    if (!sessionID) {
        logMessage(kModule, this, 3, "bad systemSessionID.");
        return;
    }
    VMutableDictionary* entry = vCast<VMutableDictionary>(m_pendingStarts->objectForKey(sessionID.get()).get());
    if (!entry) {
        logMessage(kModule, this, 3, "already stopped.");
        return;
    }
    // Without a role the whole session is dropped, whatever roles it still waits for.
    if (!role) {
        logMessage(kModule, this, 3, "removing entry.");
        m_pendingStarts->removeObjectForKey(sessionID.get());
        return;
    }
    VMutableSet* roles = vCast<VMutableSet>(entry->objectForKey(VSTR("roles")).get());
    if (roles)
        roles->removeObject(role.get());
    // The entry lives as long as it has a role. A retry timer that is already armed is left alone:
    // its pass finds the table without this entry and, if the table is empty, arms no further one.
    if (!roles || roles->count() == 0) {
        logMessage(kModule, this, 3, "no more roles to start, removing entry.");
        m_pendingStarts->removeObjectForKey(sessionID.get());
    }
}

bool KTAgentKickstarterMac::isStartAllowed(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& user,
    const VSmartPtr<VString>& role)
{
    // Only one case is refused: the remoteControl role for user root in a known session that is
    // not the console. An unknown session, or a missing user or role, is allowed.
    VSmartPtr<VSystemSessionsManager> tracker = sessions();
    VSmartPtr<VSystemSession> session = tracker ? tracker->sessionWithID(sessionID) : nullptr;
    if (!session || session->isConsole())
        return true;
    if (user && user->compareCString("root") == 0 && role && role->compareCString("remoteControl") == 0) {
        logMessage(kModule, this, 3, "RC agent in virt session under root, rejecting");
        return false;
    }
    return true;
}

VResult KTAgentKickstarterMac::banRole(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role,
    double seconds)
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "banning '%s' agent in session %s for %f seconds", text(role.get()),
        text(sessionID.get()), seconds);
    // There is a single hold timer, so the ban stops the calls for all sessions and roles. A later
    // one replaces it even if shorter: 10 seconds asked for during a hold of 60 end it after those
    // 10.
    armHoldTimer(seconds);
    return kVResultOK;
}

// MARK: - Passes

void KTAgentKickstarterMac::processEntries()
{
    VMutexLocker locker(m_mutex);
    bool wantRC = false;
    bool wantGUI = false;
    // Walks a separate array of the keys, because entries are removed from the table inside the
    // loop.
    VSmartPtr<VMutableArray> sessionIDs = m_pendingStarts->allKeys();
    for (int64_t i = 0; i < sessionIDs->count(); ++i) {
        VObject* sessionID = sessionIDs->rawObjectAtIndex(i);
        VMutableDictionary* entry = vCast<VMutableDictionary>(m_pendingStarts->objectForKey(sessionID).get());
        VSmartPtr<VNumber> attempts = entry ? entry->objectForKeyAsNumber(VSTR("attempts")) : nullptr;
        // The attempt is taken before it is used, so the pass that reaches 0 removes the entry
        // instead of calling for it. A count of 3 would give two calling passes (2, then 1) and
        // removal in the third. A missing entry or count becomes -1 and is removed too, which is
        // why entry can be used without a check below.
        int32_t left = (attempts ? attempts->intValue() : 0) - 1;
        if (left <= 0) {
            logMessage(kModule, this, 3, "too many start attempts for [%N], removing entry.", sessionID);
            m_pendingStarts->removeObjectForKey(sessionID);
            continue;
        }
        entry->setObjectForKey(VNumber::numberWithInt(left), VSTR("attempts"));
        VSet* roles = vCast<VSet>(entry->objectForKey(VSTR("roles")).get());
        // The flags gather over all entries, so many sessions still cause one call of each kind.
        // An entry that holds remoteControl asks only for the RC call, even with other roles
        // beside it.
        if (roles && roles->containsObject(VSTR("remoteControl")))
            wantRC = true;
        else
            wantGUI = true;
    }
    logMessage(kModule, this, 3, "agents to start: %d.", int32_t(m_pendingStarts->count()));
    if (wantRC)
        (void)sendRCAllCall();
    if (wantGUI)
        (void)sendGUIAllCall();
    if (m_pendingStarts->count() > 0) {
        // The old timer has to be cleared as well as stopped, because armRetryTimer does nothing
        // while one is set. The next retry thus counts from this pass.
        if (m_retryTimer)
            m_retryTimer->invalidate();
        m_retryTimer = nullptr;
        if (VThread::isMainThread())
            armRetryTimer();
        else
            performOnMainThread(VSelectorWithTarget::create(this, &KTAgentKickstarterMac::armRetryTimer), false);
    }
}

void KTAgentKickstarterMac::armRetryTimer()
{
    VMutexLocker locker(m_mutex);
    // Posted from another thread: a later pass may have armed one already,
    // and with no entries left there is nothing to retry.
    if (m_retryTimer || m_pendingStarts->count() == 0)
        return;
    m_retryTimer = m_clock->scheduleTimer(kRetryInterval,
        VSelectorWithTarget::create(this, &KTAgentKickstarterMac::retryTimerFired));
}

void KTAgentKickstarterMac::retryTimerFired()
{
    VMutexLocker locker(m_mutex);
    // This one-shot timer is spent; the pass arms a new one if entries remain.
    m_retryTimer = nullptr;
    processEntries();
}

// Takes no lock itself: the caller must hold m_mutex, as startAgent and banRole do. The newest
// call wins, since a running timer is cancelled first.
void KTAgentKickstarterMac::armHoldTimer(double seconds)
{
    if (m_holdTimer)
        m_holdTimer->invalidate();
    m_holdTimer = m_clock->scheduleTimer(seconds, VSelectorWithTarget::create(this, &KTAgentKickstarterMac::holdTimerFired));
}

void KTAgentKickstarterMac::holdTimerFired()
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "ban expired.");
    // Must be cleared before the pass: while it is set post skips its calls, and the pass would
    // spend an attempt on each entry without waking anything.
    m_holdTimer = nullptr;
    processEntries();
}

VResult KTAgentKickstarterMac::sendRCAllCall()
{
    return post(".rc.allcall", "sending all call for RC.");
}

VResult KTAgentKickstarterMac::sendGUIAllCall()
{
    return post(".gui.allcall", "sending all call for GUI.");
}

VResult KTAgentKickstarterMac::post(const char* suffix, const char* line)
{
    VMutexLocker locker(m_mutex);
    // A skipped call counts as success. The pass that asked for it has already taken its attempts,
    // so a long hold can use up an entry.
    if (m_holdTimer) {
        logMessage(kModule, this, 3, "skipping all call.");
        return kVResultOK;
    }
    logMessage(kModule, this, 3, "%s", line);
    // The suffix brings its own dot: a bundle ID of "a.b" gives "a.b.rc.allcall". The name carries
    // no session, so one post serves all waiting sessions.
    std::string name = std::string(text(m_bundleID.get())) + suffix;
    uint32_t status = VHostNotifyPost(name);
    // processEntries ignores this failure; the entries stay in the table, and the retry posts
    // again while attempts remain.
    if (status != kVHostNotifyStatusOK) {
        logMessage(kModule, this, 1, "notify_post() error: %d.", int32_t(status));
        return kVResultFail;
    }
    return kVResultOK;
}

// MARK: - State

VSmartPtr<VDictionary> KTAgentKickstarterMac::pendingStarts()
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VMutableDictionary> copy = VMutableDictionary::dictionary();
    VSmartPtr<VMutableArray> sessionIDs = m_pendingStarts->allKeys();
    for (int64_t i = 0; i < sessionIDs->count(); ++i) {
        VObject* sessionID = sessionIDs->rawObjectAtIndex(i);
        VDictionary* entry = vCast<VDictionary>(m_pendingStarts->objectForKey(sessionID).get());
        if (!entry)
            continue;
        // Copying the entry still shares its set of roles, which startAgent and stopStarting
        // change in place. The set is therefore copied separately, so the caller's snapshot stays
        // as it was. The attempts need no such copy, as a pass stores a new number instead of
        // changing the old one.
        VSmartPtr<VMutableDictionary> entryCopy = VMutableDictionary::dictionaryWithDictionary(entry);
        if (VSet* roles = vCast<VSet>(entry->objectForKey(VSTR("roles")).get()))
            entryCopy->setObjectForKey(roles->copy(), VSTR("roles"));
        copy->setObjectForKey(entryCopy, sessionID);
    }
    return copy;
}

bool KTAgentKickstarterMac::isHolding()
{
    VMutexLocker locker(m_mutex);
    // True from the arming of a delay or ban until it fires or close cancels it.
    return m_holdTimer != nullptr;
}

// Runs on the "printDebugInfo" notification, which the service's main loop posts for each SIGUSR1.
// It only reads the table and spends no attempts.
void KTAgentKickstarterMac::printDebugInfo(VNotification*)
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VMutableArray> sessionIDs = m_pendingStarts->allKeys();
    for (int64_t i = 0; i < sessionIDs->count(); ++i) {
        VObject* sessionID = sessionIDs->rawObjectAtIndex(i);
        VDictionary* entry = vCast<VDictionary>(m_pendingStarts->objectForKey(sessionID).get());
        if (!entry)
            continue;
        VSmartPtr<VNumber> attempts = entry->objectForKeyAsNumber(VSTR("attempts"));
        logMessage(kModule, this, 3, "starting agent in session [%N] because of %N, %d attempts remaining.", sessionID,
            entry->objectForKey(VSTR("roles")).get(), attempts ? attempts->intValue() : 0);
    }
}

V_REGISTER_IMPLEMENTATION(KTAgentKickstarterMac, KTAgentKickstarter, 1)
