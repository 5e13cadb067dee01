/*
 * Tests the server that takes print jobs from a driver over a Unix socket and passes them to its
 * listeners. The stream tests leave the socket out: they push bytes into a connection's receive
 * and look at the jobs, errors and log texts the listener collected. The socket tests give the
 * server a loop on a thread of its own, connect as a driver does and wait for the listener's job
 * counter, since jobs arrive on that other thread. In both, a stream is a handshake followed by a
 * command and its data.
 */
#include "Engine/KTP/Modules/Printer/KTPPrinterServerJob.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterConnection.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterServer.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterSystemMac.h"
#include "Engine/KTP/Modules/Printer/test/KTVirtualPrinterTestSupport.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/net/VServerSocket.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/printer/VTestCupsd.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace printertest;

namespace {

// A format without data gives "(none)", while data of length zero gives an empty string, and the
// tables below depend on the difference: an empty PDF job still has a PDF entry. The length is
// used because the data may contain zero bytes.
std::string dataText(const VSmartPtr<KTVirtualPrinterJob>& job, const char* key)
{
    VSmartPtr<VData> data = job->dataForFormat(key);
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : "(none)";
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds the combined payload: an eight-byte length, the XPS part, another eight-byte length and
// the PDF part, with lengths in the machine's own byte order. For "<xps/>" and "%PDF-1.7" that
// makes 8 + 6 + 8 + 8 = 30 bytes. An override other than 0 replaces the PDF length only, so 9
// announces one byte more than the 8 that follow.
Bytes xdf(const std::string& xps, const std::string& pdf, uint64_t pdfLengthOverride = 0)
{
    Bytes out;
    uint64_t n = xps.size(), m = pdfLengthOverride ? pdfLengthOverride : pdf.size();
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 8);
    out.insert(out.end(), xps.begin(), xps.end());
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&m), reinterpret_cast<uint8_t*>(&m) + 8);
    out.insert(out.end(), pdf.begin(), pdf.end());
    return out;
}

// The server is never started here; it serves as the place where connections find their listeners
// and the job limit. The listener is detached before both objects go away.
class KTVirtualPrinterStreamTest : public ::testing::Test {
protected:
    VSmartPtr<KTVirtualPrinterServer> m_server = newObject<KTVirtualPrinterServer>();
    VSmartPtr<Listener> m_listener = newObject<Listener>();
    void SetUp() override { m_listener->attach(m_server.get()); }
    void TearDown() override { m_server->removeListenersOfTarget(m_listener.get()); }
};

