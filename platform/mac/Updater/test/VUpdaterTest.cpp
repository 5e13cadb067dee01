/*
 * Drives the updater against a local web server and checks what it shows, writes and hands over.
 * The fixture starts one server for the whole suite and gives each of its tests a fresh updater, a
 * hand-driven clock and a listener that collects package paths. Tests publish an appcast, start a
 * check by call or by advancing the clock, then run the main loop until a state, a path or a
 * recorded interface line appears. Time for the updater's timers is simulated, while network
 * transfers run in real time with limits of 20 seconds. Two further tests need no server: the
 * check interval and the Base64 decoder.
 */
#include "platform/mac/Updater/VUpdater.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionManager.h"
#include "foundation/text/VString.h"
#include "host/Security/VHostTrust.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/Updater/VUpdaterTimerSource.h"
#include "platform/mac/Updater/VUpdaterUIController.h"
#include "platform/mac/Updater/test/VUpdaterTestServer.h"
#include "testing/main/VTestCommand.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestNginx.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

// Null becomes a visible "(null)", so a missing string in a failed comparison is told apart from
// an empty one.
std::string text(const VString* string) { return string ? std::string(string->UTF8String()) : std::string("(null)"); }
VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// A file that can't be opened reads as an empty string, so a wait on the contents of a file that
// isn't there yet simply goes on.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

bool put(const std::string& path, const std::string& contents) { return writeTestFile(path, contents, 0644); }

// The command goes through sh, so pipes and quotes work. A non-zero exit is recorded as a
// non-fatal failure, and the output is still returned; for a pipeline sh reports the status of its
// last command.
std::string shell(const std::string& command)
{
    std::string output;
    EXPECT_EQ(runTestCommand({"sh", "-c", command}, &output), 0) << command << "\n" << output;
    return output;
}

// A clock of the test's own: timers fire when the test advances it.
class ManualTimers final : public VUpdaterTimerSource {
public:
    struct Timer final : VUpdaterTimer {
        // An absolute time on the manual clock, not a delay: scheduled for 3600 when now is 30, it
        // holds 3630.
        double due = 0;
        std::function<void()> fire;
        bool valid = true;
        void invalidate() override { valid = false; }
    };
    // The list and the caller share one Timer, so an invalidate by the updater is seen by pending
    // and advance. Spent timers stay in the list, marked as not valid.
    std::shared_ptr<VUpdaterTimer> schedule(double seconds, std::function<void()> fire) override
    {
        auto timer = std::make_shared<Timer>();
        timer->due = now + seconds;
        timer->fire = std::move(fire);
        timers.push_back(timer);
        return timer;
    }
    // The delay of the one pending timer from now, or -1.
    double pending() const
    {
        // Takes the first valid timer in scheduling order, not the one due soonest, so the result
        // is meaningful while one timer at most is pending.
        for (const auto& timer : timers)
            if (timer->valid)
                return timer->due - now;
        return -1;
    }
    // The clock jumps to its new time before anything fires, so a timer scheduled by a callback
    // counts from there. With an interval of 3600, advance(30) fires the first check and leaves
    // the next one due at 3630, which pending reports as 3600.
    void advance(double seconds)
    {
        now += seconds;
        // A callback may schedule a new timer and so grow the vector, which would invalidate
        // iterators; hence the index, the size read anew on each pass, and the shared pointer
        // copied out of the vector.
        for (size_t i = 0; i < timers.size(); ++i) {
            std::shared_ptr<Timer> timer = timers[i];
            if (timer->valid && timer->due <= now) {
                // Cleared before the call so that the timer is one-shot, and pending doesn't
                // report it while its own callback runs.
                timer->valid = false;
                timer->fire();
            }
        }
    }
    double now = 0;
    std::vector<std::shared_ptr<Timer>> timers;
};

