/*
 * Runs the update agent task against a local nginx and checks the records it reports, the package
 * it hands to the installer and the note it leaves for after a restart. The fixture shares one
 * server among its tests and gives each test a new task and listener. runTo starts the task, runs
 * the main loop until a finished record or an installer run, then joins the installer thread, so
 * that results can be read without locks. In the records, state 0 covers downloading and saving, 1
 * launching, 2 the result read back from the note and 3 a failure. The note lives in the shared
 * settings store, so the tests that look at it clear it before and after.
 */
#include "agent/tasks/KTATaskUpdateAgent.h"

#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/system/VLogger.h"
#include "host/CoreFoundation/VHostPreferences.h"
#include "host/Security/VHostTrust.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestNginx.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace {

// Goes through c_str(), so text after an embedded NUL would be lost.
VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

// A null string gives "", so a missing value and an empty one compare equal here.
std::string utf8(const VString* text)
{
    return text && text->UTF8String() ? text->UTF8String() : "";
}

// A file that can't be opened reads as empty, the same as an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Returns -999 when the key is missing or holds something other than a number. The tests expect
// -999 to assert that a key is absent, so no real value may use it.
int64_t number(const VDictionary* record, const char* key)
{
    VNumber* value = vCast<VNumber>(record->objectForKey(str(key).get()).get());
    return value ? value->longLongValue() : -999;
}

// Returns "-" when the record has no log lines at all, and "" when it has some but none under
// "__internal__".
std::string internalText(const VDictionary* record)
{
    VSmartPtr<VDictionary> lines = record->objectForKey(str("log_lines").get()).cast<VDictionary>();
    return lines ? utf8(lines->objectForKeyAsString(str("__internal__").get()).get()) : std::string("-");
}

// Keeps the formats of the log lines.
class LineRecorder : public VLoggerOutput {
    V_OBJECT(LineRecorder, VLoggerOutput)
public:
    LineRecorder() : VLoggerOutput(3) { }
    // Stores the format unexpanded, so one literal such as "invalid Content-Length: [%N]." matches
    // whatever value was logged. The lock lets lines come from another thread while a test counts.
    void write(const VLogEntry*, const char* format, va_list) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.emplace_back(format);
    }
    size_t count(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return size_t(std::count(m_lines.begin(), m_lines.end(), line));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Collects what the task reports. count() and anyFinished() lock because they are polled while
// results may still arrive; tests read the lists directly only when no more are due.
class Records : public VObject {
    V_OBJECT(Records, VObject)
public:
    // Both lists grow under one lock, so the same index in each describes the same result.
    void onResult(VSmartPtr<KTATask>, VSmartPtr<VDictionary> result, bool finished)
    {
        std::lock_guard<std::mutex> guard(mutex);
        records.push_back(result);
        finishedFlags.push_back(finished);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return records.size();
    }
    bool anyFinished()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return std::find(finishedFlags.begin(), finishedFlags.end(), true) != finishedFlags.end();
    }
    std::mutex mutex;
    std::vector<VSmartPtr<VDictionary>> records;
    std::vector<bool> finishedFlags;
};

// Changes the saved package when the launch is announced.
class AlteringRecords : public Records {
    V_OBJECT(AlteringRecords, Records)
public:
    // Hides the base method instead of overriding it, as that one isn't virtual. The test must
    // therefore register this member itself, and the base is called at the end to keep the record.
    void onResult(VSmartPtr<KTATask> task, VSmartPtr<VDictionary> result, bool finished)
    {
        std::string text = internalText(result.get());
        // The prefix is 21 characters long and the closing bracket one more. For "saving installer
        // to [/t/a.pkg]", 30 characters, substr(21, 8) gives "/t/a.pkg".
        if (text.rfind("saving installer to [", 0) == 0)
            path = text.substr(21, text.size() - 22);
        if (text == "launching installer." && !path.empty()) {
            // Opening truncates the file, and the temporary stream closes at the end of this
            // statement, so the new contents are on the file before the listener returns to the
            // task.
            std::ofstream(path, std::ios::binary) << "altered";
            altered = true;
        }
        Records::onResult(task, result, finished);
    }
    std::string path;
    bool altered = false;
};

