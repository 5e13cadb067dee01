/*
 * Runs the agent daemon from launch to shutdown. start() derives the bundle ID from the program
 * path and uses it for the log folder, socket path and preferences store; it then loads the
 * settings, merges a dropped settings file and ends in bindSocketAndServe(), which hands a copy to
 * the RPC server's agent and sets up the updater. Outside code plugs in through mutex-guarded
 * hooks, which must be set before the step that reads them. Later saves take the agent's settings,
 * or m_settings when there is no agent. A lost window server is remembered in an atomic flag that
 * changes how stop() ends the RPC server.
 */
#include "service/app/KTAgentServiceApp.h"

#include "agent/KTASettingsManager.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentPrefs.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/MKTAgent.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VFileManager.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/runtime/app/VCommandLine.h"
#include "foundation/runtime/crypto/VSHA.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/runtime/logfile/VOutputStreamFileRotate.h"
#include "foundation/system/VLogger.h"
#include "foundation/system/VLoggerOutput.h"
#include "foundation/text/VString.h"
#include "foundation/text/VTextOutput.h"
#include "host/CoreGraphics/VHostCGWindowServerPort.h"
#include "host/OSLog/VOSLog.h"
#include "host/ServiceManagement/VHostServiceManagement.h"
#include "host/base/VHostSettings.h"
#include "host/notify/VHostNotify.h"
#include "platform/mac/Updater/VUpdater.h"
#include "platform/mac/Updater/VUpdaterUIController.h"
#include "service/app/VAppSettingsLocalAppleCF.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kModule = "KTAServiceApp";

// Set by onWindowServerDied() before it asks for termination and read by stop(). It belongs to the
// process, not to an app object, so tests have to reset it.
std::atomic<bool> gWindowServerDied { false };

// Guards the four hooks below; the setters write them under it and hook() copies them under it.
std::mutex gHooksMutex;
KTAgentServiceRPC::Factory gRPCFactory;
KTAgentServiceApp::CrashHandlerInstaller gCrashHandlerInstaller;
KTAgentServiceApp::PackageInstaller gPackageInstaller;
KTAgentServiceApp::BundleIDConsumer gKickstarterConfigurator;

// Copies a hook while the lock is held and lets the caller run the copy after it is released.
// Calling the hook under the lock would deadlock as soon as it used one of the setters, because
// the mutex is not recursive.
template <class T> T hook(const T& value)
{
    std::lock_guard<std::mutex> lock(gHooksMutex);
    return value;
}

// Goes through a C string, so text after an embedded NUL is lost.
VSmartPtr<VString> str(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }

// A null text becomes "", which lets callers build paths and compare without checking first.
std::string utf8(const VString* text) { return text ? std::string(text->UTF8String()) : std::string(); }

// The system's version text, "" when the file does not say.
std::string systemVersionText()
{
    VSmartPtr<VData> data
        = VData::dataWithContentsOfFile(str(hostPath("/System/Library/CoreServices/SystemVersion.plist")));
    // Missing file, unparsable data and a plist that is no dictionary all end up as null here and
    // so as "" below.
    VSmartPtr<VDictionary> plist = data ? VPropertyList::propertyListWithData(data).cast<VDictionary>() : nullptr;
    return plist ? utf8(plist->objectForKeyAsString(VSTR("ProductVersion")).get()) : std::string();
}

// Looks for a whole argument equal to the wanted text; a missing argument list counts as no match.
bool hasArgument(const char* wanted)
{
    VSmartPtr<VMutableArray> arguments = VCommandLine::sharedInstance()->arguments();
    for (int64_t index = 0; arguments && index < arguments->count(); ++index) {
        const VString* argument = vCast<VString>(arguments->rawObjectAtIndex(index));
        if (argument && argument->compareCString(wanted) == 0)
            return true;
    }
    return false;
}

// Opens a file of the shared temporary folder without following a link and
// answers its descriptor when it is a regular file of this process's user
// with a single link that no one else may write; -1 with the reason
// otherwise.
int openOwnFile(const std::string& path, std::string* reason)
{
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer.
    // O_NOFOLLOW makes a link in the last path component fail with ELOOP.
    int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        *reason = errno == ELOOP ? "is a link" : "cannot be opened";
        return -1;
    }
    struct stat info {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read later even if the name is replaced meanwhile. Mode 0644 passes the write check below,
    // while 0664 and 0646 fail it.
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        *reason = "is no regular file";
    } else if (info.st_uid != geteuid()) {
        *reason = "belongs to another user";
    } else if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        *reason = "is writable by others";
    } else if (info.st_nlink != 1) {
        // Another name of the file may lie where someone else can reach it.
        *reason = "has more than one link";
    } else {
        // From here the caller owns the descriptor and has to close it; the refused cases fall
        // through to the close below.
        return descriptor;
    }
    close(descriptor);
    return -1;
}