// What the updater showed, as "call argument" lines.
class RecordingUI final : public VUpdaterUIController {
    V_OBJECT(RecordingUI, VUpdaterUIController)
public:
    void show() override { note("show"); }
    void reset() override { note("reset"); }
    // The suffix makes a different line: "error 2000 manual" doesn't match an expected "error
    // 2000".
    void showError(int32_t code, bool manual) override { note("error " + std::to_string(code) + (manual ? " manual" : "")); }
    void showChecking() override { note("checking"); }
    void showUpToDate(const VSmartPtr<VString>& version) override { note("uptodate " + text(version.get())); }
    void showDownloading() override { note("downloading"); }
    // Progress isn't recorded, which keeps the recorded lines independent of the pieces in which a
    // package arrives.
    void setProgress(int64_t, int64_t) override { }
    void showReadyToUpdate(bool automatic) override { note(std::string("ready") + (automatic ? " automatic" : "")); }
    void showNewUpdate(const VSmartPtr<VString>& newVersion, const VSmartPtr<VString>& ownVersion) override
    {
        note("new " + text(newVersion.get()) + " / " + text(ownVersion.get()));
    }
    void setChangelog(const VSmartPtr<VString>& html) override { note("changelog " + text(html.get())); }
    void openURL(const VSmartPtr<VString>& url) override { note("open " + text(url.get())); }
    // Kept as a value and not noted as a call, so a test reads skipped directly. A new RecordingUI
    // starts at 0, with no build of these tests skipped.
    void setSkippedVersion(int32_t build) override { skipped = build; }
    int32_t skippedVersion() override { return skipped; }

    void note(const std::string& line) { calls.push_back(line); }
    // Compares whole lines and ignores order and repeats.
    bool saw(const std::string& line) const { return std::find(calls.begin(), calls.end(), line) != calls.end(); }
    std::string all() const
    {
        std::string out;
        for (const auto& call : calls)
            out += call + "; ";
        return out;
    }
    std::vector<std::string> calls;
    int32_t skipped = 0;
};

// Collects the paths handed over. They are copied as text, so they stay readable after the updater
// has dropped its own path.
class Listener final : public VObject {
    V_OBJECT(Listener, VObject)
public:
    void fetched(VString* path) { paths.push_back(text(path)); }
    std::vector<std::string> paths;
};

// The server and its key, package and signature are shared by the suite, since they don't change
// between tests; the updater, clock and listener are made anew for each test.
class VUpdaterPeers : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = new VUpdaterTestServer("updater");
        s_folder = new std::string(s_server->folder());
        *s_package = s_server->package();
        *s_signature = s_server->packageSignature();
        *s_publicKey = s_server->publicKey();
        // A fatal assertion here wouldn't show which test suffered, so the outcome is kept and
        // SetUp asserts it with the server's log.
        s_ready = s_server->ready();
    }

    static void TearDownTestSuite()
    {
        // The connection manager is shared by the process and outlives the suite, so its entries
        // are removed before the server is deleted.
        VHTTPConnectionManager::sharedManager()->removeAllEntries();
        delete s_server;
        delete s_folder;
    }

    // The key is the path of a PEM file. Signing with other.pem gives a well-formed signature that
    // doesn't belong to the updater's public key.
    static std::string signature(const std::string& file, const std::string& key)
    {
        return VUpdaterTestServer::signature(file, key);
    }

    static std::string https(const std::string& path) { return s_server->https(path); }
    static std::string http(const std::string& path) { return s_server->http(path); }

    // Build and length are passed as text so that a test can publish values the updater has to
    // refuse, such as "-5". The tests pass "-" where the appcast is to have no build or no release
    // notes.
    static void writeAppcast(const std::string& name, const std::string& build, const std::string& url,
        const std::string& length, const std::string& signature, const std::string& notes = "-")
    {
        // A fatal failure in a helper leaves just the helper; the calling test continues with the
        // failure recorded.
        ASSERT_TRUE(s_server->writeAppcast(name, build, url, length, signature, notes)) << name;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << s_server->log();
        // The system's temporary folder, under the test's host root.
        mkdir(hostPath("/tmp").c_str(), 01777);
        m_timers = std::make_shared<ManualTimers>();
        m_updater = newObject<VUpdater>();
        // Set before a test turns on automatic checks, so that the timers land on the manual clock
        // and not on the main thread's real one.
        m_updater->setTimerSource(m_timers);
        // No interface, as in the service; it replaces the registry's default. Tests that look at
        // the interface set a RecordingUI of their own.
        m_updater->setUIController(nullptr);
        m_updater->setPublicKey(*s_publicKey);
        // Build 100 is the yardstick for the appcasts below: 200 is newer, 100 is not.
        m_updater->setApplicationInfo(VSTR("com.velmor.ktagentmac"), VSTR("1.5"), 100);
        m_listener = newObject<Listener>();
        m_updater->updateFetchedListeners().addMemberListener(m_listener.get(), &Listener::fetched);
    }

    void TearDown() override
    {
        // The listener is detached before the updater closes, and the updater closes before the
        // connections it used are removed.
        m_updater->updateFetchedListeners().removeTarget(m_listener.get());
        m_updater->close();
        VHTTPConnectionManager::sharedManager()->removeAllEntries();
    }

    bool waitIdle()
    {
        return runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateIdle || m_updater->state() == VUpdater::kStateWritten; }, 20.0);
    }

    static VUpdaterTestServer* s_server;
    static std::string* s_folder;
    static std::string* s_package;
    static std::string* s_signature;
    static std::string* s_publicKey;
    static bool s_ready;

    std::shared_ptr<ManualTimers> m_timers;
    VSmartPtr<VUpdater> m_updater;
    VSmartPtr<Listener> m_listener;
};

