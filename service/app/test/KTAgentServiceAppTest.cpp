/*
 * Runs the service's application object inside the test process, with fakes for the RPC server,
 * the agent and the window server. The fixture installs process-wide factories whose results land
 * in one RPCRecord, so they must be in place before startApp and come out again once the
 * application object has stopped. Tests start the object from a made-up install folder, play the
 * agent's part by calling the recorded settingsChanged callback, and read the outcome from the
 * record, the settings store and the logger's memory lines. The last test adds a real HTTPS server
 * and a signed package, so that a whole update download runs.
 */
#include "service/app/KTAgentServiceApp.h"

#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/MKTAgent.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionManager.h"
#include "foundation/runtime/app/VCommandLine.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/CoreFoundation/VHostPreferences.h"
#include "host/CoreGraphics/fake/VHostCGWindowServerPortFake.h"
#include "host/Security/VHostTrust.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/Updater/VUpdater.h"
#include "service/app/VAppSettingsLocalAppleCF.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestNginx.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Goes through a C string, so a value with a NUL inside would end there.
VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// Null becomes "(null)", so an object that is not there shows up as a failed comparison and not as
// a crash of the test. The characters are copied into the result, which may therefore outlive a
// temporary smart pointer whose get() was passed in.
std::string text(const VObject* object)
{
    if (!object)
        return "(null)";
    if (const VString* string = vCast<VString>(object))
        return string->UTF8String();
    return object->description()->UTF8String();
}

// A file that cannot be opened gives an empty string and no test failure; a caller that needs the
// file must check for itself.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// The central agent object as far as the application object uses it: its
// settings and its remote clients.
class FakeAgent final : public VObject, public MKTAgent {
    V_OBJECT(FakeAgent, VObject, MKTAgent)
public:
    bool isConnected() override { return false; }
    bool isLoggedIn() override { return false; }
    bool isHubActive() override { return true; }
    VSmartPtr<VString> selfUID() override { return nullptr; }
    void sendChatPacket(const VSmartPtr<VDictionary>&) override { }
    void startSession() override { }
    void stopSession() override { }
    KTAgentState connectionState() override { return kKTAgentStateStopped; }
    void start() override { }
    void stop() override { }
    // Keeps the very object it is given, while settings() hands out a copy. A test can thus edit a
    // copy, and the agent sees the change only after setSettings.
    void setSettings(const VSmartPtr<KTAgentSettings>& settings) override { m_settings = settings; }
    void setLocations(int32_t, const VSmartPtr<VArray>&) override { }
    void crashDaemon() override { }
    void sendTaskResults(const VSmartPtr<VDictionary>&) override { }
    void renameMachine(const VSmartPtr<VString>&) override { }
    void changeComputerID() override { }
    void sessionAction(const VSmartPtr<VString>&, const VSmartPtr<VString>&, const VSmartPtr<VObject>&) override { }
    bool isRunning() override { return false; }
    VSmartPtr<VString> machineUID() override { return nullptr; }
    VSmartPtr<VString> machineName() override { return nullptr; }
    // Null until the application object has handed over its settings.
    VSmartPtr<KTAgentSettings> settings() override { return m_settings ? m_settings->copySettings() : nullptr; }
    VSmartPtr<VString> productID() override { return nullptr; }
    VSmartPtr<VString> productVersion() override { return nullptr; }
    VSmartPtr<VArray> services() override { return VMutableArray::array(); }
    // The entries are empty dictionaries, as the tests need nothing but their number:
    // m_remoteClients = 1 gives an array of one, 0 an empty array.
    VSmartPtr<VArray> remoteClients() override
    {
        VSmartPtr<VMutableArray> clients = VMutableArray::array();
        for (int i = 0; i < m_remoteClients; ++i)
            clients->addObject(VMutableDictionary::dictionary());
        return clients;
    }
    VSmartPtr<VArray> localUDPEndpoints() override { return VMutableArray::array(); }
    void checkGatewayRequest(const VSmartPtr<VURL>&, const VSmartPtr<VObject>&) override { }
    void checkLoginPassRequest(const VSmartPtr<VString>&, const VSmartPtr<VString>&, const VSmartPtr<VObject>&) override
    {
    }
    void launchGUIAgent(const VSmartPtr<VObject>&, const VSmartPtr<VObject>&) override { }