// The whole file of an open descriptor, at most maximum bytes; null when it
// is longer or cannot be read.
VSmartPtr<VData> readAll(int descriptor, uint64_t maximum)
{
    std::string contents;
    char buffer[16384];
    for (;;) {
        ssize_t got = read(descriptor, buffer, sizeof buffer);
        // A signal that interrupts the read is no error, so the same read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return nullptr;
        if (got == 0)
            break;
        contents.append(buffer, size_t(got));
        // Checked after each block, so a file of exactly maximum bytes passes and one byte more
        // fails. At most one buffer beyond the limit is held in memory, however long the file is.
        if (contents.size() > maximum)
            return nullptr;
    }
    return VData::dataWithBytes(contents.data(), contents.size());
}

}

KTAgentServiceApp::KTAgentServiceApp() = default;

// The callbacks given to the port and to the RPC server capture this, so both are dropped before
// the other members go away.
KTAgentServiceApp::~KTAgentServiceApp()
{
    m_windowServerPort.reset();
    m_rpcServer.reset();
}

// Read once, in bindSocketAndServe(); a factory set after that has no effect on the running app.
// Without one no RPC server is made, and so there is no agent.
void KTAgentServiceApp::setRPCServerFactory(KTAgentServiceRPC::Factory factory)
{
    std::lock_guard<std::mutex> lock(gHooksMutex);
    gRPCFactory = std::move(factory);
}

// Read near the top of start(), before the log is opened, so it has to be set before start() is
// called.
void KTAgentServiceApp::setCrashHandlerInstaller(CrashHandlerInstaller installer)
{
    std::lock_guard<std::mutex> lock(gHooksMutex);
    gCrashHandlerInstaller = std::move(installer);
}

void KTAgentServiceApp::setKickstarterConfigurator(BundleIDConsumer configurator)
{
    std::lock_guard<std::mutex> lock(gHooksMutex);
    gKickstarterConfigurator = std::move(configurator);
}

// Looked up anew for each fetched update, so unlike the other hooks it can still be set or
// replaced while the app runs.
void KTAgentServiceApp::setPackageInstaller(PackageInstaller installer)
{
    std::lock_guard<std::mutex> lock(gHooksMutex);
    gPackageInstaller = std::move(installer);
}

bool KTAgentServiceApp::windowServerDied() { return gWindowServerDied.load(); }

void KTAgentServiceApp::resetWindowServerDiedForTesting() { gWindowServerDied = false; }

VSmartPtr<VString> KTAgentServiceApp::versionText()
{
    // With product version 1.2 and build 34 this gives "1.2.34/D".
    return VString::stringWithCStringFormat("%s.%d/D", kProductVersion, kBuildNumber);
}

// Takes the name of the folder that holds the program as the bundle ID if it begins with the
// standard ID. A program at "/x/<standard>.beta/daemon" gets "<standard>.beta", so a variant keeps
// its own log folder, socket and preferences. A null path, a path of fewer than two components or
// another folder name gives the standard ID.
VSmartPtr<VString> KTAgentServiceApp::bundleIDForProgramPath(const VString* programPath)
{
    VSmartPtr<VString> standard = VString::stringWithUTF8String(kStandardBundleID);
    VSmartPtr<VArray> components = programPath ? programPath->pathComponents() : nullptr;
    if (components && components->count() >= 2) {
        // Second from the end: the last component is the program itself.
        const VString* folder = vCast<VString>(components->rawObjectAtIndex(components->count() - 2));
        if (folder && utf8(folder).rfind(kStandardBundleID, 0) == 0)
            return folder->copyAsString();
    }
    logMessage(kModule, nullptr, 3, "not standard launch path, using default bundleID.");
    return standard;
}

