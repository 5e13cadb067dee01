/*
 * Keeps a list of login sessions read from the window server and reports when the list or the
 * console user changes. A refresh reads the list, picks the console session, swaps both into the
 * members and posts what changed. Queries for the stored list refresh first unless tracking is on;
 * while it is on, the system notifications lead to refreshes through a rate limit that postpones
 * surplus ones. The mutex guards these members and must be recursive, because locked methods call
 * refresh, which locks again. Creating a session packs the user's directory record and password
 * into a property list for the window server.
 */
#include "platform/mac/Sessions/VSystemSessionsManagerMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyListWriter.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"
#include "host/notify/VHostNotify.h"
#include "platform/mac/Sessions/VSystemSessionMac.h"

#include "foundation/base/VSelector.h"
#include "foundation/threads/VMainThread.h"

#include <chrono>
#include <cstring>
#include <string>

namespace {

constexpr const char* kModule = "SessionsManager";

// Falls back to an empty string when no string can be made from the bytes, so the dictionaries
// built here get an object and not null.
VSmartPtr<VString> text(const std::string& value)
{
    VSmartPtr<VString> string = VString::stringWithBytes(value.data(), value.size(), kVStringEncodingUTF8);
    return string ? string : VString::string();
}

VSmartPtr<VString> key(const char* name)
{
    return VString::stringWithUTF8String(name);
}

// Stores the fields under the same keys that VSystemSessionMac looks up; a key changed on one side
// alone would make that value read as missing.
VSmartPtr<VDictionary> dictionaryOf(const VHostCGSessionInfo& info)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(VNumber::numberWithInt(info.sessionID), key(kVHostCGSSessionIDKey));
    dictionary->setObjectForKey(text(info.userName), key(kVHostCGSSessionUserNameKey));
    dictionary->setObjectForKey(VNumber::numberWithInt(info.uid), key(kVHostCGSSessionUserIDKey));
    dictionary->setObjectForKey(text(info.longUserName), key(kVHostCGSessionLongUserNameKey));
    dictionary->setObjectForKey(VNumber::numberWithBool(info.onConsole), key(kVHostCGSSessionOnConsoleKey));
    dictionary->setObjectForKey(VNumber::numberWithBool(info.loggingOut), key(kVHostCGSSessionIsLoggingOutKey));
    return dictionary;
}

// Gives -1 for null or for a session of another class, which keeps it apart from user id 0.
int32_t userIDOf(const VSmartPtr<VSystemSession>& session)
{
    const VSystemSessionMac* mac = vCast<VSystemSessionMac>(session.get());
    return mac ? mac->userID() : -1;
}

// Order matters: the same sessions in another order are a different list. A null list equals
// nothing, so the first refresh of a manager reports a change, even for an empty list.
bool sameList(const VArray* first, const VArray* second)
{
    if (!first || !second)
        return false;
    if (first->count() != second->count())
        return false;
    for (int64_t index = 0; index < first->count(); ++index) {
        if (!first->objectAtIndex(index)->isEqual(second->objectAtIndex(index).get()))
            return false;
    }
    return true;
}

// One directory attribute as the directory answers it: an array of texts.
void setAttribute(VMutableDictionary* record, const char* name, const std::string& value)
{
    record->setObjectForKey(VArray::arrayWithObject(text(value).get()), key(name));
}

}

// The notification handlers capture the bare this pointer, so they must be cancelled before the
// members go.
VSystemSessionsManagerMac::~VSystemSessionsManagerMac()
{
    stopTracking();
}

VSmartPtr<VArray> VSystemSessionsManagerMac::readSessionList(bool logEach)
{
    std::vector<VHostCGSessionInfo> list;
    VSmartPtr<VMutableArray> sessions = VMutableArray::array();
    // A failed read gives an empty list, not null, so callers can loop over the result without a
    // test.
    if (!VHostCGSCopySessionList(&list))
        return sessions;
    for (const VHostCGSessionInfo& info : list) {
        VSmartPtr<VDictionary> dictionary = dictionaryOf(info);
        if (logEach)
            logMessage(kModule, nullptr, 3, "%N", dictionary.get());
        VSmartPtr<VSystemSession> session(new VSystemSessionMac(dictionary));
        sessions->addObject(session.get());
    }
    return sessions;
}

