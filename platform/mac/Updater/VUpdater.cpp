/*
 * Fetches an appcast over HTTPS, compares its build number with the app's own, and downloads,
 * verifies and hands over a newer package. One state value steers it: idle, fetching the appcast,
 * found, downloading, written, and back to idle on an error or a cancel. Timers or the user start
 * checkForUpdates, the download queue calls back into the downloadQueueDid methods, and these pass
 * the data to the handler of the request it belongs to. A package reaches the disk after its
 * signature has verified, and its SHA-256 is compared again before listeners get the path.
 */
#include "platform/mac/Updater/VUpdater.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/runtime/crypto/VSHA.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/runtime/xml/VXMLElement.h"
#include "foundation/runtime/xml/VXMLParser.h"
#include "foundation/system/VDate.h"
#include "foundation/system/VSystemDirectories.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"
#include "foundation/threads/VTimer.h"
#include "platform/mac/Updater/VUpdaterTimerSource.h"
#include "platform/mac/Updater/VUpdaterUIController.h"

// The built-in public key, generated from the build's key file.
#include "VUpdaterPublicKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>


namespace {

constexpr const char* kLogModule = "Updater";

// A null string becomes an empty one, so callers can compare and join without testing first. Where
// null and empty must differ, as in setAppcastURL, the pointer is compared as well.
std::string text(const VString* string) { return string ? std::string(string->UTF8String()) : std::string(); }
std::string text(const VSmartPtr<VString>& string) { return text(string.get()); }
VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

bool isHTTPS(const VSmartPtr<VString>& url)
{
    std::string value = text(url);
    return value.size() > 8 && strncasecmp(value.c_str(), "https://", 8) == 0;
}

// A decimal that fills the whole text, or false.
bool wholeNumber(const std::string& value, long long* number)
{
    if (value.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(value.c_str(), &end, 10);
    // With "12x" end stops at the x, which is not the terminator, and the text is refused. Signs
    // and leading blanks pass strtoll, so the caller has to check the range itself.
    if (errno || !end || *end)
        return false;
    *number = parsed;
    return true;
}

// One path component of the URL for the package's file name: the last of
// its path, without query or fragment; "update" when it is empty or not a
// plain name.
std::string packageName(const std::string& url)
{
    std::string path = url;
    size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    size_t cut = path.find_first_of("?#");
    if (cut != std::string::npos)
        path.resize(cut);
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The result is appended to the private folder's path, so "." and ".." must not get through,
    // since they would name a folder instead of a file in it. Percent escapes are not decoded, so
    // an escaped slash stays part of the name.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos || name.size() > 200)
        return "update";
    return name;
}

// Runs one closure after a delay. invalidate() drops the closure together with the timer, so a
// call of fired() after that does nothing.
class MainThreadTimer final : public VObject, public VUpdaterTimer {
    V_OBJECT(MainThreadTimer, VObject)
public:
    void start(double seconds, std::function<void()> fire)
    {
        m_fire = std::move(fire);
        m_timer = VTimer::scheduledTimer(VSelectorWithTarget::create(this, &MainThreadTimer::fired), false, seconds);
    }
    void invalidate() override
    {
        if (m_timer)
            m_timer->invalidate();
        m_timer = nullptr;
        m_fire = nullptr;
    }
    void fired()
    {
        // The closure moves to a local because it may replace or release this very timer:
        // firstCheckFired schedules the next check, which invalidates the current handle and
        // clears m_fire. Nothing of this object is touched after the call.
        std::function<void()> fire = std::move(m_fire);
        m_timer = nullptr;
        if (fire)
            fire();
    }

private:
    VSmartPtr<VTimer> m_timer;
    std::function<void()> m_fire;
};

class MainThreadTimerSource final : public VUpdaterTimerSource {
public:
    std::shared_ptr<VUpdaterTimer> schedule(double seconds, std::function<void()> fire) override
    {
        // The handle keeps the timer's target alive while the timer may fire.
        VSmartPtr<MainThreadTimer> timer = newObject<MainThreadTimer>();
        timer->start(seconds, std::move(fire));
        MainThreadTimer* raw = timer.get();
        // This retain belongs to the shared_ptr and is balanced by releasePointer in its deleter.
        // The local smart pointer gives up its own reference when the function returns.
        VSmartPtr<VObject>::retainPointer(raw);
        return std::shared_ptr<VUpdaterTimer>(raw, [](VUpdaterTimer* handle) {
            auto* owned = static_cast<MainThreadTimer*>(handle);
            // Letting go of the last handle also cancels the timer. It is invalidated before the
            // release, while the object is certain to exist.
            owned->invalidate();
            VSmartPtr<VObject>::releasePointer(owned);
        });
    }
};

}

std::shared_ptr<VUpdaterTimerSource> VUpdaterTimerSource::mainThreadTimers()
{
    return std::make_shared<MainThreadTimerSource>();
}

// The updater starts with version "1.0.0" and no request parameters. setApplicationInfo has to run
// before the first check for the real version to be shown and for the "a" parameter to be sent.
VUpdater::VUpdater()
    : m_timerSource(VUpdaterTimerSource::mainThreadTimers())
    , m_queue(VDownloadQueue::init())
    , m_ui(VClassFactory::singleton<VUpdaterUIController>())
    , m_ownVersion(VSTR("1.0.0"))
    , m_parameters(VMutableDictionary::dictionary())
    , m_publicKey(kVUpdaterPublicKey)
{
}

VUpdater::~VUpdater()
{
    close();
}

VSmartPtr<VUpdater> VUpdater::sharedInstance()
{
    return VClassFactory::singleton<VUpdater>();
}

// Also runs from the destructor, so it has to cope with a second call. The UI goes first, so that
// nothing reported during the shutdown is shown. Invalidating the timer matters most here, because
// its closure holds a bare pointer to this object.
void VUpdater::close()
{
    m_ui = nullptr;
    invalidateTimer();
    if (m_queue)
        m_queue->close();
    m_appcastRequest = m_releaseNotesRequest = m_updateRequest = nullptr;
    if (!m_privateFolder.empty()) {
        // rmdir removes an empty folder and nothing else. If listeners have taken a package, its
        // file is still there, the call fails, and both the folder and m_privateFolder stay.
        forgetPackage();
        // Only the package's own files live there.
        if (::rmdir(m_privateFolder.c_str()) == 0)
            m_privateFolder.clear();
    }
}

// Values below the minimum are raised to it; a NaN fails the comparison and gives the minimum too.
// A timer that is already running keeps its old delay, and the new one applies from the next
// scheduleNextCheck.
void VUpdater::setCheckInterval(double seconds)
{
    m_checkInterval = seconds > kMinimumCheckInterval ? seconds : kMinimumCheckInterval;
}

void VUpdater::setAutomaticallyChecks(bool on)
{
    if (on == m_automaticChecks)
        return;
    logMessage(kLogModule, this, 2, "setting autoCheck to %d.", int(on));
    m_automaticChecks = on;
    if (on) {
        scheduleFirstCheck();
    } else {
        // Turning the checks off also stops a check or download that the user started by hand,
        // since both share the same requests and state.
        cancelAll();
        logMessage(kLogModule, this, 2, "stopping check timer.");
        invalidateTimer();
    }
}

void VUpdater::setAppcastURL(const VSmartPtr<VString>& url)
{
    // The second test tells null from empty, which text() maps to the same string. Setting the
    // same URL again returns here and leaves a running check and its timer alone.
    if (text(url) == text(m_appcastURL) && bool(url) == bool(m_appcastURL))
        return;
    logMessage(kLogModule, this, 2, "changing appcast URL to [%N].", url.get());
    m_appcastURL = url;
    // Requests for the old feed must end before a new check begins: a state other than idle would
    // make checkForUpdates turn the new one away.
    cancelAll();
    if (m_ui)
        m_ui->reset();
    if (m_automaticChecks)
        scheduleFirstCheck();
}

void VUpdater::setDownloadsPageURL(const VSmartPtr<VString>& url) { m_downloadsPageURL = url; }

void VUpdater::setApplicationInfo(const VSmartPtr<VString>& bundleIdentifier, const VSmartPtr<VString>& version, int32_t build)
{
    m_bundleIdentifier = bundleIdentifier;
    m_ownVersion = version;
    m_ownBuild = build;
    // For example, identifier "org.sample.app", version "2.1" and build 340 are sent as
    // "org.sample.app:2.1:340".
    m_parameters->setObjectForKey(str(text(bundleIdentifier) + ":" + text(version) + ":" + std::to_string(build)),
        VSTR("a"));
}

void VUpdater::setSystemInfo(const VSmartPtr<VString>& systemText) { m_parameters->setValueForKey(systemText, VSTR("si")); }

void VUpdater::setDarkTheme(bool on)
{
    if (on)
        m_parameters->setObjectForKey(VSTR("dark"), VSTR("f"));
    else
        m_parameters->removeObjectForKey(VSTR("f"));
}

void VUpdater::setInstallsAutomatically(bool on) { m_automaticMode = on; }

// Has an effect in automatic mode only, so setInstallsAutomatically(true) has to come first. While
// the delay is on, applyUpdate keeps the package; turning it off applies the one that is held.
void VUpdater::setUpdatesDelayed(bool on)
{
    if (!m_automaticMode || on == m_updatesDelayed)
        return;
    logMessage(kLogModule, this, 2, "delaying updates [%d].", int(on));
    m_updatesDelayed = on;
    if (!on && m_packagePath)
        applyUpdate();
}

void VUpdater::setTimerSource(std::shared_ptr<VUpdaterTimerSource> source)
{
    // A pending check of the old source is dropped and not scheduled again here, so set the source
    // before turning the automatic checks on. A null source brings the main thread timers back.
    invalidateTimer();
    m_timerSource = source ? std::move(source) : VUpdaterTimerSource::mainThreadTimers();
}

// Null is allowed, as the uses of m_ui test for it. Without a controller, a verified package is
// applied as soon as it is written.
void VUpdater::setUIController(const VSmartPtr<VUpdaterUIController>& controller) { m_ui = controller; }

// Expects a PEM public key of type DSA. With an empty or unreadable one verifySignature returns
// false, so no downloaded package is accepted.
void VUpdater::setPublicKey(const std::string& pem) { m_publicKey = pem; }

void VUpdater::invalidateTimer()
{
    if (m_checkTimer)
        m_checkTimer->invalidate();
    m_checkTimer = nullptr;
}

void VUpdater::scheduleFirstCheck()
{
    logMessage(kLogModule, this, 2, "scheduling first check in %d seconds.", int(m_firstCheckDelay));
    invalidateTimer();
    // Clearing the flag lets firstCheckFired see whether a check was started in the meantime, for
    // example by the user. In that case the first automatic check is left out.
    m_checkStarted = false;
    // The closure holds a plain pointer and does not keep the updater alive. This relies on
    // close() invalidating the timer before the object is gone.
    VUpdater* self = this;
    m_checkTimer = m_timerSource->schedule(m_firstCheckDelay, [self] { self->firstCheckFired(); });
}

void VUpdater::scheduleNextCheck()
{
    logMessage(kLogModule, this, 2, "scheduling next check in %d seconds.", int(m_checkInterval));
    invalidateTimer();
    VUpdater* self = this;
    m_checkTimer = m_timerSource->schedule(m_checkInterval, [self] { self->checkFired(); });
}

void VUpdater::firstCheckFired()
{
    // Keeps the updater alive until the method ends, even if something called during the check
    // lets go of the last outside reference.
    VSmartPtr<VUpdater> protectedThis(this);
    logMessage(kLogModule, this, 2, "first check timer fired.");
    // The next check is scheduled before this one runs, so the chain goes on even when
    // checkForUpdates returns early for an empty URL or a busy state.
    scheduleNextCheck();
    if (!m_checkStarted)
        checkForUpdates(true);
}

void VUpdater::checkFired()
{
    VSmartPtr<VUpdater> protectedThis(this);
    logMessage(kLogModule, this, 2, "check timer fired.");
    scheduleNextCheck();
    checkForUpdates(true);
}

// Starts a check if none is under way. A silent check reports neither "up to date" nor a failed
// appcast fetch, and it honours the skipped version; the loud one shows its progress from the
// start.
void VUpdater::checkForUpdates(bool silent)
{
    logMessage(kLogModule, this, 2, "checking for updates, silent: %d.", int(silent));
    m_checkStarted = true;
    if (!m_appcastURL || !m_appcastURL->length()) {
        logMessage(kLogModule, this, 2, "empty appcast url, skip checking.");
        return;
    }
    if (m_state != kStateIdle) {
        logMessage(kLogModule, this, 2, "already checking, state %d, silent %d.", m_state, int(m_silent));
        // A second request does not restart anything. If the running check is a loud one, its
        // window is shown again. A found update waiting for the user's decision counts as busy
        // too.
        if (!m_silent && m_ui)
            m_ui->show();
        return;
    }
    m_silent = silent;
    if (!silent && m_ui)
        m_ui->showChecking();
    VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance();
    VSmartPtr<VString> uid = device ? device->deviceUID() : VSmartPtr<VString>();
    m_parameters->setObjectForKey(uid && uid->length() ? uid : VSmartPtr<VString>(VSTR("unknown")), VSTR("uid"));
    m_parameters->setObjectForKey(
        VString::stringWithCStringFormat("%u", unsigned(timeIntervalSinceReferenceDate())), VSTR("ts"));
    VSmartPtr<VString> architecture = device ? device->cpuArchitectureName() : VSmartPtr<VString>();
    m_parameters->setValueForKey(architecture, VSTR("ca"));
    m_parameters->setObjectForKey(VString::stringWithCStringFormat("%u", 64u), VSTR("bt"));

    // The question mark is added unconditionally, so the appcast URL must come without a query of
    // its own.
    std::string url = text(m_appcastURL) + "?";
    VDictionaryCursor cursor(m_parameters.get(), true);
    VObject* key = nullptr;
    VObject* value = nullptr;
    bool first = true;
    while (cursor.nextPair(key, value)) {
        VString* keyText = vCast<VString>(key);
        VString* valueText = vCast<VString>(value);
        if (!keyText || !valueText)
            continue;
        url += (first ? "" : "&") + text(keyText->stringByAddingPercentEscapes()) + "="
            + text(valueText->stringByAddingPercentEscapes());
        // Cleared only after a pair has been written, so a skipped entry that is not text leaves
        // no stray "&" at the front.
        first = false;
    }
    m_requestURL = str(url);
    // The state has to be set before the HTTPS test: onAppcastFailed treats any other state as a
    // mismatch, and a loud check would then end without showing its error.
    m_state = kStateFetchingAppcast;
    logMessage(kLogModule, this, 2, "queueing for download: %N.", m_requestURL.get());
    if (!isHTTPS(m_appcastURL)) {
        // The appcast names the build; over plain HTTP anyone on the way
        // could pass an older signed package off as new.
        logMessage(kLogModule, this, 1, "refusing the appcast over a connection that is not https: %N.", m_appcastURL.get());
        onAppcastFailed(kErrorAppcastDownload);
        return;
    }
    m_appcastRequest = VDownloadQueueItem::initWithURL(m_requestURL, nullptr);
    // The member is set before the item is queued because the callbacks recognise a request by
    // comparing pointers. The local reference keeps the item alive through addItem even if a
    // callback clears the member.
    VSmartPtr<VDownloadQueueItem> request = m_appcastRequest;
    m_queue->addItem(request, this);
}

// Returns 0 and sets *item on success; otherwise it returns an error code and leaves *item alone.
// The result is the first "item" found in a "channel", so the feed has to list the newest build
// first. Channels without an item are passed over.
int32_t VUpdater::parseAppcast(const VSmartPtr<VData>& data, VSmartPtr<VDictionary>* item)
{
    if (!data || int64_t(data->length()) > kMaxDocumentSize)
        return kErrorAppcastXML;
    VSmartPtr<VXMLParser> parser = VXMLParser::initWithData(data);
    if (!parser || parser->parse() != 0 || !parser->rootElement())
        return kErrorAppcastXML;
    VSmartPtr<VXMLDocument> root = parser->rootElement();
    VSmartPtr<VMutableArray> children = root->children();
    VXMLElement* found = nullptr;
    for (int64_t i = 0; children && !found && i < children->count(); ++i) {
        VXMLElement* channel = vCast<VXMLElement>(children->rawObjectAtIndex(i));
        if (!channel || text(channel->name()) != "channel")
            continue;
        VSmartPtr<VMutableArray> entries = channel->children();
        for (int64_t j = 0; entries && j < entries->count(); ++j) {
            VXMLElement* entry = vCast<VXMLElement>(entries->rawObjectAtIndex(j));
            if (entry && text(entry->name()) == "item") {
                found = entry;
                break;
            }
        }
    }
    if (!found)
        return kErrorNoItem;
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    VSmartPtr<VMutableArray> fields = found->children();
    for (int64_t i = 0; fields && i < fields->count(); ++i) {
        VXMLElement* field = vCast<VXMLElement>(fields->rawObjectAtIndex(i));
        if (!field || !field->name())
            continue;
        if (field->text())
            dictionary->setObjectForKey(field->text(), field->name());
        // An enclosure keeps its data in attributes, so they are stored under its name as a nested
        // dictionary, in place of any text stored just above.
        if (text(field->name()) == "enclosure" && field->attributes())
            dictionary->setObjectForKey(field->attributes(), VSTR("enclosure"));
    }
    *item = dictionary;
    return 0;
}

// Version "2.1" and build 341 give "2.1 (341)".
VSmartPtr<VString> VUpdater::displayVersion(const VSmartPtr<VString>& version, int32_t build) const
{
    return str(text(version) + " (" + std::to_string(build) + ")");
}

// Decides what a fetched appcast leads to: an error, "up to date", a package already held, a
// skipped version, or a new update. Each way out before the update is found puts the state back to
// idle, directly or through reportError, as later checks would otherwise be turned away.
void VUpdater::onAppcastDownloaded(const VSmartPtr<VData>& data)
{
    VSmartPtr<VDictionary> item;
    int32_t parsed = parseAppcast(data, &item);
    if (parsed != 0) {
        onAppcastFailed(parsed);
        return;
    }
    logMessage(kLogModule, this, 2, "appcast fetched.");
    if (m_state != kStateFetchingAppcast) {
        logMessage(kLogModule, this, 2, "state mismatch (%d).", m_state);
        m_state = kStateIdle;
        return;
    }
    VSmartPtr<VDictionary> enclosure = item->objectForKeyAs<VDictionary>(VSTR("enclosure"));
    VSmartPtr<VString> version = enclosure ? enclosure->objectForKeyAsString(VSTR("sparkle:version")) : VSmartPtr<VString>();
    VSmartPtr<VString> versionText
        = enclosure ? enclosure->objectForKeyAsString(VSTR("sparkle:shortVersionString")) : VSmartPtr<VString>();
    if (!enclosure || !version || !versionText) {
        reportError(kErrorEnclosure);
        return;
    }
    int32_t build = version->intValue();
    logMessage(kLogModule, this, 2, "update build number: %d.", build);
    VSmartPtr<VString> foundDisplay = displayVersion(versionText, build);
    // Only the build number decides; the version text is for display. With own build 340 a feed at
    // 340 or 339 ends here, while 341 goes on.
    if (m_ownBuild >= build) {
        if (!m_silent && m_ui)
            m_ui->showUpToDate(foundDisplay);
        m_state = kStateIdle;
        return;
    }
    // With updates delayed, the same build comes up at each check while its package waits on disk.
    // This saves downloading it again, provided the file still matches its digest.
    if (m_updatesDelayed && m_packagePath && build == m_foundBuild) {
        // Only the file that was verified counts as downloaded.
        if (packageIsIntact()) {
            logMessage(kLogModule, this, 2, "update is already downloaded to [%N].", m_packagePath.get());
            m_state = kStateIdle;
            return;
        }
        logMessage(kLogModule, this, 1, "the downloaded update at [%N] has changed, fetching it again.", m_packagePath.get());
        forgetPackage();
    }
    m_foundBuild = build;
    m_foundVersion = versionText;
    m_updateURL = enclosure->objectForKeyAsString(VSTR("url"));
    VSmartPtr<VString> lengthText = enclosure->objectForKeyAsString(VSTR("length"));
    long long length = 0;
    // The range test comes before the narrowing below: "2147483648" parses as a long long but does
    // not fit in int32_t, so the enclosure is refused. Zero and negative lengths are refused too.
    bool lengthValid = lengthText && wholeNumber(text(lengthText), &length) && length > 0 && length <= INT32_MAX;
    m_updateLength = lengthValid ? int32_t(length) : 0;
    m_updateSignature = enclosure->objectForKeyAsString(VSTR("sparkle:dsaSignature"));
    if (!m_updateURL || !lengthValid || !m_updateSignature) {
        reportError(kErrorEnclosure);
        return;
    }
    logMessage(kLogModule, this, 2, "update url: %N.", m_updateURL.get());
    logMessage(kLogModule, this, 2, "update length: %d.", m_updateLength);
    logMessage(kLogModule, this, 2, "update signature: %N.", m_updateSignature.get());
    // The skipped version counts for silent checks only. A user who asks for updates is offered
    // the build even after skipping it.
    if (m_silent && m_ui && m_ui->skippedVersion() == build) {
        logMessage(kLogModule, this, 2, "skipped version.");
        m_state = kStateIdle;
        return;
    }
    logMessage(kLogModule, this, 2, "new update available!");
    // downloadUpdate and skipVersion both depend on this state. Outside automatic mode it lasts
    // until the user decides, and timer checks in that time do nothing.
    m_state = kStateFound;
    if (m_automaticMode) {
        downloadUpdate();
        return;
    }
    if (m_ui) {
        m_ui->showNewUpdate(foundDisplay, displayVersion(m_ownVersion, m_ownBuild));
        m_ui->show();
    }
    m_releaseNotesURL = item->objectForKeyAsString(VSTR("sparkle:releaseNotesLink"));
    if (m_releaseNotesURL) {
        logMessage(kLogModule, this, 2, "update changelog: %N.", m_releaseNotesURL.get());
        m_releaseNotesRequest = VDownloadQueueItem::initWithURL(m_releaseNotesURL, nullptr);
        VSmartPtr<VDownloadQueueItem> request = m_releaseNotesRequest;
        m_queue->addItem(request, this);
    } else if (m_ui) {
        m_ui->setChangelog(VSTR("No release notes available."));
    }
}

// Ends a failed fetch. A silent check goes back to idle and leaves the next try to the timer; a
// loud one shows the error.
void VUpdater::onAppcastFailed(int32_t code)
{
    logMessage(kLogModule, this, 2, "appcast fetch failed.");
    if (m_state != kStateFetchingAppcast) {
        logMessage(kLogModule, this, 2, "state mismatch (%d).", m_state);
        m_state = kStateIdle;
        return;
    }
    if (!m_silent)
        reportError(code);
    else
        m_state = kStateIdle;
}

void VUpdater::downloadUpdate()
{
    logMessage(kLogModule, this, 2, "proceeding with update download.");
    if (m_state != kStateFetchingAppcast && m_state != kStateFound) {
        logMessage(kLogModule, this, 2, "state mismatch (%d).", m_state);
        m_state = kStateIdle;
        return;
    }
    logMessage(kLogModule, this, 2, "update enclosure retrieved, downloading update: %N.", m_updateURL.get());
    // The package URL comes from the appcast and may have another scheme than the feed, so it is
    // checked separately.
    if (!isHTTPS(m_updateURL)) {
        logMessage(kLogModule, this, 1, "refusing the update over a connection that is not https: %N.", m_updateURL.get());
        reportError(kErrorPackageDownload);
        return;
    }
    // The path is settled before the download begins, so that a folder which cannot be created is
    // reported before anything is fetched.
    m_packagePath = makePackagePath();
    if (!m_packagePath) {
        reportError(kErrorPackageWrite);
        return;
    }
    m_state = kStateDownloading;
    // Zero lets the first progress report through without waiting for the half-second limit in
    // downloadQueueDidReceiveData.
    m_lastProgressTime = 0;
    if (m_ui)
        m_ui->showDownloading();
    m_updateRequest = VDownloadQueueItem::initWithURL(m_updateURL, nullptr);
    VSmartPtr<VDownloadQueueItem> request = m_updateRequest;
    m_queue->addItem(request, this);
}

// Returns the path for the package in a private folder, or null if the folder cannot be made. The
// folder is created once and reused by later downloads, so two packages with the same name share a
// path.
VSmartPtr<VString> VUpdater::makePackagePath()
{
    if (m_privateFolder.empty()) {
        VSmartPtr<VSystemDirectories> directories = VSystemDirectories::systemDirectories();
        VSmartPtr<VString> temporary = directories ? directories->temporaryDirectory() : VSmartPtr<VString>();
        std::string pattern = (temporary && temporary->length() ? text(temporary) : std::string(".")) + "/KTUpdate.XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with
        // a terminating zero.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        if (!::mkdtemp(buffer.data()))
            return nullptr;
        m_privateFolder = buffer.data();
    }
    return str(m_privateFolder + "/" + packageName(text(m_updateURL)));
}

void VUpdater::downloadQueueDidReceiveData(VDownloadQueue*, VDownloadQueueItem* item)
{
    // The package has its own limit; the appcast and the release notes share the document limit.
    // Checking while data arrives stops an oversized download before it is complete.
    int64_t limit = item == m_updateRequest.get() ? kMaxPackageSize : kMaxDocumentSize;
    if (item->receivedLength() > limit) {
        logMessage(kLogModule, this, 1, "download of %N is larger than %lld bytes, stopped.", item->url().get(),
            (long long)limit);
        // The kind of request is noted first because cancelDownloads clears the members that the
        // item is compared with.
        bool appcast = item == m_appcastRequest.get();
        bool notes = item == m_releaseNotesRequest.get();
        bool update = item == m_updateRequest.get();
        // Unlike cancelAll this leaves the state as it is. onAppcastFailed and onUpdateFailed need
        // it to tell a failure in progress from a mismatch.
        cancelDownloads();
        if (appcast)
            onAppcastFailed(kErrorAppcastDownload);
        else if (notes && m_ui)
            m_ui->setChangelog(VSTR("Release notes download failed."));
        else if (update)
            onUpdateFailed();
        return;
    }
    if (item != m_updateRequest.get())
        return;
    if (m_state != kStateDownloading) {
        logMessage(kLogModule, this, 2, "state mismatch (%d).", m_state);
        forgetPackage();
        m_state = kStateIdle;
        return;
    }
    double now = monotonicMicroseconds().seconds();
    // Limits progress updates to about two a second, however small the pieces of data are.
    if (now - m_lastProgressTime > 0.5) {
        m_lastProgressTime = now;
        if (m_ui)
            m_ui->setProgress(item->receivedLength(), item->expectedContentLength());
    }
}

void VUpdater::downloadQueueDidFinish(VDownloadQueue*, VDownloadQueueItem* item)
{
    // The buffer is fetched before the request member is cleared, as that may release the item. An
    // item that matches no current request, such as one cancelled earlier, is ignored.
    VSmartPtr<VData> data = item->buffer();
    if (item == m_appcastRequest.get()) {
        // Cleared before the handler runs, so that the handler finds no finished request and can
        // start a new one.
        m_appcastRequest = nullptr;
        onAppcastDownloaded(data);
    } else if (item == m_releaseNotesRequest.get()) {
        m_releaseNotesRequest = nullptr;
        VSmartPtr<VString> notes = data ? VString::stringWithData(data, kVStringEncodingUTF8) : VSmartPtr<VString>();
        m_releaseNotes = notes;
        if (m_ui)
            m_ui->setChangelog(notes ? notes : VSmartPtr<VString>(VSTR("Release notes download failed.")));
    } else if (item == m_updateRequest.get()) {
        m_updateRequest = nullptr;
        onUpdateDownloaded(data);
    }
}

void VUpdater::downloadQueueDidFail(VDownloadQueue*, VDownloadQueueItem* item, VResult code)
{
    logMessage(kLogModule, this, 2, "download of %N failed: %d.", item->url().get(), code);
    if (item == m_appcastRequest.get()) {
        m_appcastRequest = nullptr;
        onAppcastFailed(kErrorAppcastDownload);
    } else if (item == m_releaseNotesRequest.get()) {
        m_releaseNotesRequest = nullptr;
        if (m_ui)
            m_ui->setChangelog(VSTR("Release notes download failed."));
    } else if (item == m_updateRequest.get()) {
        m_updateRequest = nullptr;
        onUpdateFailed();
    }
}

void VUpdater::onUpdateDownloaded(const VSmartPtr<VData>& data)
{
    if (m_state != kStateDownloading) {
        logMessage(kLogModule, this, 2, "state mismatch (%d).", m_state);
        forgetPackage();
        m_state = kStateIdle;
        return;
    }
    uint64_t size = data ? data->length() : 0;
    logMessage(kLogModule, this, 2, "downloaded %u bytes.", unsigned(size));
    if (m_ui) {
        m_ui->setProgress(int64_t(size), int64_t(size));
        m_ui->show();
    }
    // The signature is checked on the bytes in memory, and those same bytes are then written, so
    // data that fails never becomes a package file.
    bool valid = data && verifySignature(data.get(), text(m_updateSignature), m_publicKey);
    logMessage(kLogModule, this, 2, "data valid: %d.", int(valid));
    if (!valid) {
        reportError(kErrorSignature);
        return;
    }
    logMessage(kLogModule, this, 2, "writing to [%N].", m_packagePath.get());
    if (!writePackage(data)) {
        reportError(kErrorPackageWrite);
        return;
    }
    logMessage(kLogModule, this, 2, "written successfully.");
    m_state = kStateWritten;
    // With a UI the update waits in the written state until applyUpdate is called; without one
    // there is nobody to ask and it is applied at once.
    if (m_ui)
        m_ui->showReadyToUpdate(m_automaticMode);
    else
        applyUpdate();
}

// Writes the data to m_packagePath and stores its SHA-256 for packageIsIntact. Expects data that
// is not null. On failure a partly written file is removed and the digest is not updated.
bool VUpdater::writePackage(const VSmartPtr<VData>& data)
{
    if (!m_packagePath)
        return false;
    std::string path = text(m_packagePath);
    // The folder is this process's own (0700): a file left from an earlier
    // download of the same name goes first, so that O_EXCL opens a new one.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const uint8_t* bytes = data->bytes();
    uint64_t left = data->length();
    bool ok = true;
    while (left) {
        // write may take fewer bytes than asked, so the loop moves on by what was written. An
        // interrupted call is repeated; a result of zero counts as failure, since it would
        // otherwise loop for ever.
        ssize_t written = ::write(fd, bytes, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        bytes += written;
        left -= uint64_t(written);
    }
    // Some file systems report a delayed write error only on close, so its result decides as well.
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        ::unlink(path.c_str());
        return false;
    }
    // The digest is taken from the verified data in memory and not read back from the file, so any
    // later difference on disk shows up.
    VSmartPtr<VData> digest = VSHA::sha256(data.get());
    m_packageDigest.assign(digest->bytes(), digest->bytes() + digest->length());
    return true;
}

// Reads the file again and compares it with the digest from writePackage. An empty digest means
// that no written package is on record, and the answer is false.
bool VUpdater::packageIsIntact() const
{
    if (!m_packagePath || m_packageDigest.empty())
        return false;
    int fd = ::open(text(m_packagePath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    // The checks use the open descriptor, so they concern the same file that is read below, even
    // if the path is replaced meanwhile.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxPackageSize;
    VSmartPtr<VSHA> sha = VSHA::SHA256();
    std::vector<uint8_t> chunk(1 << 16);
    while (ok) {
        ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ok = false;
        // Zero is the end of the file and leaves ok true; a negative result has already cleared
        // it.
        if (got <= 0)
            break;
        if (sha->update(chunk.data(), uint64_t(got)) != 0) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok)
        return false;
    VSmartPtr<VData> digest = sha->finish();
    return digest && digest->length() == m_packageDigest.size()
        && std::memcmp(digest->bytes(), m_packageDigest.data(), m_packageDigest.size()) == 0;
}

// Deletes the package file and clears both path and digest, which belong together. After a
// handover the path is null, so the listeners' file is not touched.
void VUpdater::forgetPackage()
{
    if (m_packagePath && !m_privateFolder.empty())
        ::unlink(text(m_packagePath).c_str());
    m_packagePath = nullptr;
    m_packageDigest.clear();
}

// During a download reportError does the clean-up and shows the error. In any other state the
// package is dropped without telling the user.
void VUpdater::onUpdateFailed()
{
    if (m_state == kStateDownloading) {
        reportError(kErrorPackageDownload);
        return;
    }
    forgetPackage();
    logMessage(kLogModule, this, 2, "state mismatch (%d).", m_state);
    m_state = kStateIdle;
}

void VUpdater::applyUpdate()
{
    logMessage(kLogModule, this, 2, "proceeding with update apply.");
    // This resets the state and stops requests but keeps the package path and digest. When updates
    // are delayed, the package therefore stays available for setUpdatesDelayed(false).
    cancelAll();
    if (m_updatesDelayed) {
        logMessage(kLogModule, this, 2, "updates are delayed, fetched build number [%d].", m_foundBuild);
        return;
    }
    VSmartPtr<VString> path = m_packagePath;
    if (!path)
        return;
    // The file may have waited on disk for a long time, for the user or for a delay to end, so it
    // is compared once more right before the handover.
    if (!packageIsIntact()) {
        logMessage(kLogModule, this, 1, "the downloaded update at [%N] has changed, not applied.", path.get());
        reportError(kErrorSignature);
        return;
    }
    // The local path keeps the string alive during the call, even if a listener causes
    // m_packagePath to change.
    m_updateFetched.invoke(path.get());
    // The listeners have taken the package; the file stays for them.
    m_packagePath = nullptr;
    m_packageDigest.clear();
}

void VUpdater::cancelDownloads()
{
    m_queue->cancelAll();
    m_appcastRequest = m_releaseNotesRequest = m_updateRequest = nullptr;
}

void VUpdater::cancelAll()
{
    logMessage(kLogModule, this, 2, "canceled all operations.");
    cancelDownloads();
    m_state = kStateIdle;
}

// Valid only while a found update waits for a decision. The build number is stored with the UI
// controller, where onAppcastDownloaded looks it up at the next silent check.
void VUpdater::skipVersion()
{
    logMessage(kLogModule, this, 2, "skipping new version: %d.", m_foundBuild);
    if (m_state != kStateFound) {
        logMessage(kLogModule, this, 2, "state mismatch (%d).", m_state);
        m_state = kStateIdle;
        return;
    }
    if (m_ui)
        m_ui->setSkippedVersion(m_foundBuild);
    m_state = kStateIdle;
}

void VUpdater::updateManually()
{
    logMessage(kLogModule, this, 2, "updating manually, can update manually %d.", int(bool(m_downloadsPageURL)));
    if (m_downloadsPageURL && m_ui)
        m_ui->openURL(m_downloadsPageURL);
}

void VUpdater::reportInstallFailure() { reportError(kErrorInstall); }

void VUpdater::reportError(int32_t code)
{
    logMessage(kLogModule, this, 1, "updater error: %d.", code);
    // The state is idle before the error is shown, so a new check can be started from the error
    // window. The second argument of showError tells the UI whether updateManually has a page to
    // open.
    m_state = kStateIdle;
    forgetPackage();
    if (m_ui) {
        m_ui->showError(code, bool(m_downloadsPageURL));
        m_ui->show();
    }
}

// Decodes the signature text. Each character adds six bits and four of them make three bytes:
// "TWFu" gives 19, 22, 5 and 46, together 0x4D616E, the bytes of "Man".
std::vector<uint8_t> VUpdater::decodeBase64(const std::string& input)
{
    auto value = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(input.size() / 4 * 3 + 3);
    uint32_t group = 0;
    int count = 0;
    for (unsigned char c : input) {
        if (c == '\r' || c == '\n') {
            group = 0;
            count = 0;
            continue;
        }
        int v = value(c);
        // Characters outside the alphabet, padding included, are passed over without counting
        // towards a group.
        if (v < 0)
            continue;
        group = (group << 6) | uint32_t(v);
        if (++count == 4) {
            out.push_back(uint8_t(group >> 16));
            out.push_back(uint8_t(group >> 8));
            out.push_back(uint8_t(group));
            group = 0;
            count = 0;
        }
    }
    // A final group of two or three characters carries one or two bytes.
    if (count == 2)
        out.push_back(uint8_t(group >> 4));
    else if (count == 3) {
        // Three characters hold 18 bits, of which the last two are filler: "TWE=" gives 79236, and
        // shifting by 10 and by 2 leaves 77 and 97, "Ma". With two characters the last four bits
        // are filler. A single leftover character makes no byte.
        out.push_back(uint8_t(group >> 10));
        out.push_back(uint8_t(group >> 2));
    }
    return out;
}

// Returns true only for a DSA key and a signature that matches. Missing input, an unreadable key,
// another key type or an OpenSSL error all give false.
bool VUpdater::verifySignature(const VData* data, const std::string& signature, const std::string& publicKeyPEM)
{
    if (!data || signature.empty() || publicKeyPEM.empty())
        return false;
    BIO* bio = BIO_new_mem_buf(publicKeyPEM.data(), int(publicKeyPEM.size()));
    if (!bio)
        return false;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key)
        return false;
    bool valid = false;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA) {
        std::vector<uint8_t> decoded = decodeBase64(signature);
        // The signature covers the SHA-1 digest of the data, not the data itself. EVP_VerifyUpdate
        // gets the digest's bytes and hashes them again, so the signing side has to apply SHA-1
        // twice as well.
        VSmartPtr<VData> digest = VSHA::sha1(data);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // The OpenSSL calls are compared with 1 because EVP_VerifyFinal returns 0 for a wrong
        // signature and may return a negative value on error, which a plain truth test would take
        // for success.
        valid = context && !decoded.empty() && EVP_VerifyInit(context, EVP_sha1()) == 1
            && EVP_VerifyUpdate(context, digest->bytes(), digest->length()) == 1
            && EVP_VerifyFinal(context, decoded.data(), unsigned(decoded.size()), key) == 1;
        EVP_MD_CTX_free(context);
    }
    EVP_PKEY_free(key);
    return valid;
}

V_REGISTER_CLASS(VUpdater)