// Removes each occurrence of the standard ID and puts the rest into the path pattern.
// "<standard>.beta" leaves ".beta", while the standard ID itself, like a null one, leaves an empty
// suffix.
VSmartPtr<VString> KTAgentServiceApp::socketPathForBundleID(const VString* bundleID)
{
    std::string suffix = utf8(bundleID);
    const std::string standard = kStandardBundleID;
    // The search resumes at the place of the removal, since the following text has moved up to it.
    for (size_t at = suffix.find(standard); at != std::string::npos; at = suffix.find(standard, at))
        suffix.erase(at, standard.size());
    return VString::stringWithCStringFormat(kSocketPathPattern, suffix.c_str());
}

// Passed to the crash handler installer as a callback. It adds the log lines kept in memory, and
// leaves the report untouched, without even the heading, when there are none.
void KTAgentServiceApp::appendCrashLog(VMutableString* report)
{
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    VSmartPtr<VMutableArray> lines = logger ? logger->memoryLogLines() : nullptr;
    if (!report || !lines || lines->count() == 0)
        return;
    report->appendString(VSTR("\nLog:\n"));
    for (int64_t index = 0; index < lines->count(); ++index) {
        if (const VString* line = vCast<VString>(lines->rawObjectAtIndex(index)))
            report->appendString(line->copyAsString());
        // Added even when an entry is not a string, so such an entry shows as an empty line.
        report->appendCharacter('\n');
    }
}

// The order of the steps matters: the bundle ID comes before everything named after it, the stored
// preferences before the dropped settings that are merged over them, and both before the socket is
// served.
VResult KTAgentServiceApp::start(void*)
{
    std::string osVersion = systemVersionText();
    m_versionText = versionText();
    // Installed before the other startup steps so that a crash in one of them is covered too; it
    // needs just the version texts.
    if (CrashHandlerInstaller installer = hook(gCrashHandlerInstaller))
        installer(kStandardBundleID, m_versionText->UTF8String(), osVersion.c_str(), &KTAgentServiceApp::appendCrashLog);

    m_bundleID = bundleIDForProgramPath(VCommandLine::sharedInstance()->programPath().get());
    m_socketPath = socketPathForBundleID(m_bundleID.get());
    openLog();

    logMessage(kModule, this, 2, "%s", std::string(51, '*').c_str());
    logMessage(kModule, this, 2, "daemon %s (%d) starting, pid %d", kProductVersion, kBuildNumber, int(getpid()));
    logMessage(kModule, this, 2, "bundleID: %N, socket file path: %N.", m_bundleID.get(), m_socketPath.get());

    // A one-shot mode that returns before the socket file is removed, so running it does not take
    // the socket away from a daemon that is already serving.
    if (hasArgument("enableSS")) {
        enableScreenSharing();
        requestTermination();
        return kVResultOK;
    }

    m_windowServerPort = VHostCGWindowServerPort::create();
    // A missing port is merely logged: the daemon still runs, but does not notice the window
    // server's end.
    if (m_windowServerPort)
        m_windowServerPort->setInvalidationCallback([this](VHostCGWindowServerPort* port) { onWindowServerDied(port); });
    else
        logMessage(kModule, this, 1, "no WS mach port!");

    VSmartPtr<VFileManager> files = VFileManager::defaultManager();
    VSmartPtr<VString> socketFile = str(hostPath(utf8(m_socketPath.get())));
    struct stat info {};
    // A socket file left by an earlier run would make the bind fail, as a Unix socket cannot be
    // bound to an existing path. lstat also finds a link whose target is gone.
    if (lstat(socketFile->UTF8String(), &info) == 0) {
        logMessage(kModule, this, 3, "removing old socket file.");
        (void)files->removeItemAtPath(socketFile);
    }

    VSmartPtr<VAppSettings> store = VAppSettings::sharedInstance();
    // Has to precede the load below, which reads from this store; otherwise the values would not
    // come from the store selected by this bundle ID.
    if (VAppSettingsLocalAppleCF* local = vCast<VAppSettingsLocalAppleCF>(store.get()))
        local->setApplicationID(m_bundleID);

    VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    m_defaults = VSmartPtr<MKTAgentDefaults>(defaults.get());
    m_settings = newObject<KTAgentSettings>(m_defaults);
    logMessage(kModule, this, 2, "loading prefs");
    KTAgentPrefs::load(false, store.get(), m_settings.get());

    // Runs after the load because it compares with the digest of the last import, which is itself
    // one of the loaded settings.
    bool imported = importDroppedSettings();
    // The kick-starter names its wake-up notifications after the identifier.
    if (BundleIDConsumer configurator = hook(gKickstarterConfigurator))
        configurator(m_bundleID);
    // The flag makes it save the settings once the agent has them, which also keeps the new digest
    // for the next start.
    bindSocketAndServe(imported);
    return kVResultOK;
}