// The platform's operations as a recorder: the installer it "runs" is the saved
// file, read back.
class TestUpdateAgent : public KTATaskUpdateAgent {
    V_OBJECT(TestUpdateAgent, KTATaskUpdateAgent)
public:
    // Empty unless a test sets defaultURL before it starts the task.
    VSmartPtr<VString> defaultInstallerURL() override { return str(defaultURL); }
    VSmartPtr<VString> defaultLogPath() override { return str("/var/log/install.log"); }
    // Takes its copy of the file and the modes at the moment of the run, since the task may remove
    // the file later. The lock pairs with installerRan(), which the main loop polls meanwhile.
    void runInstaller(const VSmartPtr<VString>& path) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        installedPath = utf8(path.get());
        installedContents = readFile(installedPath);
        // Zeroed first, so a failed stat leaves mode 0 and the mode checks fail instead of reading
        // garbage.
        struct stat info {};
        stat(installedPath.c_str(), &info);
        // Drops the file type bits and keeps the permissions: 0100600 becomes 0600.
        installedMode = info.st_mode & 07777;
        struct stat folder {};
        stat(installedPath.substr(0, installedPath.rfind('/')).c_str(), &folder);
        folderMode = folder.st_mode & 07777;
        ++runs;
    }
    void stopInstaller() override { ++stops; }
    void setMaxPackageSize(int64_t size) { m_maxPackageSize = size; }
    // Feeds a response straight into the task's handler, with no connection behind it.
    void respond(const VSmartPtr<VHTTPResponse>& response) { onResponse(nullptr, response); }
    // Once this returns, the installed* fields and folderMode no longer change and can be read
    // without the lock.
    void join() { joinInstallerThread(); }
    bool installerRan()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return runs > 0;
    }
    std::mutex mutex;
    std::string defaultURL;
    std::string installedPath;
    std::string installedContents;
    unsigned installedMode = 0;
    unsigned folderMode = 0;
    int runs = 0;
    int stops = 0;
};

// An update server: nginx with TLS from a test CA trusted through the host's
// anchor folder. Paths: /pkg/ plain files, /chunked/ without a length,
// /zero/ chunked with "Content-Length: 0", /slow/ at 64 KiB/s, /cut
// closes the connection without an answer, /old/ redirects to plain HTTP.
class UpdateServer {
public:
    UpdateServer()
        : m_folder(makeTestFolder("update-task"))
    {
        m_authority = std::make_unique<VTestCertificateAuthority>(m_folder, "Update CA");
        // The anchor folder is set through a static call and outlives this object, so the
        // destructor has to set it again.
        VHostTrust::setAnchorFolder(m_authority->writeAnchorFolder(m_folder + "/anchors"));
        VTestCertificateOptions names;
        // url() names the host "localhost", which must match this certificate name for the TLS
        // check to pass.
        names.dnsNames = { "localhost" };
        VTestIssuedCertificate server = m_authority->issue("server", "localhost", names);
        makeTestFolders(m_folder + "/www");
        // The letters step by 7, "ahov...", so a lost or shifted piece shows up in a comparison. A
        // "z" is followed by "g", so "zzqq" never occurs and the sub_filter locations deliver the
        // body unchanged. Tests expect the size of 300000 literally.
        for (int i = 0; i < 300000; ++i)
            m_package += char('a' + (i * 7) % 26);
        writeTestFile(m_folder + "/www/installer.pkg", m_package, 0644);
        writeTestFile(m_folder + "/www/small.pkg", "tiny", 0644);
        writeTestFile(m_folder + "/www/empty.pkg", "", 0644);
        m_plainPort = freeLoopbackPort();
        m_port = freeLoopbackPort();
        std::string www = m_folder + "/www/";
        // nginx drops Content-Length where sub_filter may rewrite the body, which is how /chunked/
        // and /zero/ lose theirs. sub_filter_types * is needed because the filter otherwise
        // handles only text/html. Status 444 is nginx's own code for closing without an answer.
        std::string config = nginxConfig(m_folder,
            "  access_log " + m_folder + "/access.log;\n  default_type application/octet-stream;\n"
            "  server {\n    listen 127.0.0.1:" + std::to_string(m_plainPort) + ";\n    listen 127.0.0.1:"
                + std::to_string(m_port) + " ssl;\n    ssl_certificate " + server.chainPath
                + ";\n    ssl_certificate_key " + server.keyPath + ";\n    root " + m_folder + "/www;\n"
                + "    location /pkg/ { alias " + www + "; }\n"
                + "    location /chunked/ { alias " + www + "; sub_filter_types *; sub_filter 'zzqq' 'y'; }\n"
                + "    location /zero/ { alias " + www
                + "; sub_filter_types *; sub_filter 'zzqq' 'y'; add_header Content-Length 0; }\n"
                + "    location /slow/ { alias " + www + "; limit_rate 64k; }\n"
                + "    location /cut { return 444; }\n"
                + "    location /old/ { return 302 http://127.0.0.1:" + std::to_string(m_plainPort)
                + "/pkg/installer.pkg; }\n  }\n");
        m_nginx = startNginx(m_folder, config);
        // Waits up to 20 seconds for each port. A failure is only remembered here; SetUp turns it
        // into a test failure with the server's log.
        m_ready = m_nginx->waitForPort(m_port, 20.0) && m_nginx->waitForPort(m_plainPort, 20.0);
    }
    ~UpdateServer() { VHostTrust::setAnchorFolder(std::string()); }