    VSmartPtr<KTAgentSettings> m_settings;
    // Set directly by the update test. Changing it tells nobody; the application object finds out
    // when settingsChanged is called next.
    int m_remoteClients = 0;
};

// What the RPC server of a test saw.
struct RPCRecord {
    // Overwritten whenever a server is made, so after a second startApp it describes the later
    // server, while the counters below keep adding up.
    KTAgentServiceRPC::Parameters parameters;
    // The callback the application object gave to the server. Calling it with the agent is how a
    // test reports a change.
    KTAgentServiceRPC::SettingsChanged settingsChanged;
    VSmartPtr<FakeAgent> agent;
    int made = 0;
    int starts = 0;
    // One entry for each stop(), holding its notifyAgents flag. Comparing the whole vector checks
    // the number of stops as well as the flag.
    std::vector<bool> stops;
};

// Holds no results of its own: they go to the record, which belongs to the fixture and can still
// be read after the application object has let go of its server. The plain pointer stays good
// because TearDown drops the application object before the fixture's members go.
class FakeRPC final : public KTAgentServiceRPC {
public:
    explicit FakeRPC(RPCRecord* record) : m_record(record) { }
    // The same agent for all servers of a test, so settings given in a first run are still on it
    // in a second one.
    VSmartPtr<MKTAgent> agent() override { return VSmartPtr<MKTAgent>(m_record->agent.get()); }
    void startAgent() override { ++m_record->starts; }
    void stop(bool notifyAgents) override { m_record->stops.push_back(notifyAgents); }

private:
    RPCRecord* m_record;
};

class KTAgentServiceAppTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The counter gives the tests of one process folders of their own: app-1, then app-2, and
        // so on.
        m_root = makeTestFolder("app-" + std::to_string(++s_runs));
        // Comes before the preferences reset and the work below, so that what follows belongs to
        // this test's root and not to that of the test before.
        VHostSettings::setRootForTesting(m_root);
        VHostPreferences::resetForTesting();
        makeTestFolders(m_root + "/var/run");
        makeTestFolders(m_root + "/tmp");
        // The mode is set apart from the creation because the process's umask does not apply to
        // chmod. 01777 is the usual shared temporary folder: writable by everyone, with the sticky
        // bit.
        chmod((m_root + "/tmp").c_str(), 01777);
        // The flag is static and would otherwise carry over from a test in which the window server
        // died.
        KTAgentServiceApp::resetWindowServerDiedForTesting();
        VHostCGWindowServerPortFake::install();
        m_record.agent = newObject<FakeAgent>();
        // The lambda captures this pointer and not the fixture. It stays valid as long as the
        // fixture does, and TearDown removes the factory before that ends.
        RPCRecord* record = &m_record;
        KTAgentServiceApp::setRPCServerFactory(
            [record](const KTAgentServiceRPC::Parameters& parameters, KTAgentServiceRPC::SettingsChanged changed) {
                record->parameters = parameters;
                record->settingsChanged = std::move(changed);
                ++record->made;
                return std::make_unique<FakeRPC>(record);
            });
        // Nothing is installed in these tests; the path handed over is written down instead.
        KTAgentServiceApp::setPackageInstaller([this](const VSmartPtr<VString>& path) { m_installed.push_back(text(path.get())); });
        std::vector<std::string>* configured = &m_kickstarterIDs;
        KTAgentServiceApp::setKickstarterConfigurator(
            [configured](const VSmartPtr<VString>& bundleID) { configured->push_back(text(bundleID.get())); });
        // logLines searches these lines, so its counts cover just what the logger still holds in
        // memory.
        VLogger::sharedLogger()->setMemoryLogLines(500);
    }

    void TearDown() override
    {
        // Stops while the fakes are still installed. Tests that stop the object themselves set
        // m_app to null, which keeps a second stop out of m_record.stops.
        if (m_app)
            m_app->stop();
        m_app = nullptr;
        // The installed functions point into this fixture, so they must be gone before it is
        // destroyed.
        KTAgentServiceApp::setRPCServerFactory(nullptr);
        KTAgentServiceApp::setPackageInstaller(nullptr);
        KTAgentServiceApp::setKickstarterConfigurator(nullptr);
        VHostCGWindowServerPortFake::uninstall();
        VHostSettings::setRootForTesting(std::string());
        VHostPreferences::resetForTesting();
    }

    // Starts a new application object as if run from the folder.
    void startApp(const std::string& folder, std::vector<std::string> arguments = {})
    {
        // The folder name is what counts, as the bundle ID is taken from it. Nothing has to exist
        // at this path.
        std::string program = "/Library/PrivilegedHelperTools/" + folder + "/KantoroAgentService";
        arguments.insert(arguments.begin(), program);
        // The pointers borrow from the strings in arguments, so the vector must be complete before
        // this loop and must not change after it. The count is passed along, so no closing null is
        // added.
        std::vector<const char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(argument.c_str());
        // A failed ASSERT leaves startApp but not the test that called it; the test body goes on
        // with whatever m_app holds.
        ASSERT_EQ(int32_t(VCommandLine::sharedInstance()->setArguments(int32_t(argv.size()), argv.data())), 0);
        m_app = newObject<KTAgentServiceApp>();
        ASSERT_EQ(int32_t(m_app->start(nullptr)), 0);
    }

    VSmartPtr<VAppSettingsLocalAppleCF> store() { return VAppSettings::sharedInstance().cast<VAppSettingsLocalAppleCF>(); }

    // Counts lines and not occurrences: a line that holds the text twice adds one. Without a list
    // of lines the answer is 0.
    static int64_t logLines(const char* wanted)
    {
        VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
        int64_t count = 0;
        for (int64_t i = 0; lines && i < lines->count(); ++i) {
            const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
            if (line && strstr(line->UTF8String(), wanted))
                ++count;
        }
        return count;
    }

    // Static because GoogleTest makes a new fixture object for each test; a plain member would
    // start from 0 again.
    static int s_runs;
    std::string m_root;
    RPCRecord m_record;
    VSmartPtr<KTAgentServiceApp> m_app;
    std::vector<std::string> m_installed;
    std::vector<std::string> m_kickstarterIDs;
};

int KTAgentServiceAppTest::s_runs = 0;

}