// Stores the new list before it compares and posts. The console part below runs only while
// tracking, so a query without tracking can post a list change but no console change.
void VSystemSessionsManagerMac::refresh()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    logMessage(kModule, this, 3, "current sessions:");
    VSmartPtr<VArray> list = readSessionList(true);
    // Cleared first, so a list without a console session leaves null here. If several sessions
    // claim the console, the last one in the list wins.
    m_consoleSession = nullptr;
    for (int64_t index = 0; index < list->count(); ++index) {
        VSmartPtr<VSystemSession> session = list->objectAtIndex(index).cast<VSystemSession>();
        if (session && session->isConsole())
            m_consoleSession = session;
    }
    VSmartPtr<VArray> previous = m_sessions;
    // The array is replaced, not edited, so a list handed out earlier by sessions() is not altered
    // by a refresh.
    m_sessions = list;
    if (!sameList(previous.get(), list.get()))
        VNotificationCenter::defaultCenter()->postNotificationNameOnMainThread(
            key(kVSystemSessionsChangedNotification));
    if (!m_tracking)
        return;
    // A moment without a console session keeps the last valid one. A console going from user 1001
    // to nobody to user 0 is therefore posted once, as 1001 to 0.
    if (m_lastValidConsoleSession && !m_consoleSession)
        return;
    // Without a last valid session there is nothing to compare with, so the first console session
    // seen while tracking just becomes the baseline. A new session of the same user posts nothing
    // either.
    if (m_lastValidConsoleSession && m_consoleSession
        && userIDOf(m_lastValidConsoleSession) != userIDOf(m_consoleSession)) {
        logMessage(kModule, this, 3, "console session user changed from %d to %d.",
            userIDOf(m_lastValidConsoleSession), userIDOf(m_consoleSession));
        VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
        info->setObjectForKey(m_lastValidConsoleSession, key(kVConsoleSessionLastValid));
        info->setObjectForKey(m_consoleSession, key(kVConsoleSessionCurrent));
        VNotificationCenter::defaultCenter()->postNotificationNameOnMainThread(
            key(kVConsoleSessionChangedNotification), nullptr, info);
    }
    // Updated after posting, because the notification's information needs the previous session.
    if (m_consoleSession)
        m_lastValidConsoleSession = m_consoleSession;
}

// Calling it again while tracking does nothing, so the handlers are not registered twice.
void VSystemSessionsManagerMac::startTracking()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (m_tracking)
        return;
    logMessage(kModule, this, 3, "starting sessions tracking.");
    // Set before refresh, which otherwise would return before recording the console session, and
    // the first switch would then find no baseline to be compared with.
    m_tracking = true;
    refresh();
    // NOTE: the handlers hold the manager only weakly: stopTracking, which
    // destruction runs, cancels them before the manager goes.
    VHostNotifyRegisterDispatch(kVHostCGSConsoleChangedNotification, &m_consoleToken, [this](int32_t) {
        logMessage(kModule, this, 3, "console session changed.");
        onSessionNotification();
    });
    VHostNotifyRegisterDispatch(kVHostCGSUserChangedNotification, &m_userToken, [this](int32_t) {
        logMessage(kModule, this, 3, "session user changed.");
        onSessionNotification();
    });
}

namespace {
// A steady clock, since a change of the wall clock would stretch or cut the wait between two
// refreshes.
double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}