    bool ready() const { return m_ready; }
    std::string log() const { return m_nginx->log() + readFile(m_folder + "/error.log"); }
    std::string accessLog() const { return readFile(m_folder + "/access.log"); }
    const std::string& package() const { return m_package; }
    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(m_port) + path; }
    // The same files without TLS, to show that the task refuses a plain HTTP address.
    std::string plainURL(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_plainPort) + path;
    }

private:
    std::string m_folder;
    std::unique_ptr<VTestCertificateAuthority> m_authority;
    std::unique_ptr<VTestPeerProcess> m_nginx;
    std::string m_package;
    int m_port = 0;
    int m_plainPort = 0;
    bool m_ready = false;
};

// The server is static and serves the whole suite, while the task, its records and the note start
// anew for each test.
class KTATaskUpdateAgentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new UpdateServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(server->ready()) << server->log();
        KTATaskUpdateAgent::clearPostMortem();
        task = newObject<TestUpdateAgent>();
        records = newObject<Records>();
        // Connected before any start, so the record with "seq" 0 is not missed.
        task->resultSignal().addMemberListener(records.get(), &Records::onResult);
        task->setToken(str("UPD-9"), false);
    }
    void TearDown() override
    {
        // The order matters: after cancel and join the installer thread has ended, so it can't
        // report to a listener being removed or touch the note once it is cleared.
        task->cancel();
        task->join();
        task->removeResultTarget(records.get());
        KTATaskUpdateAgent::clearPostMortem();
    }
    // Starts the task on the URL (none: the default) and waits for a
    // finished record or the installer.
    void runTo(const std::string* url, bool untilInstaller = false)
    {
        VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
        parameters->setObjectForKey(str("updateAgent"), str("action"));
        // A null pointer leaves the key out, which selects the default URL. An empty string is
        // still passed on, and the task rejects it as invalid.
        if (url)
            parameters->setObjectForKey(str(*url), str("installer_url"));
        parameters->setObjectForKey(str("/var/log/kantoro-install.log"), str("log_path"));
        task->start(parameters, KTATask::kStartTimeout);
        // A successful run sends no finished record, so tests that expect one pass untilInstaller.
        // A finished record ends the wait in either case, so an unexpected failure shows at once
        // instead of after 30 seconds.
        EXPECT_TRUE(runMainLoopUntil(
            [&] { return records->anyFinished() || (untilInstaller && task->installerRan()); }, 30.0))
            << server->log();
        task->join();
    }
    // Needs at least one record. The pointer is borrowed and stays valid while the list holds the
    // record.
    VDictionary* last() { return records->records.back().get(); }
    // Every record has the base keys, and "seq" counts from 0.
    void checkSequence()
    {
        for (size_t index = 0; index < records->records.size(); ++index) {
            VDictionary* record = records->records[index].get();
            // A record that was lost, repeated or out of order would break the match between "seq"
            // and its place in the list.
            EXPECT_EQ(number(record, "seq"), int64_t(index));
            EXPECT_TRUE(number(record, "status") == 0 || number(record, "status") == 1);
            // Also proves that the key is present, since a missing one reads as -999.
            EXPECT_GE(number(record, "state"), 0);
        }
        // Only the last record may be marked finished. Writing index + 1 < size avoids the
        // unsigned wrap of size - 1 on an empty list; with three records it checks 0 and 1.
        for (size_t index = 0; index + 1 < records->finishedFlags.size(); ++index)
            EXPECT_FALSE(records->finishedFlags[index]);
    }

    static UpdateServer* server;
    VSmartPtr<TestUpdateAgent> task;
    VSmartPtr<Records> records;
};