TEST(KTAgentServiceAppNames, IdentityFromTheInstallFolder)
{
    // The results fit one rule: a folder that begins with the standard ID is the bundle ID,
    // anything else gives the standard one, and the socket name is "ktagentservice", the bundle ID
    // with the standard ID taken out, then ".sock". For the beta folder ".beta" is left, giving
    // ktagentservice.beta.sock. In the last case both copies of the standard ID go and a single
    // dot is left, hence the two dots in ktagentservice..sock.
    struct Case {
        const char* programPath;
        const char* bundleID;
        const char* socketPath;
    } cases[] = {
        { "/Library/PrivilegedHelperTools/com.velmor.ktagentmac/KantoroAgentService", "com.velmor.ktagentmac",
            "/var/run/ktagentservice.sock" },
        { "/Library/PrivilegedHelperTools/com.velmor.ktagentmac.beta/KantoroAgentService", "com.velmor.ktagentmac.beta",
            "/var/run/ktagentservice.beta.sock" },
        { "/Applications/Kantoro/KantoroAgentService", "com.velmor.ktagentmac", "/var/run/ktagentservice.sock" },
        { "KantoroAgentService", "com.velmor.ktagentmac", "/var/run/ktagentservice.sock" },
        { "com.velmor.ktagentmac.x/bin", "com.velmor.ktagentmac.x", "/var/run/ktagentservice.x.sock" },
        { "/opt/com.velmor.ktagentmac.com.velmor.ktagentmac/s", "com.velmor.ktagentmac.com.velmor.ktagentmac",
            "/var/run/ktagentservice..sock" },
    };
    for (const Case& item : cases) {
        VSmartPtr<VString> bundle = KTAgentServiceApp::bundleIDForProgramPath(str(item.programPath).get());
        EXPECT_EQ(text(bundle.get()), item.bundleID) << item.programPath;
        EXPECT_EQ(text(KTAgentServiceApp::socketPathForBundleID(bundle.get()).get()), item.socketPath);
    }
    // A null path is allowed and falls back to the standard ID, like a path with another folder.
    EXPECT_EQ(text(KTAgentServiceApp::bundleIDForProgramPath(nullptr).get()), "com.velmor.ktagentmac");
    EXPECT_EQ(text(KTAgentServiceApp::versionText().get()), "1.5.15.22960/D");
    // The application class is found through the class factory. A second class registered for VApp
    // would make the count 2 and leave open which one the program runs.
    EXPECT_TRUE(vCast<KTAgentServiceApp>(VClassFactory::singleton<VApp>().get()));
    EXPECT_EQ(VClassFactory::count<VApp>(), 1);
}

TEST(KTAgentServiceAppNames, CrashReportsGetTheLogLines)
{
    VSmartPtr<VMutableString> report = VMutableString::stringWithCString("report");
    VLogger::sharedLogger()->setMemoryLogLines(500);
    // With no lines in memory the report stays as it is; not even the "Log:" heading is added.
    KTAgentServiceApp::appendCrashLog(report.get());
    EXPECT_EQ(text(report.get()), "report");
    logMessage("KTAServiceApp", nullptr, 2, "first line");
    logMessage("KTAServiceApp", nullptr, 3, "second line");
    KTAgentServiceApp::appendCrashLog(report.get());
    std::string written = text(report.get());
    // rfind with position 0 looks at the start of the string alone, so this means "begins with".
    // The heading brings its own line break, because the report text before it ends without one.
    ASSERT_EQ(written.rfind("report\nLog:\n", 0), 0u) << written;
    EXPECT_NE(written.find("first line\n"), std::string::npos);
    EXPECT_NE(written.find("second line\n"), std::string::npos);
    EXPECT_EQ(written.back(), '\n');
}

TEST_F(KTAgentServiceAppTest, TheRPCServerGetsTheStandardProductAndTheLoadedSettings)
{
    startApp("com.velmor.ktagentmac.beta");
    EXPECT_EQ(text(m_app->bundleID().get()), "com.velmor.ktagentmac.beta");
    EXPECT_EQ(text(store()->applicationID().get()), "com.velmor.ktagentmac.beta");
    // Comparing with a list of one also shows that the configurator ran once.
    EXPECT_EQ(m_kickstarterIDs, std::vector<std::string> { "com.velmor.ktagentmac.beta" });
    ASSERT_EQ(m_record.made, 1);
    // The folder is the beta one, yet the server is given the standard product ID. The beta
    // identity stays with the bundle ID and the preference domain.
    EXPECT_EQ(text(m_record.parameters.productID.get()), "com.velmor.ktagentmac");
    EXPECT_EQ(text(m_record.parameters.clientName.get()), "kta-m");
    EXPECT_EQ(text(m_record.parameters.version.get()), "1.5.15.22960/D");
    EXPECT_TRUE(m_record.parameters.socket);
    EXPECT_TRUE(m_record.parameters.defaults);
    ASSERT_TRUE(m_record.agent->m_settings);
    // The agent has its settings as soon as start() returns, before any report. They are compared
    // by content, since the two sides need not share one object.
    EXPECT_TRUE(m_record.agent->m_settings->isEqual(m_app->settings().get()));
    // The default settings start the agent; nothing was imported, so nothing
    // was saved.
    EXPECT_EQ(m_record.starts, 1);
    EXPECT_EQ(logLines("agent service saving prefs"), 0);
    EXPECT_TRUE(m_app->hasWindowServerPort());

    m_app->stop();
    // An ordinary stop tells the agents, and it stops the server once.
    EXPECT_EQ(m_record.stops, std::vector<bool> { true });
    // The server is gone by now; the line above can still be checked because the fake wrote into
    // the record.
    EXPECT_EQ(m_app->rpcServer(), nullptr);
    EXPECT_EQ(logLines("stopping rpc server"), 1);
    EXPECT_EQ(logLines("stopped rpc server"), 1);
    m_app = nullptr;
}