TEST_F(KTVirtualPrinterStreamTest, DriverStreamsParse)
{
    // The other jobs are copies of this one with a field or two changed, so whatever a case does
    // not mention keeps the same defaults, which the checks at the end of the loop expect.
    DriverJob pdf;
    pdf.payload = textBytes("%PDF-1.4 body");
    DriverJob empty;
    DriverJob xps = pdf;
    xps.formatTag = 0x535058;
    DriverJob ps = pdf;
    ps.formatTag = 0x5350;
    DriverJob other = pdf;
    other.formatTag = 0x4b4b4b;
    DriverJob longName = pdf;
    longName.fullName = true;
    longName.printer = std::string(139, 'p');
    DriverJob both = pdf;
    both.formatTag = 0x464458;
    both.payload = xdf("<xps/>", "%PDF-1.7");
    DriverJob overrun = both;
    overrun.payload = xdf("<xps/>", "%PDF-1.7", 9);
    DriverJob second = pdf;
    second.name = "second";

    // The errors column counts reports to the listener, and a dropped job is not always one: the
    // overrunning XPS+PDF payload gives no job and no error. For the wrong platform tag the sum is
    // 1 for the handshake and one for each full 8 bytes of the job; a remainder shorter than 8
    // just waits for more.
    const struct {
        const char* label;
        Bytes stream;
        int jobs;
        const char* format;
        const char* pdf;
        const char* xps;
        const char* name;
        int errors;
    } cases[] = {
        { "version 3, then a good handshake", concat({ handshake(3), handshake(), pdf.bytes() }), 1, "PDF",
            "%PDF-1.4 body", "(none)", "Quarterly report", 1 },
        // Every later 8 bytes are taken as a handshake again.
        { "a wrong platform tag", concat({ handshake(2, 0x534f49), pdf.bytes() }), 0, "", "", "", "",
            int(1 + pdf.bytes().size() / 8) },
        { "a zero command is dropped", concat({ handshake(), command(0), pdf.bytes() }), 1, "PDF", "%PDF-1.4 body",
            "(none)", "Quarterly report", 0 },
        { "an empty payload", concat({ handshake(), empty.bytes() }), 1, "PDF", "", "(none)", "Quarterly report", 0 },
        { "XPS carries only its own key", concat({ handshake(), xps.bytes() }), 1, "XPS", "(none)", "%PDF-1.4 body",
            "Quarterly report", 0 },
        { "PS", concat({ handshake(), ps.bytes() }), 1, "PS", "(none)", "(none)", "Quarterly report", 0 },
        { "an unknown format", concat({ handshake(), other.bytes() }), 1, "UNDEFINED", "(none)", "(none)",
            "Quarterly report", 0 },
        { "a 42-byte name", concat({ handshake(), longName.bytes() }), 1, "PDF", "%PDF-1.4 body", "(none)",
            "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 0 },
        { "XPS+PDF", concat({ handshake(), both.bytes() }), 1, "XPS+PDF", "%PDF-1.7", "<xps/>", "Quarterly report", 0 },
        { "XPS+PDF whose parts overrun", concat({ handshake(), overrun.bytes() }), 0, "", "", "", "", 0 },
        { "trailing bytes and a second job", concat({ handshake(), pdf.bytes(), second.bytes() }), 1, "PDF",
            "%PDF-1.4 body", "(none)", "Quarterly report", 0 },
    };
    // A byte at a time cuts every header and length field apart, so the connection has to keep its
    // place between reads. All three sizes must give the same result.
    for (const auto& test : cases) {
        // Whole, then a byte at a time, then in the driver's 1,400-byte reads.
        for (size_t piece : { test.stream.size(), size_t(1), size_t(1400) }) {
            SCOPED_TRACE(testing::Message() << test.label << ", pieces of " << piece);
            // The listener lives as long as the fixture, so the results of the previous round are
            // cleared before a new connection is fed.
            Listener* heard = m_listener.get();
            heard->jobs.clear();
            heard->printers.clear();
            heard->errors.clear();
            auto connection = newObject<KTVirtualPrinterConnection>(m_server, nullptr);
            // Receive has to return true throughout, even after a bad handshake and for bytes
            // behind a finished job. The last piece may be shorter than the others.
            for (size_t offset = 0; offset < test.stream.size(); offset += piece)
                EXPECT_TRUE(connection->receive(
                    test.stream.data() + offset, std::min(piece, test.stream.size() - offset)));
            EXPECT_EQ(int(heard->errors.size()), test.errors);
            for (const auto& error : heard->errors)
                EXPECT_EQ(error.second, 2);
            // This has to be an ASSERT, because the code below reads the first job and would run
            // past the end of an empty list.
            ASSERT_EQ(int(heard->jobs.size()), test.jobs);
            if (!test.jobs)
                continue;
            const auto& job = heard->jobs[0];
            EXPECT_STREQ(job->format()->UTF8String(), test.format);
            EXPECT_EQ(dataText(job, "PDF"), test.pdf);
            EXPECT_EQ(dataText(job, "XPS"), test.xps);
            EXPECT_STREQ(job->name()->UTF8String(), test.name);
            EXPECT_EQ(job->number(), 17u);
            EXPECT_EQ(job->value(), 7u);
            EXPECT_TRUE(job->flag());
            EXPECT_STREQ(job->jobDescription()->UTF8String(), "3 pages");
            // The label picks the expected length: only the 42-byte case uses the printer name of
            // 139 letters, the others the default of 15. A new label with "42" in it would be
            // measured against 139.
            EXPECT_EQ(heard->printers[0].size(), std::string(test.label).find("42") != std::string::npos ? 139u : 15u);
            // Once a job is complete the connection stays done, which is why the second job in the
            // last case is not delivered.
            EXPECT_EQ(connection->state(), KTVirtualPrinterConnection::kDone);
        }
    }
}

// Log text has no length or end mark that the connection waits for, so one read makes one entry.
// The first entry is empty because the command arrived with no text behind it. The bytes ff fe
// cannot occur in UTF-8, so no string can be made of them, and the listener notes "(null)".
TEST_F(KTVirtualPrinterStreamTest, LogTextArrivesPerRead)
{
    auto connection = newObject<KTVirtualPrinterConnection>(m_server, nullptr);
    Bytes start = concat({ handshake(), command(0x474F4C) });
    EXPECT_TRUE(connection->receive(start.data(), start.size()));
    for (const char* piece : { "driver ", "says ", "hello" })
        EXPECT_TRUE(connection->receive(reinterpret_cast<const uint8_t*>(piece), std::strlen(piece)));
    const uint8_t invalid[] = { 0xff, 0xfe };
    EXPECT_TRUE(connection->receive(invalid, sizeof(invalid)));
    std::vector<std::string> expected = { "", "driver ", "says ", "hello", "(null)" };
    EXPECT_EQ(m_listener->logs, expected);
}

// The limit is inclusive: with 1000 set, a payload of exactly 1000 bytes is delivered. Above it
// receive returns false, which tells the caller to end the connection, unlike a bad handshake,
// after which it still returns true.
TEST_F(KTVirtualPrinterStreamTest, JobsAboveTheLimitEndTheConnection)
{
    m_server->setMaxJobLength(1000);
    DriverJob job;
    job.payload = Bytes(1000, 'x');
    auto fits = newObject<KTVirtualPrinterConnection>(m_server, nullptr);
    Bytes stream = concat({ handshake(), job.bytes() });
    EXPECT_TRUE(fits->receive(stream.data(), stream.size()));
    EXPECT_EQ(m_listener->jobCount.load(), 1);
    // A header that announces 4 GiB is refused before anything is gathered.
    auto tooLong = newObject<KTVirtualPrinterConnection>(m_server, nullptr);
    // Only the announced length is huge, and the stream itself carries the same 1000 bytes as
    // before. The refusal therefore has to come from the header and not from the amount received.
    Bytes huge = concat({ handshake(), job.bytes(0xffffffffll) });
    EXPECT_FALSE(tooLong->receive(huge.data(), huge.size()));
    EXPECT_EQ(m_listener->jobCount.load(), 1);
    EXPECT_EQ(KTVirtualPrinterServer::kDefaultMaxJobLength, uint64_t(512) << 20);
}

// Runs a real server with its socket under the test's host root. The loop thread is declared first
// and so destroyed last, after the server and the listener that work on it.
class KTVirtualPrinterServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        openHostTmp();
        m_listener->attach(m_server.get());
        // Run by another user, the test's backend stands for the printing
        // system's user: root needs no such name.
        if (geteuid() != 0) {
            if (struct passwd* user = getpwuid(geteuid()))
                m_server->setDriverUserName(VString::stringWithCString(user->pw_name));
        }
    }
    void TearDown() override
    {
        // Starts are counted, so a test that started twice or failed halfway needs as many stops.
        // They run on the loop's thread, which is why the loop itself is stopped only at the very
        // end.
        m_loop.runAndWait([&] {
            while (m_server->startCount())
                m_server->stop();
        });
        m_server->removeListenersOfTarget(m_listener.get());
        (void)m_loop.stop();
    }

    VTestLoopThread m_loop;
    VSmartPtr<KTVirtualPrinterServer> m_server = newObject<KTVirtualPrinterServer>();
    VSmartPtr<Listener> m_listener = newObject<Listener>();
};