UpdateServer* KTATaskUpdateAgentTest::server = nullptr;

}

TEST_F(KTATaskUpdateAgentTest, ADownloadIsSavedNotedAndInstalled)
{
    std::string url = server->url("/pkg/installer.pkg");
    runTo(&url, true);
    ASSERT_TRUE(task->installerRan()) << server->log();
    checkSequence();
    // The four are the download line, the response, the saving line and the launch.
    ASSERT_GE(records->count(), 4u);
    VDictionary* first = records->records[0].get();
    EXPECT_EQ(internalText(first), "downloading installer from [" + url + "]");
    EXPECT_EQ(number(first, "state"), 0);
    EXPECT_EQ(number(first, "status"), 1);
    VDictionary* response = records->records[1].get();
    EXPECT_EQ(internalText(response), "got HTTP 200 response\n[300000] bytes to download");
    EXPECT_EQ(number(response, "bytes_to_download"), 300000);
    // Progress records may come between the response and the saving line, so the last two are
    // found from the end.
    size_t count = records->count();
    VDictionary* saving = records->records[count - 2].get();
    EXPECT_EQ(internalText(saving).rfind("saving installer to [", 0), 0u);
    EXPECT_EQ(number(saving, "state"), 0);
    VDictionary* launching = last();
    EXPECT_EQ(internalText(launching), "launching installer.");
    EXPECT_EQ(number(launching, "state"), 1);
    // A launch is not the end of the task: the final result comes from the note, after the
    // restart.
    EXPECT_FALSE(records->anyFinished());

    EXPECT_EQ(task->installedContents, server->package());
    EXPECT_EQ(task->installedPath.substr(task->installedPath.rfind('/')), "/installer.pkg");
    EXPECT_EQ(task->installedMode, 0600u);
    EXPECT_EQ(task->folderMode, 0700u);
    EXPECT_EQ(internalText(saving), "saving installer to [" + task->installedPath + "]");

    // The note holds what the service needs after the restart.
    EXPECT_EQ(utf8(KTATaskUpdateAgent::postMortemToken().get()), "UPD-9");
    // The stored number is the next free one. With four records, numbered 0 to 3, it is 4, so the
    // later report continues the sequence.
    EXPECT_EQ(KTATaskUpdateAgent::postMortemSeq(), int64_t(count));
    VSmartPtr<VAppSettings> store = VAppSettings::sharedInstance();
    EXPECT_EQ(utf8(store->stringForKey(str("updateAgentTaskLogPath")).get()), "/var/log/kantoro-install.log");
    // The stored file as python3's plistlib reads it.
    std::string output;
    // Reading the file from another process proves that the note has reached the disk, not just
    // the settings object in memory, and that only its owner can read it.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import os, plistlib, stat, sys\n"
                  "data = plistlib.load(open(sys.argv[1], 'rb'))\n"
                  "print(data['updateAgentTaskToken'], data['updateAgentTaskSeq'], data['updateAgentTaskLogPath'],"
                  " oct(stat.S_IMODE(os.stat(sys.argv[1]).st_mode)))\n",
                  VHostPreferences::domainPath(VHostSettings::bundleIdentifier()) },
                  &output),
        0);
    EXPECT_EQ(output, "UPD-9 " + std::to_string(count) + " /var/log/kantoro-install.log 0o600\n");
}

