/*
 * Tests the printer channel from end to end: a viewer's session, the virtual-printer server, a
 * test instance of the printing system and the driver's backend. Session opens the PRINTER channel
 * and speaks it through a python codec, so tests compare decoded text lines. The fixture prints
 * with lp and answers the module's requests in deliver, which collects the document from the
 * codec's chunks file. The server and the printer manager are shared by the whole process, so each
 * test has to leave them stopped and without a queue.
 */
#include "Engine/KTP/Modules/Printer/KTPPrinterServer.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManagerMac.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterServer.h"
#include "Engine/KTP/Modules/Printer/test/KTVirtualPrinterTestPPD.h"
#include "Engine/KTP/Modules/Printer/test/KTVirtualPrinterTestSupport.h"

#include "Engine/KTP/Protocol/KTPMessages.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/Foundation/VHostMainThread.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"
#include "testing/printer/VTestCupsd.h"
#include "testing/printer/VTestPrinterAgent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

using ktptest::Record;
using ktptest::Viewer;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kChannel = 4;

// Messages are coded by a script apart from the module's own code, so a coding mistake in the
// module shows up even if it reads and writes consistently.
std::string pythonCodec(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = { testPython(), VTestCupsd::supportFolder() + "/printer_codec.py" };
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    EXPECT_EQ(runTestCommand(command, &output), 0);
    // Callers compare whole lines, so the newline that the script prints at the end must go.
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

Bytes unhex(const std::string& text)
{
    Bytes bytes;
    // Takes two digits at a time, so "0b00" gives the bytes 11 and 0. A single digit left at the
    // end is ignored.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A one-page PDF with a correct cross-reference table.
std::string makePDF(const std::string& line)
{
    // The line goes unescaped into a PDF string, so it must not contain backslashes or unbalanced
    // parentheses.
    std::string content = "BT /F1 24 Tf 72 720 Td (" + line + ") Tj ET";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string out = "%PDF-1.4\n";
    // The cross-reference table needs the byte offset of each object, noted just before the object
    // is written. The first is 9, the length of the header line.
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    // The count is one above the number of objects, here 6 for 5, because entry 0 is the head of
    // the free list.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        // An entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the
        // letter, a space and the newline.
        char entry[32];
        snprintf(entry, sizeof(entry), "%010zu 00000 n \n", offset);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

struct Message {
    std::string line;
    // Stays -1 when no message came or its line has no number.
    int number = -1;
};

int numberOf(const std::string& line)
{
    size_t at = line.find("number=");
    // Skips the seven characters of "number="; stoi then stops at the first character that is no
    // digit.
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + 7));
}

// One session of a viewer with the service, its PRINTER channel open, and
// the viewer's side of the channel spoken through the python codec.
class Session {
public:
    // Leads the connection to an open channel: the greeting, the encrypted state set by hand, the
    // client's records, and last the request for the channel. Viewer framing switches to
    // multiplexed before record 40, and everything later is sent that way. A failed step is
    // recorded but does not stop the constructor.
    Session(VTestLoopThread& loop, const VSmartPtr<VObject>& agent)
    {
        m_params->setPrinterAgent(agent);
        m_sockets = makeLoopbackTCPPair();
        m_server = newObject<KTPServer>(loop.loop(), VSocketInputStream::create(m_sockets.connected),
            VSocketOutputStream::create(m_sockets.connected), nullptr, m_params, KTPServer::kModeService);
        m_server->start();
        m_viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
        EXPECT_TRUE(m_viewer->hello(1, 4, 0));
        m_server->setEncryptedForTesting(true);
        EXPECT_TRUE(m_viewer->sendRecord(10, {}));
        m_viewer->setMultiplexed(true);
        EXPECT_TRUE(m_viewer->sendRecord(40,
            ktptest::concat({ Viewer::string("Windows"), Viewer::string("10.0.0"), Viewer::numberList({}),
                Viewer::string(""), Viewer::numberList({ 62 }) })));
        expectRecord(41);
        EXPECT_TRUE(m_viewer->sendRecord(50,
            ktptest::concat({ ktptest::varint(kChannel), ktptest::varint(7), ktptest::text("PRINTER") })));
        Bytes opened = expectRecord(51);
        EXPECT_EQ(ktptest::hex(opened), ktptest::hex(ktptest::concat({ ktptest::varint(kChannel), ktptest::varint(0) })));
    }
    ~Session() { stop(); }

    // May be called twice, since a test can end the session early and the destructor calls it
    // again; the second time there is no server left to stop.
    void stop()
    {
        if (m_server)
            m_server->stop();
        m_server = nullptr;
        // Runs the main-thread tasks that are already due, so that work posted by the ending
        // session is done before the test goes on. Tasks set for later are left, and the limit of
        // 100 keeps tasks that post new ones from holding the loop forever.
        for (int i = 0; i < 100 && VHostMainThread::pendingCount() && VHostMainThread::secondsUntilNextTask() <= 0; ++i)
            VHostMainThread::runPending();
    }

    Bytes expectRecord(int64_t type)
    {
        Record record;
        // Network information may come between the awaited records, so it is skipped. Any other
        // record ends the loop, and a wrong type is reported with its bytes.
        for (;;) {
            bool received = m_viewer->receiveRecord(&record);
            EXPECT_TRUE(received) << "no record " << type;
            if (!received || record.type != kKTPRecordNetworkInfo)
                break;
        }
        EXPECT_EQ(record.type, type) << ktptest::hex(record.body);
        return record.body;
    }

    // Sends what the codec encodes: KIND NUMBER ARGS...
    void send(const std::vector<std::string>& arguments)
    {
        // Puts the codec's command in front, so { "client-caps", "9" } runs as "encode client-caps
        // 9".
        std::vector<std::string> command = { "encode" };
        command.insert(command.end(), arguments.begin(), arguments.end());
        sendBytes(unhex(pythonCodec(command)));
    }
    // Sends the bytes as they are behind their length, which lets a test send messages that the
    // codec would not produce.
    void sendBytes(const Bytes& message)
    {
        EXPECT_TRUE(m_viewer->sendPacket(0, kChannel,
            ktptest::concat({ ktptest::varint(int64_t(message.size())), message })));
    }

    // The next message of the channel as the codec reads it; a JobData's
    // bytes are appended to the chunks file.
    Message receive(double seconds = 30)
    {
        Bytes length;
        uint64_t code = 0;
        // The length is read byte by byte because its own size is not known beforehand. Each byte
        // adds seven bits, lowest first, and one below 0x80 is the last. For a message of 300
        // bytes, 0xd8 and 0x04 give 88 + 512 = 600.
        for (int shift = 0;; shift += 7) {
            Bytes byte;
            if (!m_viewer->receiveChannelBytes(kChannel, 1, &byte, seconds)) {
                ADD_FAILURE() << "no message";
                return {};
            }
            code |= uint64_t(byte[0] & 0x7f) << shift;
            if (byte[0] < 0x80)
                break;
        }
        Bytes body;
        // The length is zigzag-coded, which doubles values that are not negative; the shift halves
        // it again, from 600 to 300.
        EXPECT_TRUE(m_viewer->receiveChannelBytes(kChannel, size_t(code >> 1), &body, seconds));
        std::string path = writeTestFile("channel-message", std::string(body.begin(), body.end()));
        Message message;
        message.line = pythonCodec({ "decode", path, m_chunks });
        message.number = numberOf(message.line);
        return message;
    }

    // Devices, and the add result's start of the virtual-printer server.
    void sendDevices() { send({ "devices", "40", "3", "Office Laser", "cafe" }); }
    void setChunksFile(const std::string& path) { m_chunks = path; }
    VSmartPtr<KTPServer> server() { return m_server; }

private:
    VSmartPtr<KTPServerParams> m_params = newObject<KTPServerParams>();
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
    std::unique_ptr<Viewer> m_viewer;
    // Handed to the codec in place of a path until setChunksFile names a file.
    std::string m_chunks = "-";
};

// The printing system is shared by the tests through a reference, while the loop thread and the
// printer service are made anew for each. Sessions are locals of the test bodies, so they end
// before the loop they run on.
class KTPPrinterServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        printertest::openHostTmp();
        // A fatal failure here makes the framework skip the test's body, so no test runs against a
        // printing system that did not come up.
        ASSERT_GT(m_cupsd.port(), 0);
    }
    void TearDown() override
    {
        // Whatever a failed test left goes, so the next one starts without it.
        (void)KTVirtualPrinterManager::sharedInstance()->removePrinter(VString::stringWithCString("Kantoro_Printer"));
        // Takes the driver's description file away, so the next test has a driver only if it
        // installs one.
        unlink(hostPath(KTVirtualPrinterManagerMac::kDefaultPPDPath).c_str());
    }

    VSmartPtr<KTVirtualPrinterServer> vpServer() { return KTVirtualPrinterServer::sharedServer(); }
    VSmartPtr<KTVirtualPrinterManager> manager() { return KTVirtualPrinterManager::sharedInstance(); }
    bool hasQueue() { return manager()->hasPrinter(VString::stringWithCString("Kantoro_Printer")); }

    // Prints a document with lp; answers the document the backend was handed.
    int print(const std::string& title, const std::string& document)
    {
        std::string path = writeTestFile("doc.pdf", document);
        std::string output;
        EXPECT_EQ(runTestCommand({ "lp", "-h", m_cupsd.server(), "-d", "Kantoro_Printer", "-t", title, path }, &output), 0)
            << output;
        // lp answers with a line such as "request id is Kantoro_Printer-12 (1 file(s))". The
        // queue's name and the dash are 16 characters, so the number read is 12.
        size_t at = output.find("Kantoro_Printer-");
        return at == std::string::npos ? -1 : std::stoi(output.substr(at + 16));
    }

    // Answers the create and every write of one job; the reassembled bytes go
    // to the chunks file. Answers the chunk lines.
    std::vector<std::string> deliver(Session& session, int jobID, const std::string& name)
    {
        // The create request comes first and its number is the base for the rest: every later
        // message of the job must be exactly one higher. That also shows that nothing else was
        // sent on the channel in between.
        Message create = session.receive();
        EXPECT_EQ(create.line, "type=10 number=" + std::to_string(create.number) + " flags=3 format=pdf name=" + name);
        session.send({ "create-reply", std::to_string(create.number), "0", std::to_string(jobID) });
        std::vector<std::string> chunks;
        int expectedNumber = create.number + 1;
        for (;;) {
            Message next = session.receive();
            EXPECT_EQ(next.number, expectedNumber++);
            // Finding the text at position 0 tests for a prefix. Type 30 is the close request,
            // which ends the job.
            if (next.line.rfind("type=30", 0) == 0) {
                EXPECT_EQ(next.line, "type=30 number=" + std::to_string(next.number) + " job=" + std::to_string(jobID));
                session.send({ "close-reply", std::to_string(next.number) });
                return chunks;
            }
            // Anything but a write ends the delivery with a failure; waiting on for a close could
            // only run into the timeout.
            if (next.line.rfind("type=20", 0) != 0) {
                ADD_FAILURE() << next.line;
                return chunks;
            }
            // Cuts off the type and number, so callers see the same line whatever number the
            // session had reached.
            chunks.push_back(next.line.substr(next.line.find("job=")));
            // The module holds the next chunk back until this reply, so without it the following
            // receive would time out.
            session.send({ "write-reply", std::to_string(next.number), "0" });
        }
    }

    VTestCupsd& m_cupsd = VTestCupsd::shared();
    VTestLoopThread m_loop;
    VTestPrinterService m_service;
};