TEST_F(KTAgentServiceAppTest, StoredStartAndImportedSettingsReachTheAgent)
{
    // Switched off in the store: the agent waits for an agent application's
    // "start".
    store()->setApplicationID(str("com.velmor.ktagentmac"));
    store()->setBoolForKey(false, kKTAgentShouldStart);
    // The value is written out first and the preferences reset after it, so that the start below
    // has to find it in the store. The other way round the reset could come before the value is
    // stored.
    ASSERT_EQ(int32_t(store()->synchronize()), 0);
    VHostPreferences::resetForTesting();
    startApp("com.velmor.ktagentmac");
    EXPECT_EQ(m_record.starts, 0);
    EXPECT_EQ(m_record.made, 1);
    // The first application object must be stopped and gone before the second startApp. The record
    // is not cleared: starts is still 0 here, so the 1 expected below comes from the second run.
    m_app->stop();
    m_app = nullptr;

    store()->setBoolForKey(true, kKTAgentShouldStart);
    ASSERT_EQ(int32_t(store()->synchronize()), 0);
    VHostPreferences::resetForTesting();
    // An import needs two files: the settings, readable and writable by the owner alone, and the
    // marker .ktasettings.tmp, whose content does not matter. A settings file that others may
    // write is refused.
    ASSERT_TRUE(writeTestFile(hostPath("/tmp/.ktasettings"), "enable_rdp=true\nrdp_port=3390\n", 0600));
    ASSERT_TRUE(writeTestFile(hostPath("/tmp/.ktasettings.tmp"), "", 0600));
    startApp("com.velmor.ktagentmac");
    // The file does not mention the start setting, so the stored true still holds after the import
    // and the agent is started.
    EXPECT_EQ(m_record.starts, 1);
    EXPECT_EQ(logLines("imported custom settings"), 1);
    EXPECT_EQ(logLines("Saving imported prefs"), 1);
    EXPECT_EQ(logLines("agent service saving prefs"), 1);

    // The agent's settings are what is saved at each report.
    VSmartPtr<KTAgentSettings> changed = m_record.agent->m_settings->copySettings();
    // The import had set port 3390, so reading back 5999 can only come from the save at the
    // report.
    changed->setIntForKey(5999, kKTAgentKey_rdpPort);
    // Must come before the report: the callback carries the agent and no settings, and the saved
    // values are fetched from it.
    m_record.agent->setSettings(changed);
    m_record.settingsChanged(VSmartPtr<MKTAgent>(m_record.agent.get()));
    // Reset again, so that the values below are read back from what was saved.
    VHostPreferences::resetForTesting();
    EXPECT_EQ(store()->intForKey(kKTAgentKey_rdpPort), 5999);
    // A save after one changed value keeps the imported setting and the stored start flag.
    EXPECT_TRUE(store()->boolForKey(kKTAgentKey_enableRDP));
    EXPECT_TRUE(store()->boolForKey(kKTAgentShouldStart));
}