std::string* VUpdaterPeers::s_folder;
// These three are allocated here because SetUpTestSuite assigns through the pointers. The folder
// string and the server are created and deleted by the suite itself.
std::string* VUpdaterPeers::s_package = new std::string;
std::string* VUpdaterPeers::s_signature = new std::string;
std::string* VUpdaterPeers::s_publicKey = new std::string;
VUpdaterTestServer* VUpdaterPeers::s_server;
bool VUpdaterPeers::s_ready;

}

TEST(VUpdater, RegisteredAndIntervals)
{
    EXPECT_EQ(VClassFactory::count<VUpdater>(), 1);
    VSmartPtr<VUpdater> updater = newObject<VUpdater>();
    // 10 is below kMinimumCheckInterval and is raised to 30; 45 is above it and kept.
    updater->setCheckInterval(10);
    EXPECT_EQ(updater->checkInterval(), 30);
    updater->setCheckInterval(45);
    EXPECT_EQ(updater->checkInterval(), 45);
    // This updater was given no appcast URL, so the check starts nothing and the state is still
    // idle when the call returns.
    updater->checkForUpdates(false);
    EXPECT_EQ(updater->state(), VUpdater::kStateIdle);
    updater->close();
}

TEST(VUpdater, DecodeBase64AgainstCoreutils)
{
    std::string bytes;
    // 37 is odd, so the first 256 steps run through every byte value once. The 300 bytes encode to
    // 400 characters without padding.
    for (int i = 0; i < 300; ++i)
        bytes += char((i * 37 + 11) & 0xff);
    std::string folder = makeTestFolder("base64");
    put(folder + "/bytes", bytes);
    std::string oneLine = shell("base64 -w0 " + folder + "/bytes");
    std::string wrapped = shell("openssl base64 -in " + folder + "/bytes");
    // Makes sure the first line feed isn't just the final one. The lines of 64 characters hold 16
    // full groups, so the breaks between them drop nothing.
    ASSERT_NE(wrapped.find('\n'), wrapped.size() - 1);
    std::vector<uint8_t> expected(bytes.begin(), bytes.end());
    EXPECT_EQ(VUpdater::decodeBase64(oneLine), expected);
    EXPECT_EQ(VUpdater::decodeBase64(wrapped), expected);
    struct Case {
        const char* input;
        std::string output;
    };
    // At the end of the text an incomplete group still yields its whole bytes: the three
    // characters of "TWE=" give "Ma". A line break discards it instead, so "TW\nFu" decodes just
    // "Fu": 5 and 46 are 000101 and 101110, whose first eight bits are 0x16. After a full group a
    // break changes nothing.
    const Case cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"T W\tF*u", "Man"},
        // A line break drops an incomplete group.
        {"TW\nFu", "\x16"},
        {"TWE\n", ""},
        {"TWFu\r\nTWFu", "ManMan"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> decoded = VUpdater::decodeBase64(c.input);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.output) << c.input;
    }
}