TEST_F(KTPPrinterServerTest, AViewerGetsWhatIsPrinted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a queue to the printing system needs root";
    installTestPPD();
    auto agent = newObject<VTestPrinterAgent>(&m_service);
    {
        // The block ends the session before the checks at the bottom, which are about what its end
        // leaves behind.
        Session session(m_loop, VSmartPtr<VObject>(agent.get()));
        // Numbers come from the module's own counter, from 0.
        session.send({ "client-caps", "9" });
        EXPECT_EQ(session.receive().line, "type=1 number=0 values=3,5");
        session.send({ "driver-status-request", "9" });
        EXPECT_EQ(session.receive().line, "type=4 number=1 value=0");
        session.send({ "install-driver", "9" });
        EXPECT_EQ(session.receive().line, "type=6 number=2 value=0");

        // Two device lists make two add requests; the first result detaches
        // both handlers.
        session.sendDevices();
        session.sendDevices();
        ASSERT_TRUE(waitUntil([&] { return agent->results() == 2; }, 30));
        // Both requests were answered, but the handlers went with the first result, so the server
        // was started just once.
        EXPECT_EQ(vpServer()->startCount(), 1);
        EXPECT_EQ(agent->listenerCount(), 0u);
        EXPECT_TRUE(hasQueue());
        EXPECT_EQ(agent->lastResult(), 0);

        // lp runs cups-filters and the backend; the viewer gets the PDF
        // that the backend was handed.
        std::string chunks = writeTestFile("chunks", "");
        // The codec appends each chunk's bytes here, so the file ends up as the document the
        // viewer would put together.
        session.setChunksFile(chunks);
        int job = print("Quarterly report", makePDF("Hello from the Mac"));
        ASSERT_GT(job, 0);
        std::vector<std::string> lines = deliver(session, 77, "Quarterly report");
        // The printing system's filters may rewrite the document, so it is compared with the
        // backend's own copy and not with what makePDF returned.
        std::string handed = readTestFile(m_cupsd.backendCopyFolder() + "/" + std::to_string(job) + ".pdf");
        ASSERT_FALSE(handed.empty());
        EXPECT_EQ(handed.rfind("%PDF", 0), 0u);
        EXPECT_EQ(readTestFile(chunks), handed);
        // The small document fits into one chunk of at most 262,144 bytes.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("job=77 offset=0 length=" + std::to_string(handed.size()) + " sha256=", 0), 0u)
            << lines[0];

        // 600,000 bytes from the driver go as 262,144, 262,144 and 75,712.
        std::string large(600000, '\0');
        // i * 7 alone would repeat every 256 bytes; the shifted term makes neighbouring blocks of
        // 1,024 bytes differ, so data moved within a chunk is noticed.
        for (size_t i = 0; i < large.size(); ++i)
            large[i] = char(i * 7 + (i >> 10));
        // Emptied, because the codec would otherwise append to the first document.
        writeTestFile("chunks", "");
        std::string path = writeTestFile("large.pdf", large);
        // Runs the backend directly with the arguments the printing system gives one: job, user,
        // title, copies, options and file. No filter touches the bytes this way, so they need not
        // be a PDF and must arrive unchanged.
        EXPECT_EQ(runTestCommand({ testPython(), VTestCupsd::supportFolder() + "/KantoroVirtualPrinter", "5", "root",
                      "Large", "1", "", path }),
            0);
        lines = deliver(session, 78, "Large");
        ASSERT_EQ(lines.size(), 3u);
        // The lengths cut each line right after "sha256=", so the hashes are not compared; the
        // content is checked as a whole below.
        EXPECT_EQ(lines[0].substr(0, 37), "job=78 offset=0 length=262144 sha256=");
        EXPECT_EQ(lines[1].substr(0, 42), "job=78 offset=262144 length=262144 sha256=");
        EXPECT_EQ(lines[2].substr(0, 41), "job=78 offset=524288 length=75712 sha256=");
        EXPECT_EQ(readTestFile(chunks), large);
    }
    // The session's end stops the server and removes the queue.
    EXPECT_TRUE(waitUntil([&] { return agent->removals() == 1; }, 30));
    // The count is back at 0, so the one stop matched the one start.
    EXPECT_EQ(vpServer()->startCount(), 0);
    EXPECT_FALSE(hasQueue());
    // Two device lists led to one call only.
    EXPECT_EQ(m_service.addCalls(), 1);
    EXPECT_EQ(m_service.removeCalls(), 1);
    EXPECT_EQ(agent->listenerCount(), 0u);
}

