// A viewer's clipboard channel through a whole session, against the X11
// clipboard of a private server with xclip as the local application.
#include "Engine/KTP/Modules/Clipboard/KTAgentUserPBHelper.h"
#include "Engine/KTP/Modules/Clipboard/KTClipboard.h"
#include "Engine/KTP/Modules/Clipboard/KTPClipboardMessages.h"
#include "Engine/KTP/Modules/Clipboard/KTPasteboardHelper.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/text/VString.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/Pasteboard/VHostPasteboard.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestXvfb.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <future>

using namespace ktptest;

namespace {

// A clock for the agent's promise wait that returns at once, without waiting on the condition or
// giving up the lock, so a wait meant to last many seconds runs out immediately. It ignores the
// length of the step and counts the calls. The count is atomic because the wait may run on a
// thread other than the test's.
class InstantClock : public KTPromiseWaitClock {
public:
    void waitStep(std::unique_lock<std::mutex>&, std::condition_variable&, double) override { ++steps; }
    std::atomic<int> steps { 0 };
};

// Puts the contents of a file on the X clipboard under one target. xclip's foreground process ends
// once a background child of it holds the selection, so the return means that the copy is in place
// and can still be pasted later. Returns xclip's exit code, or -1 if it could not be started or
// did not exit normally.
int xclipCopy(const std::string& target, const std::string& file)
{
    std::vector<std::string> arguments = { "xclip", "-selection", "clipboard", "-i", "-t", target, file };
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, so that vector must stay alive and
    // unchanged until the spawn call is over.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The background child inherits these descriptors and lives on with the selection. With
    // /dev/null it cannot keep a pipe of the test run open.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "xclip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Pastes on a thread of its own, because xclip blocks until the clipboard's owner supplies the
// data, and for promised data that needs the test thread to answer as the viewer. The target is
// captured by value since the caller's temporary string is gone before the task ends.
std::future<std::pair<int, std::string>> xclipPaste(const std::string& target)
{
    return std::async(std::launch::async, [target] {
        std::string output;
        int code = runTestCommand({ "xclip", "-selection", "clipboard", "-o", "-t", target }, &output);
        return std::make_pair(code, output);
    });
}

// The viewer's promises reach the X clipboard a moment after they are sent:
// true once xclip lists the target.
bool waitForTarget(const std::string& target)
{
    // Each try starts a new xclip. Asking for TARGETS lists the formats without fetching promised
    // content, so it causes no DataRequest that a test would have to read. The match is by
    // substring.
    return waitUntil([&] {
        std::string output;
        return runTestCommand({ "xclip", "-selection", "clipboard", "-o", "-t", "TARGETS" }, &output) == 0
            && output.find(target) != std::string::npos;
    });
}

// The type names in clipboard order joined by commas, so one comparison checks names, number and
// order; a single type has no comma.
std::string typeList(const KTClipboard* clipboard)
{
    std::string out;
    VSmartPtr<VMutableArray> types = clipboard->types();
    for (int64_t i = 0; i < types->count(); ++i)
        out += (i ? "," : "") + std::string(types->objectAtIndex(i).cast<VString>()->UTF8String());
    return out;
}

// A clipboard with one type. Empty data becomes null, which is how the tests announce a type in
// Promises without its content.
VSmartPtr<KTClipboard> clipboardOf(const std::string& type, const std::string& data)
{
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    clipboard->addType(VString::stringWithUTF8String(type.c_str()),
        data.empty() ? nullptr : VData::dataWithBytes(data.data(), data.size()));
    return clipboard;
}

// Binary test content in which byte i is i * 131 + i / 5, cut to 8 bits: bytes 0, 1, 2 and 5 are
// 0, 131, 6 and 144. The division stretches the period from 256 to 1280 bytes. As 65536 is no
// multiple of 1280, swapped packets of send() would show up in a comparison.
std::string pattern(size_t length)
{
    std::string text(length, 0);
    for (size_t i = 0; i < length; ++i)
        text[i] = char((i * 131 + i / 5) & 0xff);
    return text;
}

// One decoded message from the server. The type stays 0xff when nothing arrived, so a check of the
// type fails as well. Which of the other members are filled depends on the type.
struct Received {
    uint8_t type = 0xff;
    uint32_t transaction = 0;
    uint8_t status = 0;
    VSmartPtr<KTClipboard> clipboard;
    VSmartPtr<VDictionary> caps;
};

// A server and a scripted viewer joined by loopback sockets, with the agent attached to a private
// X display. A test calls startSession() first and then trades messages through send() and
// receive().
class KTPClipboardSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The host root's temporary folder, which pasted files go into.
        mkdir(hostPath("/tmp").c_str(), 0700);
        ASSERT_TRUE(m_xvfb.running());
        // The X11 backend is bound to the private display by name, so the tests leave the
        // clipboard of the developer's desktop alone. It is installed before the agent is made and
        // removed after the agent is gone.
        VHostPasteboardBackend::setForTesting(VHostPasteboardCreateX11Backend(m_xvfb.name()));
        ASSERT_TRUE(VHostPasteboardBackend::current());
        m_agent = newObject<KTAgentUserPBHelperMac>();
        m_params->setClipboardProvider(m_agent);
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp failed, and a test may end before the server
        // exists, so the pointer can be null here.
        if (m_server)
            m_server->stop();
        m_server = nullptr;
        // Runs main thread tasks that are already due while the agent still exists. A task due
        // later ends the loop, and 100 rounds bound it if tasks keep queueing new ones.
        for (int i = 0; i < 100 && VHostMainThread::pendingCount() && VHostMainThread::secondsUntilNextTask() <= 0; ++i)
            VHostMainThread::runPending();
        m_params->setClipboardProvider(nullptr);
        m_agent = nullptr;
        VHostPasteboardBackend::setForTesting(nullptr);
    }