TEST_F(VUpdaterPeers, SignatureChecksAgainstOpenSSL)
{
    VSmartPtr<VData> package = VData::dataWithBytes(s_package->data(), s_package->size());
    EXPECT_TRUE(VUpdater::verifySignature(package.get(), *s_signature, *s_publicKey));
    std::string flipped = *s_package;
    // One changed bit in the data must be enough to fail the check.
    flipped[1000] ^= 1;
    VSmartPtr<VData> flippedData = VData::dataWithBytes(flipped.data(), flipped.size());
    EXPECT_FALSE(VUpdater::verifySignature(flippedData.get(), *s_signature, *s_publicKey));
    // The right package signed with the wrong key.
    std::string other = signature(*s_folder + "/www/Kantoro-2.0.zip", *s_folder + "/other.pem");
    EXPECT_FALSE(VUpdater::verifySignature(package.get(), other, *s_publicKey));
    // Signed with the right key but over the plain SHA-1 of the package. The updater expects a
    // signature over the SHA-1 of that digest, so this one has to be refused.
    std::string plain = shell("openssl dgst -sha1 -sign " + *s_folder + "/key.pem " + *s_folder
        + "/www/Kantoro-2.0.zip | base64 -w0");
    // The genuine signature contains a line feed, so the successful check above also covers
    // decoding of wrapped Base64.
    EXPECT_NE(s_signature->find('\n'), std::string::npos);
    EXPECT_FALSE(VUpdater::verifySignature(package.get(), plain, *s_publicKey));
    EXPECT_FALSE(VUpdater::verifySignature(package.get(), "", *s_publicKey));
    EXPECT_FALSE(VUpdater::verifySignature(package.get(), *s_signature, ""));
}