TEST_F(KTVirtualPrinterServerTest, RegistrationAndTheSharedInstance)
{
    EXPECT_GE(VClassFactory::count<KTVirtualPrinterSystem>(), 1);
    // The cast shows that asking for the base class gives the Mac implementation, from which the
    // platform tag checked next also depends on the system in use.
    EXPECT_TRUE(VClassFactory::create<KTVirtualPrinterSystem>().cast<KTVirtualPrinterSystemMac>());
    EXPECT_EQ(m_server->driverPlatformTag(), 0x58534Fu);
    EXPECT_TRUE(KTVirtualPrinterServer::sharedServer());
    EXPECT_EQ(KTVirtualPrinterServer::sharedServer(), KTVirtualPrinterServer::sharedServer());
    EXPECT_TRUE(VClassFactory::create<KTVirtualPrinterJob>());
    EXPECT_TRUE(VClassFactory::create<KTVirtualPrinterServer>());
    EXPECT_TRUE(VClassFactory::create<KTPPrinterServerJob>());
}

// The test's backend, the independent writer of the driver's stream, run by
// hand as the printing system runs it.
TEST_F(KTVirtualPrinterServerTest, TheBackendsStreamBecomesAJob)
{
    ASSERT_EQ(m_server->start(m_loop.loop()), 0);
    // The pattern i * 31 repeats every 256 bytes, so the block number i >> 12 is added to make
    // neighbouring 4096-byte blocks differ: byte 0 is 0 and byte 4096 is 1. Blocks that were
    // swapped or sent twice would then show in the comparison.
    std::string document(600000, '\0');
    for (size_t i = 0; i < document.size(); ++i)
        document[i] = char(i * 31 + (i >> 12));
    std::string path = writeTestFile("document.pdf", document);
    // The backend is a separate process and inherits this variable, which gives it the test's host
    // root.
    setenv("KT_HOST_ROOT", VHostSettings::root().c_str(), 1);
    // These are the arguments CUPS gives a backend: job number, user, title, copies, options and
    // file. The job number and the title come back below as the job's number and name.
    EXPECT_EQ(runTestCommand({ testPython(), VTestCupsd::supportFolder() + "/KantoroVirtualPrinter", "42", "root",
                  "Invoice March", "1", "", path }),
        0);
    ASSERT_TRUE(waitUntil([&] { return m_listener->jobCount.load() == 1; }));
    // The listener's lists are filled on the loop's thread. The counter can be polled without the
    // lock, but reading the lists needs it.
    std::lock_guard<std::mutex> lock(m_listener->mutex);
    const auto& job = m_listener->jobs[0];
    EXPECT_EQ(dataText(job, "PDF"), document);
    EXPECT_STREQ(job->name()->UTF8String(), "Invoice March");
    EXPECT_EQ(job->number(), 42u);
    EXPECT_EQ(m_listener->printers[0], "Kantoro_Printer");
    EXPECT_TRUE(job->identifier()->isEqual(VGUID::GUIDWithHalves(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull).get()));
    // The connection removed itself at the driver's end.
    EXPECT_TRUE(waitUntil([&] { return m_server->connections()->count() == 0; }));
}