// Refreshes at once if the interval since the last notified refresh is over, otherwise schedules
// one for the rest of it. Notifications that arrive while one is owed are dropped, as the owed
// refresh will read their changes too.
void VSystemSessionsManagerMac::onSessionNotification()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_tracking || m_refreshOwed)
        return;
    // With the last refresh at 10.0 and an interval of 1.0, a notification at 10.3 waits 0.7
    // seconds, while one at 11.5 gives -0.5 and refreshes now. The negative start value means no
    // notified refresh has happened yet.
    double wait = m_lastNotifiedRefresh < 0 ? 0 : m_lastNotifiedRefresh + kMinNotifiedRefreshInterval - monotonicSeconds();
    if (wait > 0) {
        // One re-read for the whole burst, when the interval is over.
        m_refreshOwed = true;
        // The flag is already set under the lock, so a notification that gets in from here on
        // returns early and does not schedule a second refresh.
        locker.unlock();
        performOnMainThreadAfterDelay(VSelectorWithTarget::create(this, &VSystemSessionsManagerMac::owedRefresh), wait);
        return;
    }
    // Taken before the read, so the interval runs from the start of a refresh and not from its
    // end.
    m_lastNotifiedRefresh = monotonicSeconds();
    ++m_notifiedRefreshes;
    refresh();
}

void VSystemSessionsManagerMac::owedRefresh()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    // Cleared before the tracking test: if tracking stopped during the wait, a flag left set would
    // make a later tracking period ignore its notifications.
    m_refreshOwed = false;
    if (!m_tracking)
        return;
    m_lastNotifiedRefresh = monotonicSeconds();
    ++m_notifiedRefreshes;
    refresh();
}

int64_t VSystemSessionsManagerMac::notifiedRefreshCount()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_notifiedRefreshes;
}

// Does nothing when tracking is off, so the destructor may call it after an explicit stop.
void VSystemSessionsManagerMac::stopTracking()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_tracking)
        return;
    m_tracking = false;
    if (m_consoleToken != -1)
        VHostNotifyCancel(m_consoleToken);
    if (m_userToken != -1)
        VHostNotifyCancel(m_userToken);
    // Back to -1, the mark for no registration, so that a later stop cannot cancel an old token.
    m_consoleToken = -1;
    m_userToken = -1;
    // Dropped so that the next startTracking takes a fresh baseline and does not post a change
    // from the user of an earlier tracking period.
    m_lastValidConsoleSession = nullptr;
}

VSmartPtr<VMutableData> VSystemSessionsManagerMac::loginSessionData(const VSmartPtr<VString>& user,
    const VSmartPtr<VString>& password)
{
    VHostODUserRecord record;
    // The null tests come first because UTF8String is called on the user. A missing user or
    // password ends in the same log line as an unknown user. The password is not checked here, so
    // a wrong one still yields data.
    if (!user || !password || !VHostOpenDirectory::copyUserRecord(user->UTF8String(), &record)) {
        logMessage(kModule, this, 1, "OD record not found.");
        return nullptr;
    }
    VSmartPtr<VMutableDictionary> details = VMutableDictionary::dictionary();
    setAttribute(details.get(), "dsAttrTypeStandard:RecordName", record.name);
    setAttribute(details.get(), "dsAttrTypeStandard:RecordType", "dsRecTypeStandard:Users");
    setAttribute(details.get(), "dsAttrTypeStandard:UniqueID", std::to_string(record.uid));
    setAttribute(details.get(), "dsAttrTypeStandard:PrimaryGroupID", std::to_string(record.gid));
    setAttribute(details.get(), "dsAttrTypeStandard:RealName", record.realName);
    setAttribute(details.get(), "dsAttrTypeStandard:NFSHomeDirectory", record.home);
    setAttribute(details.get(), "dsAttrTypeStandard:UserShell", record.shell);
    // These two are plain texts, unlike the directory attributes above, which are arrays of one
    // text.
    details->setObjectForKey(user, VSTR("username"));
    details->setObjectForKey(password, VSTR("UserPasswordKey"));
    VSmartPtr<VMutableData> data = VMutableData::dataWithCapacity(1024);
    if (!data) {
        logMessage(kModule, this, 1, "session creation error: plist stream creation error.");
        return nullptr;
    }
    if (VPropertyListWriter::appendToData(details.get(), data.get()) < 0) {
        logMessage(kModule, this, 1, "session creation error: dict write failed.");
        return nullptr;
    }
    if (data->length() == 0) {
        logMessage(kModule, this, 1, "session creation error: bad plist data.");
        return nullptr;
    }
    return data;
}