// Needs m_bundleID, which names the log folder. If the file cannot be opened the daemon goes on
// without that output, and the console output is still set up when there is a console.
void KTAgentServiceApp::openLog()
{
    VSmartPtr<VString> folder = str(hostPath(std::string(kLogFolder) + "/" + utf8(m_bundleID.get())));
    (void)VFileManager::defaultManager()->createDirectoryAtPath(folder, true, nullptr);
    VSmartPtr<VOutputStreamFileRotate> file = newObject<VOutputStreamFileRotate>();
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    if (!logger)
        return;
    if (file->openFile(folder->stringByAppendingPathComponent(VSTR("daemon.log")), kLogFileSize, kLogFileCount)
            .isSuccess()) {
        // Attached after the file has opened, so the logger does not get an output without a file
        // behind it.
        VSmartPtr<VLoggerOutputStream> output = newObject<VLoggerOutputStream>(kVLogLevelDebug, file);
        output->m_date = true;
        output->m_time = true;
        output->m_threadId = true;
        output->m_module = true;
        (void)logger->addOutput(output);
    }
    if (MTextOutput* console = consoleTextOutput())
        logger->setDebugOutput(newObject<VLoggerOutputDebug>(console, kVLogLevelDebug, true, true));
}

// Enables the job in the system launchd domain and then posts two notifications: a general one
// about changed security, and one with the job's name as its object and state = true in its user
// info. An error text of the first step goes to the system log.
void KTAgentServiceApp::enableScreenSharing()
{
    logMessage(kModule, this, 2, "enabling ScreenSharing.");
    std::string error;
    if (!VHostServiceManagement::current()->jobSetEnabled(kVHostSMDomainSystemLaunchd, kScreenSharingJob, nullptr,
            true, &error))
        VOSLog::write(("SMJobSetEnabled error: " + error).c_str());
    VHostDistributedNotificationPost(kSecurityChangedNotification);
    std::string object = kScreenSharingJob;
    VHostPlistValue userInfo = VHostPlistValue::makeDictionary();
    userInfo.set("state", VHostPlistValue::makeBool(true));
    VHostDistributedNotificationPost(kServiceStateNotification, &object, &userInfo);
}

// Merges a settings file into m_settings when a marker file lies beside it, and returns true only
// if values were really taken over. The marker is removed whatever the outcome, so one drop leads
// to one attempt; a file that was refused needs a new marker to be tried again.
bool KTAgentServiceApp::importDroppedSettings()
{
    std::string marker = hostPath(kSettingsDropMarker);
    struct stat info {};
    // The usual case: no marker, nothing to do. lstat counts a dangling link as present, so it is
    // refused below and removed as well.
    if (lstat(marker.c_str(), &info) != 0)
        return false;

    bool imported = false;
    VSmartPtr<VString> error;
    std::string reason;
    // The marker and the file lie in a folder that everyone may write: only
    // files this user made and no one else may change are taken.
    int markerDescriptor = openOwnFile(marker, &reason);
    if (markerDescriptor < 0) {
        error = str("the marker file " + reason);
    } else {
        // The marker's contents are not read; what counts is that it exists and passes the
        // ownership checks.
        close(markerDescriptor);
        int descriptor = openOwnFile(hostPath(kSettingsDropFile), &reason);
        VSmartPtr<VData> data;
        if (descriptor < 0) {
            error = str("the settings file " + reason);
        } else {
            data = readAll(descriptor, KTASettingsManager::kMaximumFileSize);
            close(descriptor);
            if (!data)
                error = str("the settings file cannot be read or is too long");
        }
        if (data) {
            // Taken over the raw bytes, so any edit of the file, even in a comment, makes it count
            // as new.
            VSmartPtr<VData> digest = VSHA::sha256(data.get());
            VSmartPtr<VData> last = m_settings->valueForSchemaKey(kKTAgentKey_lastImportedDigest).cast<VData>();
            if (VObject::isEqualObjects(digest.get(), last.get())) {
                // Imported before: merging it again would undo changes made
                // since.
                logMessage(kModule, this, 3, "have custom settings");
            } else {
                VSmartPtr<KTASettingsManager> manager = newObject<KTASettingsManager>();
                VSmartPtr<VArray> schema = KTAgentSettings::schema(false, true);
                VSmartPtr<VData> parsedDigest;
                if (manager->parseINI(schema.get(), data, m_settings.get(), &parsedDigest)) {
                    logMessage(kModule, this, 3, "have custom settings");
                    logMessage(kModule, this, 2, "imported custom settings");
                    // Stored after a successful parse only, so a file that failed is not mistaken
                    // for one already imported.
                    m_settings->setValueForKey(digest, kKTAgentKey_lastImportedDigest);
                    imported = true;
                } else {
                    error = manager->lastError();
                    if (!error)
                        error = VSTR("the settings file does not convert");
                }
            }
        }
    }
    if (error)
        logMessage(kModule, this, 2, "bad custom settings, not importing, error: %N.", error.get());
    unlink(marker.c_str());
    return imported;
}