TEST_F(KTAgentServiceAppTest, TheWindowServersDeathEndsWithoutTellingTheAgents)
{
    startApp("com.velmor.ktagentmac");
    ASSERT_TRUE(VHostCGWindowServerPortFake::lastPort());
    EXPECT_FALSE(m_app->isTerminationRequested());
    VHostCGWindowServerPortFake::lastPort()->kill();
    // The death is delivered through the main thread's run loop, so the test has to pump it;
    // termination is not expected to be requested by the time kill() returns.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return m_app->isTerminationRequested(); }));
    EXPECT_TRUE(KTAgentServiceApp::windowServerDied());
    EXPECT_FALSE(m_app->hasWindowServerPort());
    m_app->stop();
    // False means the agents were not told, unlike the ordinary stop, which records true.
    EXPECT_EQ(m_record.stops, std::vector<bool> { false });
    m_app = nullptr;
    // The flag belongs to the class and outlives the application object, so dropping m_app does
    // not clear it.
    KTAgentServiceApp::resetWindowServerDiedForTesting();
}

TEST_F(KTAgentServiceAppTest, WithoutAWindowServerTheServiceRunsUnwatched)
{
    // Replaces the fake that SetUp installed with one that offers no port; it has to happen before
    // startApp, which looks for the port.
    VHostCGWindowServerPortFake::install(false);
    startApp("com.velmor.ktagentmac");
    EXPECT_FALSE(m_app->hasWindowServerPort());
    EXPECT_EQ(logLines("no WS mach port!"), 1);
    EXPECT_EQ(m_record.made, 1);
}

