#pragma once

#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/runtime/app/VApp.h"
#include "service/app/KTAgentServiceRPC.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class KTAgentSettings;
class MKTAgent;
class MKTAgentDefaults;
class VData;
class VHostCGWindowServerPort;
class VMutableString;
class VString;

// The application object of the service. Its start decides the service's
// identity from the folder it was installed in (bundle identifier, socket
// path), opens the log "daemon.log", and then either only switches the
// system's screen sharing on (the one-shot "enableSS" mode, which requests
// termination at once) or watches the window server, loads the settings
// (importing a settings file dropped for import), binds the local RPC socket
// (mode 0666, so that the agent applications of every user connect),
// creates the RPC server with the central agent object, starts the agent
// when the settings ask for it and configures the software updater. While
// the service runs it saves the settings at every change the RPC server
// reports, terminates when the window server dies and hands downloaded
// updates to the package installer. Its stop stops the RPC server, telling
// the agent applications to shut down unless the window server died.
//
// Registered for "VApp"; one per process. Main thread: start and stop come
// from the entry point, the window server's death, the RPC server's reports
// and the updater's events arrive on the main run loop. The object has no
// lock of its own beyond the base's termination flag.
class KTAgentServiceApp : public VApp {
    V_OBJECT(KTAgentServiceApp, VApp)
public:
    static constexpr const char* kProductVersion = "1.5.15";
    static constexpr int32_t kBuildNumber = 22960;
    static constexpr const char* kStandardBundleID = "com.velmor.ktagentmac";
    static constexpr const char* kSocketPathPattern = "/var/run/ktagentservice%s.sock";
    static constexpr const char* kLogFolder = "/Library/Logs";
    static constexpr const char* kLogFileName = "daemon.log";
    static constexpr int64_t kLogFileSize = 2097152;
    static constexpr int64_t kLogFileCount = 5;
    static constexpr const char* kSettingsDropFile = "/tmp/.ktasettings";
    static constexpr const char* kSettingsDropMarker = "/tmp/.ktasettings.tmp";
    static constexpr int32_t kSocketPermissions = 0666;
    static constexpr const char* kRPCClientName = "kta-m";
    static constexpr const char* kUpdaterApplicationID = "com.velmor.ktagentmac/D";
    static constexpr const char* kScreenSharingJob = "com.apple.screensharing";
    static constexpr const char* kSecurityChangedNotification = "com.apple.AppleVNCServer.securityChanged";
    static constexpr const char* kServiceStateNotification = "com.apple.InternetServiceStateDidChangeNotification";

    KTAgentServiceApp();
    ~KTAgentServiceApp() override;

    // The start-up: always 0.
    [[nodiscard]] VResult start(void* argument) override;
    // The shutdown.
    void stop() override;

    void onWindowServerDied(VHostCGWindowServerPort* port);
    // Saves the agent's settings and lets the updater follow the agent's
    // state; without an agent (no RPC server), the settings the start-up
    // loaded are saved.
    void onSettingsChanged(const VSmartPtr<MKTAgent>& agent);
    void onUpdateFetched(VString* path);

    // The text of the version: "1.5.15.22960/D".
    static VSmartPtr<VString> versionText();
    // The bundle identifier of a program path: the name of the folder that
    // holds the program when it begins with the standard identifier, else
    // the standard identifier.
    static VSmartPtr<VString> bundleIDForProgramPath(const VString* programPath);
    // "/var/run/ktagentservice<suffix>.sock", the suffix being the bundle
    // identifier without the standard one.
    static VSmartPtr<VString> socketPathForBundleID(const VString* bundleID);
    // What a crash report gets after its own text: a line break, "Log:", a
    // line break and each line the logger holds in memory with its line
    // break; nothing without lines.
    static void appendCrashLog(VMutableString* report);

    // The parts of the service that other components provide: the RPC
    // server, the kick-starter, the crash reporter and the package installer. Absent ones do
    // nothing. Set before start.
    using CrashHandlerInstaller = std::function<void(const char* bundleID, const char* version,
        const char* osVersion, void (*extraLog)(VMutableString* report))>;
    using PackageInstaller = std::function<void(const VSmartPtr<VString>& path)>;
    using BundleIDConsumer = std::function<void(const VSmartPtr<VString>& bundleID)>;
    static void setRPCServerFactory(KTAgentServiceRPC::Factory factory);
    // Given the bundle identifier before the socket is opened.
    static void setKickstarterConfigurator(BundleIDConsumer configurator);
    static void setCrashHandlerInstaller(CrashHandlerInstaller installer);
    static void setPackageInstaller(PackageInstaller installer);

    // The state a test reads.
    const VSmartPtr<VString>& bundleID() const { return m_bundleID; }
    const VSmartPtr<VString>& socketPath() const { return m_socketPath; }
    const VSmartPtr<KTAgentSettings>& settings() const { return m_settings; }
    KTAgentServiceRPC* rpcServer() const { return m_rpcServer.get(); }
    bool hasWindowServerPort() const { return bool(m_windowServerPort); }
    static bool windowServerDied();
    static void resetWindowServerDiedForTesting();

private:
    void openLog();
    void enableScreenSharing();
    bool importDroppedSettings();
    void bindSocketAndServe(bool importedSettings);
    void configureUpdater();
    void saveSettings(const VSmartPtr<KTAgentSettings>& settings, int64_t remoteClients);

    VSmartPtr<VString> m_bundleID;
    VSmartPtr<VString> m_socketPath;
    VSmartPtr<VString> m_versionText;
    VSmartPtr<MKTAgentDefaults> m_defaults;
    VSmartPtr<KTAgentSettings> m_settings;
    std::unique_ptr<KTAgentServiceRPC> m_rpcServer;
    std::shared_ptr<VHostCGWindowServerPort> m_windowServerPort;
    bool m_updaterListening = false;
};