// The socket can be opened by everyone, so connecting succeeds for a foreign user too and the
// refusal comes afterwards, when the server closes the connection. The script sees this as an
// empty read. If the server kept the connection open, the read would time out and the script would
// fail.
TEST_F(KTVirtualPrinterServerTest, ForeignPeersAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "connecting as another user needs root";
    ASSERT_EQ(m_server->start(m_loop.loop()), 0);
    // A user that is neither root nor the printing system's.
    std::string script = "import socket,sys\n"
                         "s=socket.socket(socket.AF_UNIX)\n"
                         "s.connect(sys.argv[1])\n"
                         "s.settimeout(20)\n"
                         "print('closed' if s.recv(1)==b'' else 'open')\n";
    std::string output;
    EXPECT_EQ(runTestCommand({ "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", testPython(), "-c",
                  script, hostPath("/tmp/sktvp") },
                  &output),
        0);
    EXPECT_EQ(output, "closed\n");
    EXPECT_EQ(m_server->connections()->count(), 0);
    // Root is served, and so is the printing system's user, "lp" unless set.
    EXPECT_TRUE(m_server->isAllowedPeer(0));
    // This takes lp to be user 7 and nobody to be user 65534, as the system's user list has to
    // say. Setting another name replaces lp and does not add to it, so user 7 is refused
    // afterwards.
    EXPECT_TRUE(m_server->isAllowedPeer(7));
    EXPECT_FALSE(m_server->isAllowedPeer(65534));
    m_server->setDriverUserName(VString::stringWithCString("nobody"));
    EXPECT_TRUE(m_server->isAllowedPeer(65534));
    EXPECT_FALSE(m_server->isAllowedPeer(7));
}