// Binds the socket, creates the RPC server on it, gives its agent the settings and starts it if
// they say so, then saves an import and sets up the updater.
void KTAgentServiceApp::bindSocketAndServe(bool importedSettings)
{
    VSmartPtr<VString> socketFile = str(hostPath(utf8(m_socketPath.get())));
    VSmartPtr<VSocketEndpoint> endpoint = VSocketEndpoint::createUnix(socketFile);
    // A path that gives no endpoint and a failed bind both leave socket null and are handled
    // together; the log then names whichever of the two is known.
    VSmartPtr<VServerSocket> socket = endpoint ? VServerSocket::createBound(endpoint, false) : nullptr;
    if (!socket) {
        logMessage(kModule, this, 2, "failed to create domain socket %N",
            endpoint ? static_cast<VObject*>(endpoint.get()) : static_cast<VObject*>(socketFile.get()));
        return;
    }
    // The file comes into being with the bind, so its permissions can be set no earlier than here.
    VSmartPtr<VMutableDictionary> attributes = VMutableDictionary::dictionary();
    attributes->setObjectForKey(VNumber::numberWithInt(kSocketPermissions), kVFilePosixPermissions);
    (void)VFileManager::defaultManager()->setAttributesOfItemAtPath(attributes, socketFile);
    logMessage(kModule, this, 3, "starting server at %N", m_socketPath.get());

    if (KTAgentServiceRPC::Factory factory = hook(gRPCFactory)) {
        KTAgentServiceRPC::Parameters parameters;
        parameters.socket = socket;
        parameters.productID = VString::stringWithUTF8String(kStandardBundleID);
        parameters.clientName = VString::stringWithUTF8String(kRPCClientName);
        parameters.version = m_versionText;
        parameters.defaults = m_defaults;
        m_rpcServer = factory(parameters, [this](const VSmartPtr<MKTAgent>& agent) { onSettingsChanged(agent); });
    }
    VSmartPtr<MKTAgent> agent = m_rpcServer ? m_rpcServer->agent() : nullptr;
    // The agent gets a copy, so its later changes do not alter m_settings. This comes before
    // startAgent() so that the agent starts with the loaded values.
    if (agent)
        agent->setSettings(m_settings->copySettings());
    if (m_rpcServer && m_settings->boolForKey(kKTAgentShouldStart))
        m_rpcServer->startAgent();
    if (importedSettings) {
        logMessage(kModule, this, 3, "Saving imported prefs");
        // With an agent this saves the settings it was just given; without one it falls back to
        // m_settings, so the import is kept either way.
        onSettingsChanged(agent);
    }
    configureUpdater();
}

void KTAgentServiceApp::configureUpdater()
{
    // The zeros stay if there is no device information, and the text then reads "OSX_0.0.0";
    // version 13.4.1 gives "OSX_13.4.1".
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    if (VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance())
        device->getOSVersion(&major, &minor, &patch);
    VSmartPtr<VString> systemText
        = VString::stringWithCStringFormat("OSX_%u.%u.%u", unsigned(major), unsigned(minor), unsigned(patch));
    // Without an appcast address the updater is left unconfigured.
    VSmartPtr<VString> url = m_settings->appcastURL();
    if (!url || url->length() == 0)
        return;
    int32_t interval = m_settings->appcastCheckInterval();
    logMessage(kModule, this, 3, "starting updater with url: [%N] (interval %d).", url.get(), interval);
    VSmartPtr<VUpdater> updater = VUpdater::sharedInstance();
    if (!updater)
        return;
    updater->setAppcastURL(url);
    updater->setApplicationInfo(VString::stringWithUTF8String(kUpdaterApplicationID),
        VString::stringWithUTF8String(kProductVersion), kBuildNumber);
    updater->setSystemInfo(systemText);
    updater->setCheckInterval(interval);
    // Unattended: no dialog; a found update is downloaded and handed over.
    updater->setUIController(nullptr);
    updater->setInstallsAutomatically(true);
    // Keeps this object from being added as a listener twice; stop() uses the same flag to know
    // whether there is something to remove.
    if (!m_updaterListening) {
        updater->updateFetchedListeners().addMemberListener(this, &KTAgentServiceApp::onUpdateFetched);
        m_updaterListening = true;
    }
    // Comes last, when address, versions, interval and listener are in place for the first
    // automatic check.
    updater->setAutomaticallyChecks(m_settings->boolForKey(kKTAgentSettingAutoUpdate));
}