// The domain is ignored. Returns 0 on success and -1 on failure, and on failure leaves *sessionID
// as it was.
VResult VSystemSessionsManagerMac::createLoginSession(const VSmartPtr<VString>& user, const VSmartPtr<VString>&,
    const VSmartPtr<VString>& password, VSmartPtr<VString>* sessionID)
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    VSmartPtr<VMutableData> data = loginSessionData(user, password);
    if (!data)
        return -1;
    int32_t created = 0;
    int32_t status = VHostCGSCreateLoginSessionWithDataAndVisibility(data->bytes(), size_t(data->length()), false,
        &created);
    // The data holds the password: it does not outlive the call.
    explicit_bzero(data->mutableBytes(), size_t(data->length()));
    if (status != 0) {
        logMessage(kModule, this, 1, "session creation error: %d.", status);
        return -1;
    }
    logMessage(kModule, this, 3, "created session: %d.", created);
    // Must have the same form as VSystemSessionMac::sessionID(): a created session 301 gives
    // "cgssid_301", which sessionWithID can then find. The caller may pass null if it does not
    // need the id.
    if (sessionID)
        *sessionID = VString::stringWithCStringFormat("cgssid_%d", created);
    return 0;
}

// While tracking, this searches the list of the last refresh, so a session made since then is not
// found until the next one.
VSmartPtr<VSystemSession> VSystemSessionsManagerMac::sessionWithID(const VSmartPtr<VString>& sessionID)
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_tracking)
        refresh();
    if (!sessionID || !m_sessions)
        return nullptr;
    for (int64_t index = 0; index < m_sessions->count(); ++index) {
        VSmartPtr<VSystemSession> session = m_sessions->objectAtIndex(index).cast<VSystemSession>();
        if (session && session->sessionID()->compare(sessionID) == 0)
            return session;
    }
    return nullptr;
}

// Asks the window server directly and touches no member, so it needs neither the lock nor a
// refresh.
VSmartPtr<VSystemSession> VSystemSessionsManagerMac::currentSession()
{
    VHostCGSessionInfo info;
    if (!VHostCGSCopyCurrentSessionDictionary(&info))
        return nullptr;
    return VSmartPtr<VSystemSession>(new VSystemSessionMac(dictionaryOf(info)));
}

VSmartPtr<VArray> VSystemSessionsManagerMac::sessions()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_tracking)
        refresh();
    return m_sessions;
}

VSmartPtr<VArray> VSystemSessionsManagerMac::userSessions()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_tracking)
        refresh();
    VSmartPtr<VMutableArray> users = VMutableArray::array();
    for (int64_t index = 0; m_sessions && index < m_sessions->count(); ++index) {
        VSmartPtr<VSystemSession> session = m_sessions->objectAtIndex(index).cast<VSystemSession>();
        VSmartPtr<VString> name = session ? session->username() : nullptr;
        // username() has already turned "unknown" into the account's name, so such a session of
        // root is left out as well. A session without a name is kept.
        if (session && !(name && name->compareCString("root") == 0))
            users->addObject(session.get());
    }
    return users;
}

VSmartPtr<VSystemSession> VSystemSessionsManagerMac::consoleSession()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_tracking)
        refresh();
    return m_consoleSession;
}

// Reads a list of its own even while tracking, and neither stores it nor posts a change. A null id
// or a session no longer in the list gives false.
bool VSystemSessionsManagerMac::isSessionLoggingOut(const VSmartPtr<VString>& sessionID)
{
    VSmartPtr<VArray> list = readSessionList(true);
    for (int64_t index = 0; sessionID && index < list->count(); ++index) {
        VSmartPtr<VSystemSession> session = list->objectAtIndex(index).cast<VSystemSession>();
        if (!session || session->sessionID()->compare(sessionID) != 0)
            continue;
        bool loggingOut = session->isLoggingOut();
        if (loggingOut)
            logMessage(kModule, this, 3, "session [%s] is logging out.", sessionID->UTF8String());
        return loggingOut;
    }
    return false;
}

// Makes this class the one that VSystemSessionsManager::shared() gets from the registry.
V_REGISTER_IMPLEMENTATION(VSystemSessionsManagerMac, VSystemSessionsManager, 1)