// Each session starts the shared server once, so the count goes from 2 to 1 when the first one
// closes and to 0 with the second. The queue must last as long as the count is above 0.
TEST_F(KTPPrinterServerTest, ClosingOneOfTwoSessionsKeepsTheOthersJobs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a queue to the printing system needs root";
    installTestPPD();
    auto first = newObject<VTestPrinterAgent>(&m_service);
    auto second = newObject<VTestPrinterAgent>(&m_service);
    auto one = std::make_unique<Session>(m_loop, VSmartPtr<VObject>(first.get()));
    Session two(m_loop, VSmartPtr<VObject>(second.get()));
    one->sendDevices();
    // Waiting here settles the order: the first session's request adds the printer, and the second
    // finds it there.
    ASSERT_TRUE(waitUntil([&] { return vpServer()->startCount() == 1; }, 30));
    two.sendDevices();
    ASSERT_TRUE(waitUntil([&] { return vpServer()->startCount() == 2; }, 30));
    // The second session took its own start of the server but needed no further add.
    EXPECT_EQ(m_service.addCalls(), 1);

    // Ends the session that had the printer added, which is the harder case for the one that
    // stays.
    one.reset();
    EXPECT_TRUE(waitUntil([&] { return first->removals() == 1; }, 30));
    EXPECT_EQ(vpServer()->startCount(), 1);
    EXPECT_TRUE(hasQueue());
    std::string chunks = writeTestFile("chunks", "");
    two.setChunksFile(chunks);
    // Printed only after the first session has gone, so the job can reach the viewer only through
    // what the second one still holds.
    int job = print("Kept", makePDF("still here"));
    ASSERT_GT(job, 0);
    deliver(two, 5, "Kept");
    EXPECT_EQ(readTestFile(chunks), readTestFile(m_cupsd.backendCopyFolder() + "/" + std::to_string(job) + ".pdf"));

    two.stop();
    EXPECT_TRUE(waitUntil([&] { return second->removals() == 1; }, 30));
    EXPECT_EQ(vpServer()->startCount(), 0);
    EXPECT_FALSE(hasQueue());
}