// Called back by the RPC server and also used directly after an import. Once there is an agent its
// settings are the current ones, so m_settings serves only without an agent, and then with a
// client count of 0.
void KTAgentServiceApp::onSettingsChanged(const VSmartPtr<MKTAgent>& agent)
{
    VSmartPtr<KTAgentSettings> settings = agent ? agent->settings() : m_settings;
    VSmartPtr<VArray> clients = agent ? agent->remoteClients() : nullptr;
    saveSettings(settings, clients ? clients->count() : 0);
}

// Writes the preferences and brings the updater in line with them, so a changed address or
// interval takes effect without a restart.
void KTAgentServiceApp::saveSettings(const VSmartPtr<KTAgentSettings>& settings, int64_t remoteClients)
{
    logMessage(kModule, this, 2, "agent service saving prefs");
    if (!settings)
        return;
    KTAgentPrefs::saveOld(false, settings.get(), VAppSettings::sharedInstance().get());
    VSmartPtr<VUpdater> updater = VUpdater::sharedInstance();
    if (!updater)
        return;
    // Holds updates back while someone is connected: two clients give true, none gives false. The
    // count is taken anew at each save.
    updater->setUpdatesDelayed(remoteClients > 0);
    VSmartPtr<VString> url = settings->appcastURL();
    if (url && url->length() > 0) {
        updater->setAutomaticallyChecks(settings->boolForKey(kKTAgentSettingAutoUpdate));
        updater->setCheckInterval(settings->appcastCheckInterval());
        updater->setAppcastURL(url);
    } else {
        // An address that has been cleared turns the automatic checks off.
        updater->setAutomaticallyChecks(false);
    }
}

// Hands the downloaded package to the installer hook; if none is set, the path is just logged.
void KTAgentServiceApp::onUpdateFetched(VString* path)
{
    logMessage(kModule, this, 2, "update fetched: %N.", path);
    if (PackageInstaller installer = hook(gPackageInstaller))
        installer(VSmartPtr<VString>(path));
}

// Ends the daemon when the window server goes away. The flag is set before termination is
// requested, so that stop() already sees it.
void KTAgentServiceApp::onWindowServerDied(VHostCGWindowServerPort*)
{
    VOSLog::write("WS death detected, terminating.");
    logMessage(kModule, this, 3, "WS death detected, terminating.");
    m_windowServerPort.reset();
    gWindowServerDied = true;
    requestTermination();
}

// Takes down what start() set up and skips what was never made, as after the "enableSS" mode. The
// updater's listener goes first, so no fetched update reaches the app while the server is being
// stopped.
void KTAgentServiceApp::stop()
{
    logMessage(kModule, this, 2, "app will terminate");
    if (m_updaterListening) {
        if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance())
            updater->updateFetchedListeners().removeTarget(this);
        m_updaterListening = false;
    }
    if (m_windowServerPort) {
        // Already null if the window server's death brought the app here, because
        // onWindowServerDied() drops the port itself.
        m_windowServerPort->invalidate();
        m_windowServerPort.reset();
    }
    if (m_rpcServer) {
        logMessage(kModule, this, 2, "stopping rpc server");
        // Passes true for an ordinary shutdown and false after the window server has died.
        m_rpcServer->stop(!gWindowServerDied.load());
        m_rpcServer.reset();
        logMessage(kModule, this, 2, "stopped rpc server");
    }
    logMessage(kModule, this, 2, "app terminated");
}

// Makes this class available as the implementation of VApp, so that it can be created without
// being named by the caller.
V_REGISTER_IMPLEMENTATION(KTAgentServiceApp, VApp, 1)