TEST_F(KTVirtualPrinterServerTest, StartsAreCountedAndASecondStartMakesANewSocket)
{
    ASSERT_EQ(m_server->start(m_loop.loop()), 0);
    VSmartPtr<VServerSocket> first = m_server->listener();
    struct stat before {};
    // Uses lstat, so a symbolic link at the path would be seen as a link and not pass for the
    // socket. The inode is kept to compare with the one after the second start.
    ASSERT_EQ(lstat(hostPath("/tmp/sktvp").c_str(), &before), 0);
    EXPECT_TRUE(S_ISSOCK(before.st_mode));
    EXPECT_EQ(before.st_mode & 0777, 0666u);
    // A job under way when another user starts the server still arrives.
    DriverJob early;
    early.payload = textBytes("%PDF early");
    Bytes earlyStream = concat({ handshake(), early.bytes() });
    int earlyDriver = connectDriver();
    ASSERT_GE(earlyDriver, 0);
    // The first 100 bytes leave the job unfinished. Waiting for the connection makes sure that the
    // server has accepted it before the second start replaces the listening socket.
    ASSERT_TRUE(writeAll(earlyDriver, Bytes(earlyStream.begin(), earlyStream.begin() + 100)));
    ASSERT_TRUE(waitUntil([&] { return m_server->connections()->count() == 1; }));
    ASSERT_EQ(m_server->start(m_loop.loop()), 0);
    // The second start begins with an empty list of connections. The early one is no longer
    // counted, yet it stays alive and delivers its job once the rest is written.
    EXPECT_EQ(m_server->connections()->count(), 0);
    ASSERT_TRUE(writeAll(earlyDriver, Bytes(earlyStream.begin() + 100, earlyStream.end())));
    EXPECT_TRUE(waitUntil([&] { return m_listener->jobCount.load() == 1; }));
    close(earlyDriver);
    EXPECT_NE(m_server->listener(), first);
    struct stat after {};
    ASSERT_EQ(lstat(hostPath("/tmp/sktvp").c_str(), &after), 0);
    // A different inode means that a new socket file was made at the path and the old one was not
    // kept.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(m_server->startCount(), 2);

    // One stop leaves the server to the other user.
    m_loop.runAndWait([&] { m_server->stop(); });
    DriverJob job;
    job.payload = textBytes("%PDF kept");
    int driver = connectDriver();
    ASSERT_GE(driver, 0);
    ASSERT_TRUE(writeAll(driver, concat({ handshake(), job.bytes() })));
    // The counter runs on over the whole test, so 2 means the early job and this one.
    EXPECT_TRUE(waitUntil([&] { return m_listener->jobCount.load() == 2; }));
    close(driver);
    m_loop.runAndWait([&] { m_server->stop(); });
    EXPECT_EQ(m_server->startCount(), 0);
    // The last stop closes the socket: a driver is refused at once.
    EXPECT_FALSE(m_server->listener());
    // A negative descriptor is what the test wants. The close below runs only if the connection
    // was made after all, so that a failing test leaves no descriptor open.
    int late = connectDriver();
    EXPECT_LT(late, 0);
    if (late >= 0)
        close(late);
}

TEST_F(KTVirtualPrinterServerTest, AnythingButASocketAtThePathIsLeftAlone)
{
    // A socket from an earlier test may still be at the path, so it is cleared away before the
    // plain file is put there.
    unlink(hostPath("/tmp/sktvp").c_str());
    std::string path = writeTestFile("sktvp", "not a socket");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(m_server->start(m_loop.loop()), -1);
    EXPECT_EQ(readTestFile(path), "not a socket");
    // The file has to go again, because start fails with -1 for as long as it is there and later
    // tests use the same path.
    unlink(path.c_str());
}

TEST_F(KTVirtualPrinterServerTest, ALargeJobIsGatheredWithoutCopies)
{
    ASSERT_EQ(m_server->start(m_loop.loop()), 0);
    DriverJob job;
    // 100 << 20 is 104,857,600 bytes. One byte in every 4096 is stamped with its block number,
    // which repeats after 256 blocks or 1 MiB, and the rest stays zero, so filling the payload is
    // quick and misplaced blocks are still noticed.
    job.payload.resize(100 << 20);
    for (size_t i = 0; i < job.payload.size(); i += 4096)
        job.payload[i] = uint8_t(i >> 12);
    Bytes stream = concat({ handshake(), job.bytes() });
    int driver = connectDriver();
    ASSERT_GE(driver, 0);
    auto begin = std::chrono::steady_clock::now();
    // The job is far larger than a socket's buffer, so writing blocks until the server reads. It
    // needs a thread of its own while this one waits for the job.
    std::thread writer([&] { writeAll(driver, stream); });
    bool arrived = waitUntil([&] { return m_listener->jobCount.load() == 1; }, 120);
    // The join comes before the assertion on arrival: a failed ASSERT leaves the function, and
    // destroying a thread that was not joined ends the whole program. It also keeps the stream
    // alive until the writer is done with it.
    writer.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_TRUE(arrived);
    std::lock_guard<std::mutex> lock(m_listener->mutex);
    VSmartPtr<VData> pdf = m_listener->jobs[0]->dataForFormat("PDF");
    ASSERT_TRUE(pdf);
    ASSERT_EQ(pdf->length(), job.payload.size());
    EXPECT_EQ(std::memcmp(pdf->bytes(), job.payload.data(), job.payload.size()), 0);
    // Copying the gathered bytes once per 1,400-byte read would take minutes.
    EXPECT_LT(seconds, 60.0);
    RecordProperty("seconds", std::to_string(seconds));
    close(driver);
}

}