// A downloaded update waits while a remote client is connected and is
// handed to the installer at the first report without one.
TEST_F(KTAgentServiceAppTest, AnUpdateWaitsForTheRemoteClientsToLeave)
{
    std::string folder = makeTestFolder("updates");
    VTestCertificateAuthority authority(folder, "Service Updater CA");
    // The download runs over real HTTPS, so the anchors are switched to the test's own authority
    // and the server certificate below carries the name localhost, the host in the URLs.
    VHostTrust::setAnchorFolder(authority.writeAnchorFolder(folder + "/anchors"));
    VTestCertificateOptions names;
    names.dnsNames = { "localhost" };
    VTestIssuedCertificate server = authority.issue("server", "localhost", names);
    makeTestFolders(folder + "/www");
    std::string output;
    // Makes a 2048-bit DSA key pair, a package of 100000 random bytes and its signature. The
    // digest is taken twice: the binary SHA-1 of the package is the input of a signature that
    // hashes with SHA-1 again. "base64 -A" keeps the signature on one line, so that it fits into
    // an XML attribute.
    ASSERT_EQ(runTestCommand({ "sh", "-c",
                  "cd " + folder
                      + " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out params.pem"
                        " && openssl genpkey -paramfile params.pem -out key.pem"
                        " && openssl pkey -in key.pem -pubout -out public.pem"
                        " && head -c 100000 /dev/urandom > www/Kantoro-2.0.zip"
                        " && openssl dgst -sha1 -binary www/Kantoro-2.0.zip | openssl dgst -sha1 -sign key.pem"
                        " | openssl base64 -A > signature.txt" },
                  &output),
        0)
        << output;
    std::string signature = readFile(folder + "/signature.txt");
    // The size is needed twice: for the length in the appcast and for the comparison with the
    // fetched file at the end.
    struct stat package {};
    ASSERT_EQ(stat((folder + "/www/Kantoro-2.0.zip").c_str(), &package), 0);
    // Chosen first, because the appcast, the server configuration and the stored setting all
    // contain it.
    int port = freeLoopbackPort();
    std::string base = "https://localhost:" + std::to_string(port);
    // Version 30000 is above the running build 22960, which makes this item an update.
    ASSERT_TRUE(writeTestFile(folder + "/www/appcast.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
        "xmlns:sparkle=\"https://updates.kantoro.invalid/xml-namespaces/appcast\"><channel><title>Updates</title>"
        "<item><title>Version 2.0</title><enclosure url=\""
            + base + "/Kantoro-2.0.zip\" sparkle:version=\"30000\" sparkle:shortVersionString=\"2.0\" length=\""
            + std::to_string(package.st_size) + "\" sparkle:dsaSignature=\"" + signature
            + "\"/></item></channel></rss>\n",
        0644));
    std::unique_ptr<VTestPeerProcess> nginx = startNginx(folder,
        nginxConfig(folder,
            "  access_log " + folder + "/access.log;\n  server {\n    listen 127.0.0.1:" + std::to_string(port)
                + " ssl;\n    ssl_certificate " + server.chainPath + ";\n    ssl_certificate_key " + server.keyPath
                + ";\n    root " + folder + "/www;\n  }\n"));
    ASSERT_TRUE(nginx->waitForPort(port, 20.0)) << nginx->log();

    store()->setApplicationID(str("com.velmor.ktagentmac"));
    store()->setObjectForKey(str(base + "/appcast.xml"), kKTAgentSettingAppcastURL);
    // Automatic updates are off, so the check the test waits for is the one it asks for itself.
    store()->setBoolForKey(false, kKTAgentSettingAutoUpdate);
    ASSERT_EQ(int32_t(store()->synchronize()), 0);
    VHostPreferences::resetForTesting();
    VSmartPtr<VUpdater> updater = VUpdater::sharedInstance();
    // The public half of the key that signed the package. It is set before the start, so that the
    // updater has it before any check.
    updater->setPublicKey(readFile(folder + "/public.pem"));
    startApp("com.velmor.ktagentmac");
    EXPECT_EQ(logLines(("starting updater with url: [" + base + "/appcast.xml]").c_str()), 1);
    // The version text 1.5.15.22960/D comes apart here: the bundle ID with "/D", then 1.5.15, then
    // the build 22960, joined by colons.
    EXPECT_EQ(text(updater->parameters()->objectForKey(VSTR("a")).get()), "com.velmor.ktagentmac/D:1.5.15:22960");
    EXPECT_EQ(text(updater->parameters()->objectForKey(VSTR("si")).get()), "OSX_10.15.7");

    // Set and reported before the check begins, so the package arrives while a client is
    // connected.
    m_record.agent->m_remoteClients = 1;
    m_record.settingsChanged(VSmartPtr<MKTAgent>(m_record.agent.get()));
    updater->checkForUpdates(true);
    // Idle alone would not do: the updater may also be idle with no package. Both together mean
    // that the download has ended and left a file.
    ASSERT_TRUE(pumpMainThreadUntil(
        [&] { return updater->state() == VUpdater::kStateIdle && updater->packagePath(); }, 60))
        << updater->state();
    EXPECT_TRUE(m_installed.empty());
    // Still connected: still waiting.
    m_record.settingsChanged(VSmartPtr<MKTAgent>(m_record.agent.get()));
    EXPECT_TRUE(m_installed.empty());

    m_record.agent->m_remoteClients = 0;
    // The lower count has no effect by itself; this report is what makes the application object
    // look again and hand over the package.
    m_record.settingsChanged(VSmartPtr<MKTAgent>(m_record.agent.get()));
    ASSERT_EQ(m_installed.size(), 1u);
    EXPECT_EQ(logLines("update fetched: "), 1);
    struct stat fetched {};
    ASSERT_EQ(stat(m_installed[0].c_str(), &fetched), 0);
    EXPECT_EQ(fetched.st_size, package.st_size);
    // The recording installer leaves the package where it is, so the test removes it.
    unlink(m_installed[0].c_str());

    m_app->stop();
    m_app = nullptr;
    // The updater, the connection manager and the trust anchors are shared by the whole process.
    // They are put back here so that later tests do not meet connections or certificates of this
    // one.
    updater->close();
    VHTTPConnectionManager::sharedManager()->removeAllEntries();
    VHostTrust::setAnchorFolder(std::string());
}