// Automatic mode without an interface, as the service runs it: the first
// check after 30 s finds a newer build, fetches, verifies and writes it and
// hands it to the listener; then checks repeat every interval.
TEST_F(VUpdaterPeers, AutomaticCheckFetchesVerifiesAndHandsOver)
{
    writeAppcast("auto.xml", "200", https("/Kantoro-2.0.zip"), std::to_string(s_package->size()), *s_signature);
    m_updater->setInstallsAutomatically(true);
    m_updater->setAppcastURL(str(https("/auto.xml")));
    m_updater->setCheckInterval(3600);
    m_updater->setAutomaticallyChecks(true);
    // The first check waits its own 30 seconds, whatever the interval.
    EXPECT_EQ(m_timers->pending(), 30);
    m_timers->advance(30);
    // The next check is scheduled as the first one fires, before the main loop has run and so
    // without waiting for the outcome.
    EXPECT_EQ(m_timers->pending(), 3600);
    ASSERT_TRUE(runMainLoopUntil([&] { return !m_listener->paths.empty(); }, 20.0)) << m_updater->state();
    std::string path = m_listener->paths[0];
    EXPECT_EQ(readFile(path), *s_package);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Folder and file are open to their owner alone, so other accounts can't swap the package
    // between its verification and its use.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The file takes its name from the last part of the enclosure's URL.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "Kantoro-2.0.zip");

    // The query as the server logged it.
    std::string query = text(m_updater->requestURL().get());
    query = query.substr(query.find('?') + 1);
    // Parsing undoes the percent-encoding, so the checks below compare plain values. The query
    // stands in single quotes for the shell.
    std::string parsed = shell(std::string(testPython()) + " -c \"import sys, urllib.parse; "
        "print(sorted(urllib.parse.parse_qsl(sys.argv[1])))\" '" + query + "'");
    // The values given to setApplicationInfo in SetUp, joined by colons.
    EXPECT_NE(parsed.find("('a', 'com.velmor.ktagentmac:1.5:100')"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("('bt', '64')"), std::string::npos) << parsed;
    std::string log = readFile(*s_folder + "/access.log");
    EXPECT_NE(log.find("/auto.xml?" + query), std::string::npos) << log;

    // Emptied so that the next wait is ended by the second handover and not by the first.
    m_listener->paths.clear();
    m_timers->advance(3600);
    EXPECT_EQ(m_timers->pending(), 3600);
    ASSERT_TRUE(runMainLoopUntil([&] { return !m_listener->paths.empty(); }, 20.0));
    // Removed because ErrorsAsTheInterfaceShowsThem expects no package of this name in the update
    // folders.
    unlink(m_listener->paths[0].c_str());
    unlink(path.c_str());
}

// Delayed updates keep the package; a replaced file is fetched again; the
// release of the delay applies the intact one.
TEST_F(VUpdaterPeers, DelayedModeKeepsRechecksAndApplies)
{
    writeAppcast("delayed.xml", "200", https("/Kantoro-2.0.zip"), std::to_string(s_package->size()), *s_signature);
    m_updater->setInstallsAutomatically(true);
    m_updater->setUpdatesDelayed(true);
    m_updater->setAppcastURL(str(https("/delayed.xml")));
    m_updater->checkForUpdates(true);
    // Idle alone would also be true after a failed check; the package path shows that the download
    // was verified and written. In delayed mode the updater returns to idle without calling the
    // listener.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateIdle && m_updater->packagePath(); }, 20.0));
    EXPECT_TRUE(m_listener->paths.empty());
    std::string path = text(m_updater->packagePath().get());
    EXPECT_EQ(readFile(path), *s_package);

    // Unchanged: not fetched again.
    size_t before = readFile(*s_folder + "/access.log").size();
    m_updater->checkForUpdates(true);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateIdle; }, 20.0));
    // Looks just at what the server logged since the size was taken: the appcast may be there, the
    // package may not.
    std::string log = readFile(*s_folder + "/access.log").substr(before);
    EXPECT_EQ(log.find("Kantoro-2.0.zip"), std::string::npos) << log;

    // Replaced: fetched again.
    put(path, "planted");
    // The appcast is the same, but the file no longer matches the package that was verified, so
    // keeping it isn't an option.
    m_updater->checkForUpdates(true);
    ASSERT_TRUE(runMainLoopUntil([&] { return readFile(path) == *s_package; }, 20.0));
    ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateIdle; }, 20.0));

    // Planted again before the release: not applied.
    put(path, "planted");
    // Releasing the delay checks the file within the call, so the results can be read without
    // running the main loop: no handover, and the path is forgotten.
    m_updater->setUpdatesDelayed(false);
    EXPECT_TRUE(m_listener->paths.empty());
    EXPECT_FALSE(m_updater->packagePath());
}

TEST_F(VUpdaterPeers, DelayReleaseAppliesTheIntactPackage)
{
    writeAppcast("release.xml", "200", https("/Kantoro-2.0.zip"), std::to_string(s_package->size()), *s_signature);
    m_updater->setInstallsAutomatically(true);
    m_updater->setUpdatesDelayed(true);
    m_updater->setAppcastURL(str(https("/release.xml")));
    m_updater->checkForUpdates(true);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateIdle && m_updater->packagePath(); }, 20.0));
    // The handover happens inside this call, once, with the package still as it was verified.
    m_updater->setUpdatesDelayed(false);
    ASSERT_EQ(m_listener->paths.size(), 1u);
    EXPECT_EQ(readFile(m_listener->paths[0]), *s_package);
    unlink(m_listener->paths[0].c_str());
}