TEST_F(KTATaskUpdateAgentTest, APackageChangedAfterSavingIsNotInstalled)
{
    // The listener changes the saved file when the launch is announced,
    // before the installer thread looks at it.
    VSmartPtr<AlteringRecords> altering = newObject<AlteringRecords>();
    // The default listener is replaced and records points to the new one, so runTo, last() and
    // TearDown work on it unchanged.
    task->removeResultTarget(records.get());
    task->resultSignal().addMemberListener(altering.get(), &AlteringRecords::onResult);
    records = altering;
    std::string url = server->url("/pkg/small.pkg");
    runTo(&url);
    // Without this check the test could pass for another reason, with the file never changed.
    EXPECT_TRUE(altering->altered);
    EXPECT_FALSE(task->installerRan());
    VDictionary* failed = last();
    EXPECT_EQ(internalText(failed), "installer file check failed");
    EXPECT_EQ(number(failed, "state"), 3);
    EXPECT_EQ(number(failed, "status"), 0);
    checkSequence();
    // No note is left to report an installation that never ran.
    EXPECT_FALSE(KTATaskUpdateAgent::postMortemToken());
}

TEST_F(KTATaskUpdateAgentTest, WithoutALengthTheDownloadGoesOn)
{
    std::string url = server->url("/chunked/installer.pkg");
    runTo(&url, true);
    ASSERT_TRUE(task->installerRan()) << server->log();
    EXPECT_EQ(task->installedContents, server->package());
    // Record 0 announces the download, so the response is record 1. With no length known, its text
    // has no second line and the byte count is left out.
    VDictionary* response = records->records[1].get();
    EXPECT_EQ(internalText(response), "got HTTP 200 response");
    EXPECT_EQ(number(response, "bytes_to_download"), -999);
    checkSequence();
}

TEST_F(KTATaskUpdateAgentTest, ProgressTicksCarryTheBytesSoFar)
{
    std::string url = server->url("/slow/installer.pkg");
    runTo(&url, true);
    ASSERT_TRUE(task->installerRan()) << server->log();
    size_t ticks = 0;
    int64_t previous = 0;
    for (const auto& record : records->records) {
        int64_t downloaded = number(record.get(), "downloaded_bytes");
        // Records without the key are log lines, not progress ticks.
        if (downloaded == -999)
            continue;
        ++ticks;
        EXPECT_GE(downloaded, previous);
        EXPECT_LE(downloaded, 300000);
        previous = downloaded;
        EXPECT_EQ(number(record.get(), "bytes_to_download"), 300000);
        // Ticks carry numbers only, so they add nothing to the log.
        EXPECT_FALSE(record->objectForKey(str("log_lines").get()));
    }
    // 300,000 bytes at 64 KiB/s take more than four seconds.
    EXPECT_GE(ticks, 2u);
    checkSequence();
}

TEST_F(KTATaskUpdateAgentTest, FailuresEndInOneFinishedRecord)
{
    // The status column is the "status" number in the last record, not the HTTP status: the 404
    // case expects 1, while a broken connection expects 0.
    struct Case {
        std::string url;
        int64_t status;
        std::string text;
    } cases[] = {
        { server->url("/pkg/missing.pkg"), 1, "download error: HTTP status [404]" },
        { server->url("/pkg/empty.pkg"), 0, "download error: empty data" },
        { server->url("/zero/installer.pkg"), 0, "download error: empty data" },
        { server->url("/cut"), 0, "download error: HTTP error: [" },
        { server->url("/old/x"), 0, "download error: HTTP error: [" },
        { server->plainURL("/pkg/installer.pkg"), 1, "invalid URL" },
        { "not a url", 1, "invalid URL" },
        { "", 1, "invalid URL" },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.url);
        // "seq" must start at 0 again for each case, so each gets a new task and listener. The old
        // task is cancelled and detached first, because TearDown only sees the last one.
        task->cancel();
        task->removeResultTarget(records.get());
        task = newObject<TestUpdateAgent>();
        records = newObject<Records>();
        task->resultSignal().addMemberListener(records.get(), &Records::onResult);
        runTo(&test.url);
        ASSERT_TRUE(records->anyFinished());
        checkSequence();
        VDictionary* failed = last();
        EXPECT_EQ(number(failed, "state"), 3);
        EXPECT_EQ(number(failed, "status"), test.status);
        // Compares only the beginning, because the HTTP error cases list the fixed part of the
        // text and leave open the detail after the bracket.
        EXPECT_EQ(internalText(failed).substr(0, test.text.size()), test.text);
        EXPECT_FALSE(task->installerRan());
        EXPECT_FALSE(KTATaskUpdateAgent::postMortemToken());
    }
}