// The driver's description is not installed here. The status and install requests are answered
// with negative values, and a device list brings an error message and no attempt to add a printer.
// No queue is made, so the test does not need root.
TEST_F(KTPPrinterServerTest, WithoutTheDriver)
{
    auto agent = newObject<VTestPrinterAgent>(&m_service);
    Session session(m_loop, VSmartPtr<VObject>(agent.get()));
    session.send({ "driver-status-request", "1" });
    EXPECT_EQ(session.receive().line, "type=4 number=0 value=-3");
    session.send({ "install-driver", "2" });
    EXPECT_EQ(session.receive().line, "type=6 number=1 value=-1");
    session.sendDevices();
    EXPECT_EQ(session.receive().line, "type=100 number=2 code=-3 text=No driver installed");
    EXPECT_EQ(m_service.addCalls(), 0);
}

TEST_F(KTPPrinterServerTest, AFailedAddAndNoAgent)
{
    installTestPPD();
    // The scheduler refuses a device URI without a backend.
    VSmartPtr<VMutableDictionary> settings = VMutableDictionary::dictionary();
    settings->setObjectForKey(VString::stringWithCString("NoSuchBackend:/"),
        VString::stringWithCString(KTVirtualPrinterManager::kSettingDeviceURI));
    // The manager is shared by the whole process, so this setting would stay in force for later
    // tests; the default is loaded again below.
    manager()->loadSettings(settings);
    auto agent = newObject<VTestPrinterAgent>(&m_service);
    {
        Session session(m_loop, VSmartPtr<VObject>(agent.get()));
        session.sendDevices();
        EXPECT_EQ(session.receive().line, "type=100 number=0 code=-4 text=Failed to add virtual printer");
        // The agent hears the service's result, -1, while the viewer is sent the module's own
        // code, -4.
        EXPECT_EQ(agent->lastResult(), -1);
        // The server is started only after a successful add, so a failed one leaves nothing to
        // stop.
        EXPECT_EQ(vpServer()->startCount(), 0);
        EXPECT_FALSE(hasQueue());
    }
    settings->setObjectForKey(VString::stringWithCString(KTVirtualPrinterManagerMac::kDefaultDeviceURI),
        VString::stringWithCString(KTVirtualPrinterManager::kSettingDeviceURI));
    manager()->loadSettings(settings);

    // Without an agent there is nobody to ask for the printer, and the viewer gets a different
    // code and text from those of a failed add.
    Session orphan(m_loop, nullptr);
    orphan.sendDevices();
    EXPECT_EQ(orphan.receive().line, "type=100 number=0 code=-1 text=failed to add virtual printer, broken rpc.");
}

TEST_F(KTPPrinterServerTest, ShortRepliesAreRefused)
{
    // Each message is one byte short of a whole reply: 12 bytes of a create reply's 13, and 8 of a
    // write reply's 9. The first bytes, 0x0b and 0x15, are the types 11 and 21.
    const struct {
        const char* message;
        const char* error;
    } cases[] = {
        { "0b0000000000000000000000", "type=100 number=0 code=-1 text=bad create response" },
        { "1500000000000000", "type=100 number=0 code=-1 text=bad write response" },
    };
    auto agent = newObject<VTestPrinterAgent>(&m_service);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.message);
        // Each case needs a session of its own, because the bad message ends the module that
        // received it.
        Session session(m_loop, VSmartPtr<VObject>(agent.get()));
        session.sendBytes(unhex(test.message));
        EXPECT_EQ(session.receive().line, test.error);
        // The module fails, and the session server drops it.
        Bytes error = session.expectRecord(101);
        EXPECT_NE(std::string(error.begin(), error.end()).find("decoding message failed"), std::string::npos);
    }
}

}