// The outcomes of appcasts and packages, as an interactive check shows them.
TEST_F(VUpdaterPeers, ErrorsAsTheInterfaceShowsThem)
{
    const std::string size = std::to_string(s_package->size());
    writeAppcast("bad-signature.xml", "200", https("/Kantoro-2.0.zip"), size,
        signature(*s_folder + "/www/Kantoro-2.0.zip", *s_folder + "/other.pem"));
    writeAppcast("zero-length.xml", "200", https("/Kantoro-2.0.zip"), "0", *s_signature);
    writeAppcast("negative-length.xml", "200", https("/Kantoro-2.0.zip"), "-5", *s_signature);
    // 4294967296 is 2 to the 32nd: cut to 32 bits it would be 0. It must be refused as a bad
    // enclosure, like the zero and negative lengths.
    writeAppcast("huge-length.xml", "200", https("/Kantoro-2.0.zip"), "4294967296", *s_signature);
    writeAppcast("no-version.xml", "-", https("/Kantoro-2.0.zip"), size, *s_signature);
    writeAppcast("same-build.xml", "100", https("/Kantoro-2.0.zip"), size, *s_signature);
    // Length and signature are right; the plain HTTP address alone makes the download fail.
    writeAppcast("plain-package.xml", "200", http("/Kantoro-2.0.zip"), size, *s_signature);
    writeAppcast("notes.xml", "200", https("/Kantoro-2.0.zip"), size, *s_signature, https("/notes.html"));
    put(*s_folder + "/www/notes.html", "<p>New</p>");
    // Unclosed elements make this a parse error (2001). The next document is well formed but has
    // no item (2002).
    put(*s_folder + "/www/broken.xml", "<rss><channel>");
    put(*s_folder + "/www/empty-channels.xml", "<rss><channel/><channel><title/></channel></rss>");
    // 5 MiB against the limit of 4 MiB for a document. The XML is well formed, so the size is what
    // turns the outcome into a download error, 2000.
    std::string big(5 << 20, ' ');
    put(*s_folder + "/www/big.xml", "<rss>" + big + "</rss>");

    struct Case {
        std::string url;
        // Set where the expected error arises from the package and not from the appcast, so the
        // test must accept the offer first.
        bool download;
        std::string expected;
    };
    // The up-to-date text pairs the version and build of the appcast, "2.0 (100)", not the
    // updater's own version 1.5.
    const Case cases[] = {
        {https("/bad-signature.xml"), true, "error 2006"},
        {https("/zero-length.xml"), false, "error 2003"},
        {https("/negative-length.xml"), false, "error 2003"},
        {https("/huge-length.xml"), false, "error 2003"},
        {https("/no-version.xml"), false, "error 2003"},
        {https("/same-build.xml"), false, "uptodate 2.0 (100)"},
        {https("/plain-package.xml"), true, "error 2004"},
        {https("/notes.xml"), false, "changelog <p>New</p>"},
        {https("/missing.xml"), false, "error 2000"},
        {http("/notes.xml"), false, "error 2000"},
        {https("/broken.xml"), false, "error 2001"},
        {https("/empty-channels.xml"), false, "error 2002"},
        {https("/big.xml"), false, "error 2000"},
    };
    for (const Case& c : cases) {
        // A new recorder per case, so that a line from an earlier case can't satisfy this one.
        VSmartPtr<RecordingUI> ui = newObject<RecordingUI>();
        m_updater->setUIController(ui);
        m_updater->setAppcastURL(str(c.url));
        m_updater->checkForUpdates(false);
        if (c.download) {
            // An offer exists once the appcast has been dealt with, so downloadUpdate waits for
            // the fetching state to end.
            ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() != VUpdater::kStateFetchingAppcast; }, 20.0)) << c.url;
            m_updater->downloadUpdate();
        }
        EXPECT_TRUE(runMainLoopUntil([&] { return ui->saw(c.expected); }, 20.0)) << c.url << ": " << ui->all();
        EXPECT_TRUE(ui->saw("checking")) << c.url;
        if (c.expected == "error 2006") {
            // A package that fails verification leaves neither a path nor a file; glob returns
            // non-zero when nothing matches.
            EXPECT_FALSE(m_updater->packagePath());
            glob_t found {};
            EXPECT_NE(glob((hostPath("/tmp") + "/KTUpdate.*/Kantoro-2.0.zip").c_str(), 0, nullptr, &found), 0);
            globfree(&found);
        }
        // Ends what the case left open, such as the offer in the release notes case, before the
        // next appcast is set.
        m_updater->cancelAll();
    }
}