TEST_F(KTATaskUpdateAgentTest, TheDefaultURLServesWhenTheRequestNamesNone)
{
    // Must be set before runTo, which then sends no "installer_url" at all.
    task->defaultURL = server->url("/pkg/small.pkg");
    runTo(nullptr, true);
    ASSERT_TRUE(task->installerRan());
    EXPECT_EQ(task->installedContents, "tiny");
    EXPECT_EQ(task->installedPath.substr(task->installedPath.rfind('/')), "/small.pkg");
}

TEST_F(KTATaskUpdateAgentTest, ABodyOverTheBoundIsAnHTTPError)
{
    // Below the 300000 bytes of the package, so the download has to stop at the bound. The error
    // text names the bound, not the size of the body.
    task->setMaxPackageSize(100000);
    std::string url = server->url("/pkg/installer.pkg");
    runTo(&url);
    ASSERT_TRUE(records->anyFinished());
    EXPECT_EQ(number(last(), "state"), 3);
    EXPECT_EQ(number(last(), "status"), 0);
    EXPECT_EQ(internalText(last()), "download error: HTTP error: [download larger than 100000 bytes]");
    EXPECT_FALSE(task->installerRan());
}

TEST_F(KTATaskUpdateAgentTest, ACancelSilencesEverything)
{
    std::string url = server->url("/slow/installer.pkg");
    // Starts the task by hand, because runTo would wait for the end of the download and leave no
    // moment to cancel in.
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    parameters->setObjectForKey(str(url), str("installer_url"));
    task->start(parameters, KTATask::kStartTimeout);
    // Cancelled while the body arrives.
    ASSERT_TRUE(runMainLoopUntil([&] { return records->count() >= 2; }, 30.0)) << server->log();
    // Two records mean that the response has arrived, while the body at 64 KiB/s still needs more
    // than four seconds.
    size_t before = records->count();
    task->cancel();
    EXPECT_EQ(task->stops, 1);
    // nginx logs the request once the connection has gone.
    ASSERT_TRUE(runMainLoopUntil([&] { return server->accessLog().find("/slow/installer.pkg") != std::string::npos; },
        30.0));
    // The wait above kept the main loop running after the cancel, so a late record would have been
    // delivered and counted by now.
    EXPECT_EQ(records->count(), before);
    EXPECT_FALSE(task->installerRan());
    EXPECT_FALSE(KTATaskUpdateAgent::postMortemToken());
}

TEST_F(KTATaskUpdateAgentTest, ContentLengthValuesThatAreNoLengthAreLoggedAndPassed)
{
    VSmartPtr<LineRecorder> lines = newObject<LineRecorder>();
    ASSERT_EQ(VLogger::sharedLogger()->addOutput(lines), 0);
    // An announced value of -999 means that the record must leave "bytes_to_download" out. Zero
    // counts as no length here, and "12abc" is rejected whole instead of being read as 12.
    struct Case {
        const char* value;
        int64_t announced;
    } cases[] = { { "0", -999 }, { "x", -999 }, { "-5", -999 }, { "12abc", -999 }, { "", -999 }, { "12", 12 },
        { nullptr, -999 } };
    size_t warnings = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.value ? test.value : "(none)");
        VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
        // The mixed case shows that the header is found whatever its spelling.
        if (test.value)
            header->setValue(str("content-LENGTH"), str(test.value));
        size_t before = records->count();
        // The task was never started; its handler runs in this call, so the record is there when
        // it returns.
        task->respond(VHTTPResponse::responseWithStatus(200, str("OK"), str("HTTP/1.1"), header));
        ASSERT_EQ(records->count(), before + 1);
        VDictionary* record = last();
        EXPECT_FALSE(records->finishedFlags.back());
        EXPECT_EQ(number(record, "state"), 0);
        EXPECT_EQ(number(record, "bytes_to_download"), test.announced);
        // The recorder keeps all lines across the cases, so the expected number is a running
        // total: 3 after "0", "x" and "-5", and unchanged by "12" or by a missing header.
        if (test.value && test.announced < 0)
            ++warnings;
        EXPECT_EQ(lines->count("invalid Content-Length: [%N]."), warnings);
    }
}