    // Brings a connection up to an open clipboard channel: hello, record 10, the switch to
    // multiplexed mode, record 40 answered by 41, then record 50 answered by 51. The order
    // matters, since each step relies on the state the one before it set up.
    void startSession()
    {
        m_sockets = makeLoopbackTCPPair();
        ASSERT_TRUE(m_sockets);
        m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(m_sockets.connected),
            VSocketOutputStream::create(m_sockets.connected), nullptr, m_params, KTPServer::kModeUserServer);
        m_server->start();
        m_viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
        ASSERT_TRUE(m_viewer->hello(1, 4, 0));
        ASSERT_TRUE(m_viewer->sendRecord(10, {}));
        m_viewer->setMultiplexed(true);
        ASSERT_TRUE(m_viewer->sendRecord(40,
            concat({ Viewer::string("Windows"), Viewer::string("10.0.0"), Viewer::numberList({}), Viewer::string(""),
                Viewer::numberList({ 62 }) })));
        Record record;
        // Other records may come before the awaited one and are passed over; a failed receive ends
        // the loop.
        do
            ASSERT_TRUE(m_viewer->receiveRecord(&record));
        while (record.type != 41);
        std::string open = "CLIPBOARD";
        // The 3 sent here is the channel number that send() and receive() use afterwards.
        ASSERT_TRUE(m_viewer->sendRecord(50, concat({ varint(3), varint(int64_t(open.size())), text(open) })));
        do
            ASSERT_TRUE(m_viewer->receiveRecord(&record));
        while (record.type != 51);
    }

    // Sends one message on channel 3: its encoded length as a varint, then the encoded bytes. The
    // length stands once at the front, so packet borders carry no meaning: 70000 framed bytes go
    // out as packets of 65536 and 4464.
    void send(KTPClipboardMessage* message)
    {
        VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
        ASSERT_EQ(message->encode(encoder.get()), 0);
        Bytes framed = varint(int64_t(encoder->length()));
        framed.insert(framed.end(), encoder->bytes(), encoder->bytes() + encoder->length());
        for (size_t offset = 0; offset < framed.size(); offset += 65536) {
            size_t end = std::min(framed.size(), offset + 65536);
            ASSERT_TRUE(m_viewer->sendPacket(0, 3, Bytes(framed.begin() + long(offset), framed.begin() + long(end))));
        }
    }

    // Without automatic synchronisation the key is left out instead of being sent as false.
    void sendCaps(bool autoSync)
    {
        VSmartPtr<VMutableDictionary> caps = VMutableDictionary::dictionary();
        if (autoSync)
            caps->setBoolForKey(true, VSTR("autoSyncAvailable"));
        VSmartPtr<KTPClipboardMessageClientCaps> message = newObject<KTPClipboardMessageClientCaps>(caps.cast<VDictionary>());
        send(message.get());
    }

    // Reads one length-prefixed message and decodes it by its type byte. The time limit holds for
    // each read, not for the whole message. A timeout records a test failure and returns the
    // defaults of Received.
    Received receive(double seconds = 20)
    {
        Received received;
        uint64_t raw = 0;
        // The length of the prefix is unknown beforehand, so it is read byte by byte, seven bits
        // each with the lowest first, until a byte has its top bit clear. Ten bytes are the most
        // that 64 bits need.
        for (int shift = 0; shift < 64; shift += 7) {
            Bytes byte;
            if (!m_viewer->receiveChannelBytes(3, 1, &byte, seconds)) {
                ADD_FAILURE() << "no message";
                return received;
            }
            raw |= uint64_t(byte[0] & 0x7f) << shift;
            if (!(byte[0] & 0x80))
                break;
        }
        // Undoes ZigZag. Bytes AC 02 give raw 44 + 2 * 128 = 300, which is a length of 150.
        int64_t length = int64_t(raw >> 1) ^ -int64_t(raw & 1);
        Bytes body;
        if (!m_viewer->receiveChannelBytes(3, size_t(length), &body, seconds)) {
            ADD_FAILURE() << "message cut short";
            return received;
        }
        VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
        EXPECT_EQ(decoder->setData(body.data(), body.size()), 0);
        EXPECT_EQ(decoder->readUInt8(&received.type, 0, 0), 0);
        if (received.type == kKTPClipboardMessageServerCaps) {
            VSmartPtr<KTPClipboardMessageServerCaps> caps = newObject<KTPClipboardMessageServerCaps>();
            EXPECT_EQ(caps->decode(decoder.get()), 0);
            received.caps = caps->caps();
        } else if (received.type == kKTPClipboardMessageStatus) {
            VSmartPtr<KTPClipboardMessageStatus> status = newObject<KTPClipboardMessageStatus>();
            EXPECT_EQ(status->decode(decoder.get()), 0);
            received.transaction = status->transaction();
            received.status = status->status();
        } else {
            // Promises, DataRequest and Data come through here alike: each is read as a
            // transaction number and a clipboard.
            VSmartPtr<KTPClipboardMessageData> data = newObject<KTPClipboardMessageData>();
            EXPECT_EQ(data->decode(decoder.get()), 0);
            received.transaction = data->transaction();
            received.clipboard = data->clipboard();
        }
        return received;
    }

    // The next message, while the helper's polling timer runs on the main
    // thread (it finds a copy made by another client).
    Received receiveWhilePolling()
    {
        // The blocking read moves to another thread because this one has to pump the main thread
        // tasks. Nothing else may read from the viewer until the future is ready.
        std::future<Received> next = std::async(std::launch::async, [&] { return receive(30); });
        EXPECT_TRUE(pumpMainThreadUntil(
            [&] { return next.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30));
        // Even when the pumping gave up, this waits for the reader, which its own time limits end.
        return next.get();
    }

    // Members are destroyed in reverse order. The display and the loop thread come first so that
    // they outlive the agent and the server, and the sockets outlive the viewer that uses their
    // descriptor.
    VTestXvfb m_xvfb;
    VTestLoopThread m_loop;
    VSmartPtr<KTPServerParams> m_params = newObject<KTPServerParams>();
    VSmartPtr<KTAgentUserPBHelperMac> m_agent;
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
    std::unique_ptr<Viewer> m_viewer;
};

}