// A silent check stays quiet on appcast failures; a skipped build stays
// quiet when silent and is still offered when asked.
TEST_F(VUpdaterPeers, SilentChecksAndSkippedBuilds)
{
    writeAppcast("skip.xml", "200", https("/Kantoro-2.0.zip"), std::to_string(s_package->size()), *s_signature);
    put(*s_folder + "/www/broken.xml", "<rss><channel>");
    // Three kinds of failure: a missing document, one that doesn't parse, and an address without
    // HTTPS.
    for (const std::string& url : {https("/missing.xml"), https("/broken.xml"), http("/skip.xml")}) {
        VSmartPtr<RecordingUI> ui = newObject<RecordingUI>();
        m_updater->setUIController(ui);
        m_updater->setAppcastURL(str(url));
        // Drops anything recorded while the interface and URL were set, so that an empty list
        // speaks for the check alone.
        ui->calls.clear();
        m_updater->checkForUpdates(true);
        ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateIdle; }, 20.0));
        EXPECT_TRUE(ui->calls.empty()) << url << ": " << ui->all();
    }
    VSmartPtr<RecordingUI> ui = newObject<RecordingUI>();
    m_updater->setUIController(ui);
    m_updater->setDownloadsPageURL(VSTR("https://downloads.kantoro.invalid/"));
    m_updater->setAppcastURL(str(https("/skip.xml")));
    m_updater->checkForUpdates(false);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateFound; }, 20.0)) << ui->all();
    EXPECT_TRUE(ui->saw("new 2.0 (200) / 1.5 (100)")) << ui->all();
    EXPECT_TRUE(ui->saw("changelog No release notes available.")) << ui->all();
    // The skipped build is stored through the interface, and the offer is withdrawn at once.
    m_updater->skipVersion();
    EXPECT_EQ(ui->skipped, 200);
    EXPECT_EQ(m_updater->state(), VUpdater::kStateIdle);
    ui->calls.clear();
    // The appcast still names build 200, which is now the skipped one, so the silent check ends
    // idle without a call to the interface.
    m_updater->checkForUpdates(true);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateIdle; }, 20.0));
    EXPECT_TRUE(ui->calls.empty()) << ui->all();
    // Asked for openly, the same build is offered again in spite of the skip.
    m_updater->checkForUpdates(false);
    EXPECT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateFound; }, 20.0)) << ui->all();
    m_updater->updateManually();
    EXPECT_TRUE(ui->saw("open https://downloads.kantoro.invalid/")) << ui->all();
}

// A manual check in the first 30 s leaves the first timer only scheduling
// the next one; an interactive check while a silent one runs shows nothing.
TEST_F(VUpdaterPeers, FirstTimerAfterAManualCheckAndOverlappingChecks)
{
    // The updater's own build, so these checks end in idle instead of stopping at an offer.
    writeAppcast("timing.xml", "100", https("/Kantoro-2.0.zip"), std::to_string(s_package->size()), *s_signature);
    VSmartPtr<RecordingUI> ui = newObject<RecordingUI>();
    m_updater->setUIController(ui);
    m_updater->setAppcastURL(str(https("/timing.xml")));
    m_updater->setAutomaticallyChecks(true);
    m_updater->checkForUpdates(true);
    // The state changes within the call; the later checks of the state straight after a timer rely
    // on this.
    EXPECT_EQ(m_updater->state(), VUpdater::kStateFetchingAppcast);
    ui->calls.clear();
    // The running check stays silent: neither "checking" now nor "uptodate" at its end is shown.
    m_updater->checkForUpdates(false);
    EXPECT_TRUE(ui->calls.empty()) << ui->all();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateIdle; }, 20.0));
    EXPECT_TRUE(ui->calls.empty()) << ui->all();
    size_t before = readFile(*s_folder + "/access.log").size();
    // The first timer finds that a check has already been started. It starts none, as the idle
    // state shows, and schedules the next at the default interval of 86400 seconds.
    m_timers->advance(30);
    EXPECT_EQ(m_updater->state(), VUpdater::kStateIdle);
    EXPECT_EQ(m_timers->pending(), 86400);
    EXPECT_EQ(readFile(*s_folder + "/access.log").size(), before);
    // This timer does start a check.
    m_timers->advance(86400);
    EXPECT_EQ(m_updater->state(), VUpdater::kStateFetchingAppcast);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateIdle; }, 20.0));
    m_updater->setAutomaticallyChecks(false);
    // Turning automatic checks off invalidates the pending timer, which leaves the clock with
    // none.
    EXPECT_EQ(m_timers->pending(), -1);
}