TEST(KTATaskUpdateAgentNames, PackageNamesAreOneComponent)
{
    // Percent escapes count as decoded before the last component is taken: "a%2F..%2Fetc%2Fpasswd"
    // gives "passwd", and "%2e%2e" is the same as "..". Names that are empty, dots only or hold a
    // NUL fall back to "installer.pkg", so the result can't lead out of the folder it is saved in.
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        { "https://h/a/b/Agent-2.0.pkg", "Agent-2.0.pkg" },
        { "https://h/a/b/Agent.pkg?x=1", "Agent.pkg" },
        { "https://h/", "installer.pkg" },
        { "https://h", "installer.pkg" },
        { "https://h/a/..", "installer.pkg" },
        { "https://h/a/.", "installer.pkg" },
        { "https://h/a/%2e%2e", "installer.pkg" },
        { "https://h/a%2F..%2Fetc%2Fpasswd", "passwd" },
        { "https://h/x%00y", "installer.pkg" },
        { "", "installer.pkg" },
    };
    for (const Case& test : cases)
        EXPECT_EQ(KTATaskUpdateAgent::packageName(str(test.url).get()), test.name) << test.url;
    EXPECT_EQ(KTATaskUpdateAgent::packageName(nullptr), "installer.pkg");
}

TEST(KTATaskUpdateAgentPostMortem, TheNoteReadBack)
{
    VSmartPtr<VAppSettings> store = VAppSettings::sharedInstance();
    ASSERT_TRUE(store);
    // The store is shared and may hold a note already; clearing it gives the known start of no
    // token and sequence 0.
    KTATaskUpdateAgent::clearPostMortem();
    EXPECT_FALSE(KTATaskUpdateAgent::postMortemToken());
    EXPECT_EQ(KTATaskUpdateAgent::postMortemSeq(), 0);
    std::string log = makeTestFolder("post-mortem") + "/install.log";
    ASSERT_TRUE(writeTestFile(log, "done", 0644));
    // Writes the three keys directly, so reading the note is tested apart from a download. The key
    // names must match those the task uses.
    store->setObjectForKey(str("T-1"), str("updateAgentTaskToken"));
    store->setObjectForKey(VNumber::numberWithLongLong(5), str("updateAgentTaskSeq"));
    store->setObjectForKey(str(log), str("updateAgentTaskLogPath"));
    EXPECT_EQ(utf8(KTATaskUpdateAgent::postMortemToken().get()), "T-1");
    EXPECT_EQ(KTATaskUpdateAgent::postMortemSeq(), 5);
    VSmartPtr<VDictionary> result = KTATaskUpdateAgent::postMortemResult();
    // The three entries are "status", "state" and "log_lines".
    EXPECT_EQ(result->count(), 3);
    EXPECT_EQ(number(result.get(), "status"), 0);
    EXPECT_EQ(number(result.get(), "state"), 2);
    VSmartPtr<VDictionary> lines = result->objectForKey(str("log_lines").get()).cast<VDictionary>();
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->count(), 1);
    // The installer's own log goes under "__external__", apart from the task's lines under
    // "__internal__".
    EXPECT_EQ(utf8(lines->objectForKeyAsString(str("__external__").get()).get()), "done");

    // With a log that can't be found the result still reports status and state, and leaves out
    // "log_lines" instead of sending an empty one.
    store->setObjectForKey(str(log + ".missing"), str("updateAgentTaskLogPath"));
    result = KTATaskUpdateAgent::postMortemResult();
    EXPECT_EQ(result->count(), 2);
    EXPECT_FALSE(result->objectForKey(str("log_lines").get()));

    // Clearing has to remove all three keys; a leftover sequence or log path would otherwise mix
    // with the next note.
    KTATaskUpdateAgent::clearPostMortem();
    EXPECT_FALSE(KTATaskUpdateAgent::postMortemToken());
    EXPECT_FALSE(store->objectForKey(str("updateAgentTaskSeq")));
    EXPECT_FALSE(store->objectForKey(str("updateAgentTaskLogPath")));
}