// One session whose steps build on each other. The server numbers its own Promises from 1, while
// the viewer picks 7 and 8 for its own, so the transaction tells whose exchange a message belongs
// to.
TEST_F(KTPClipboardSessionTest, AutomaticSynchronisationWithXclip)
{
    startSession();
    sendCaps(true);
    Received caps = receive();
    ASSERT_EQ(caps.type, kKTPClipboardMessageServerCaps);
    ASSERT_TRUE(caps.caps);
    EXPECT_EQ(caps.caps->count(), 4);
    EXPECT_EQ(caps.caps->objectForKeyAsNumber(VSTR("autoSyncAvailable"))->longLongValue(), 1);
    EXPECT_EQ(caps.caps->objectForKeyAsNumber(VSTR("files"))->longLongValue(), 0);

    // xclip's copy: Promises 1, whose DataRequest brings the text; the
    // polling timer on the main thread finds it.
    std::string file = writeTestFile("copy.txt", "text from xclip");
    ASSERT_EQ(xclipCopy("UTF8_STRING", file), 0);
    Received promises = receiveWhilePolling();
    ASSERT_EQ(promises.type, kKTPClipboardMessagePromises);
    EXPECT_EQ(promises.transaction, 1u);
    EXPECT_EQ(typeList(promises.clipboard.get()), "public.utf8-plain-text");
    // The request returns the promised clipboard with its transaction number, which asks for all
    // the types it lists.
    VSmartPtr<KTPClipboardMessageDataRequest> request = newObject<KTPClipboardMessageDataRequest>(1, promises.clipboard);
    send(request.get());
    Received data = receive();
    ASSERT_EQ(data.type, kKTPClipboardMessageData);
    ASSERT_TRUE(data.clipboard->string());
    EXPECT_STREQ(data.clipboard->string()->UTF8String(), "text from xclip");

    // The viewer's Promises; xclip pastes the PNG, which the viewer's Data
    // brings byte for byte, and Status 0 ends the exchange.
    VSmartPtr<KTPClipboardMessagePromises> theirs = newObject<KTPClipboardMessagePromises>(7, clipboardOf("public.png", ""));
    send(theirs.get());
    // 3 << 20 is 3145728 bytes, 48 times the packet size of send().
    std::string image = pattern(3 << 20);
    ASSERT_TRUE(waitForTarget("image/png"));
    // The paste starts once the target is listed, because before that xclip would meet the earlier
    // text copy. It then hangs in the background until the Data message below is sent.
    auto pasted = xclipPaste("image/png");
    Received asked = receive(30);
    ASSERT_EQ(asked.type, kKTPClipboardMessageDataRequest);
    EXPECT_EQ(asked.transaction, 7u);
    EXPECT_EQ(typeList(asked.clipboard.get()), "public.png");
    VSmartPtr<KTPClipboardMessageData> answer = newObject<KTPClipboardMessageData>(7, clipboardOf("public.png", image));
    send(answer.get());
    auto result = pasted.get();
    EXPECT_EQ(result.first, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of binary
    // data.
    EXPECT_TRUE(result.second == image) << result.second.size();
    Received done = receive();
    ASSERT_EQ(done.type, kKTPClipboardMessageStatus);
    EXPECT_EQ(done.transaction, 7u);
    EXPECT_EQ(done.status, 0);
    // The agent's own promising was skipped: nothing was announced.
    m_agent->pasteboardHelper()->checkPasteboard();

    // An unanswered paste ends empty when the clock's 31 s are over.
    InstantClock clock;
    m_agent->setWaitClock(&clock);
    VHostPasteboard* probe = nullptr;
    // A second handle on the same clipboard, opened before the next promises so that it can report
    // them as a change.
    ASSERT_EQ(VHostPasteboardCreate(kVHostPasteboardClipboard, &probe), 0);
    VSmartPtr<KTPClipboardMessagePromises> unanswered = newObject<KTPClipboardMessagePromises>(8, clipboardOf("public.html", ""));
    send(unanswered.get());
    ASSERT_TRUE(waitForTarget("text/html"));
    auto empty = xclipPaste("text/html");
    Received unansweredRequest = receive(30);
    EXPECT_EQ(unansweredRequest.type, kKTPClipboardMessageDataRequest);
    auto emptyResult = empty.get();
    EXPECT_NE(emptyResult.first, 0);
    EXPECT_EQ(emptyResult.second, "");
    // 31 seconds in steps of half a second make 62 calls.
    EXPECT_EQ(clock.steps.load(), 62);
    // The clock lives on this test's stack, so the agent has to let go of it before the test
    // returns.
    m_agent->setWaitClock(nullptr);
    // The timer's next step meets the agent's own promising and skips it.
    EXPECT_TRUE(waitUntil([&] { return (VHostPasteboardSynchronize(probe) & kVHostPasteboardModified) != 0; }));
    // The handle came from a create call, so the test owns it and gives it back.
    probe->release();
    m_agent->pasteboardHelper()->checkPasteboard();

    // A local copy ends the promises: Status 2, then Promises of the copy.
    std::string other = writeTestFile("other.txt", "copied over the promises");
    ASSERT_EQ(xclipCopy("UTF8_STRING", other), 0);
    // NOTE: the copy's loss of ownership and its change are two events of the
    // display, handled one after the other: a single check between them sees
    // no change, so the timer keeps looking as it does in the product.
    Received cancelled = receiveWhilePolling();
    ASSERT_EQ(cancelled.type, kKTPClipboardMessageStatus);
    EXPECT_EQ(cancelled.transaction, 8u);
    EXPECT_EQ(cancelled.status, 2);
    Received announced = receive();
    ASSERT_EQ(announced.type, kKTPClipboardMessagePromises);
    // Number 2 shows that the checks that met the agent's own promises used up no transaction
    // number.
    EXPECT_EQ(announced.transaction, 2u);
    auto still = xclipPaste("UTF8_STRING").get();
    EXPECT_EQ(still.second, "copied over the promises");
}

// Without autoSyncAvailable the viewer's promises are turned down with Status 2, but Data sent
// without a request is still put on the clipboard.
TEST_F(KTPClipboardSessionTest, ManualPushesReachXclip)
{
    startSession();
    sendCaps(false);
    ASSERT_EQ(receive().type, kKTPClipboardMessageServerCaps);
    VSmartPtr<KTPClipboardMessagePromises> theirs = newObject<KTPClipboardMessagePromises>(4, clipboardOf("public.png", ""));
    send(theirs.get());
    Received refused = receive();
    ASSERT_EQ(refused.type, kKTPClipboardMessageStatus);
    EXPECT_EQ(refused.status, 2);

    VSmartPtr<KTClipboard> text = newObject<KTClipboard>();
    ASSERT_EQ(text->setString(VSTR("pushed text")), 0);
    VSmartPtr<KTPClipboardMessageData> push = newObject<KTPClipboardMessageData>(5, text);
    send(push.get());
    Received done = receive();
    EXPECT_EQ(done.status, 0);
    // Status 0 is sent after the text is on the clipboard, so the paste needs no waitForTarget()
    // before it.
    EXPECT_EQ(xclipPaste("UTF8_STRING").get().second, "pushed text");

    // Pushed files arrive as files whose URLs xclip reads.
    VSmartPtr<VMutableArray> files = VMutableArray::array();
    // Both files carry the same name on purpose: neither may overwrite the other or be renamed, so
    // they have to land in different folders.
    for (const char* contents : { "first file", "second file" }) {
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        entry->setObjectForKey(VSTR("same name.txt"), VSTR("name"));
        entry->setObjectForKey(VData::dataWithBytes(contents, strlen(contents)), VSTR("contents"));
        files->addObject(entry);
    }
    VSmartPtr<KTClipboard> withFiles = newObject<KTClipboard>();
    withFiles->addType(VSTR("com.velmor.files"), VPropertyListWriter::dataWithPropertyList(files.get()));
    VSmartPtr<KTPClipboardMessageData> filePush = newObject<KTPClipboardMessageData>(6, withFiles);
    send(filePush.get());
    EXPECT_EQ(receive().status, 0);
    std::string list = xclipPaste("text/uri-list").get().second;
    std::vector<std::string> contents;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find("\r\n", start);
        std::string uri = list.substr(start, end - start);
        start = end == std::string::npos ? list.size() : end + 2;
        ASSERT_EQ(uri.rfind("file://", 0), 0u) << uri;
        std::string path = VString::stringWithUTF8String(uri.substr(7).c_str())->stringByRemovingPercentEscapes()->UTF8String();
        EXPECT_EQ(path.substr(path.rfind('/') + 1), "same name.txt");
        contents.push_back(readTestFile(path));
    }
    EXPECT_EQ(contents, std::vector<std::string>({ "first file", "second file" }));
}
