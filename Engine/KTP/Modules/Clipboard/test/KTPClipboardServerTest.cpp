/*
 * Drives clipboard server modules from the viewer's end, with a fake pasteboard in place of the
 * host's. A ViewerSide frames a message with its length and passes it to the module's onData; the
 * module works through the shared agent on the fake, and its answers collect in a capture stream
 * that next() unpacks in order. After a fake copy the tests call poll(), so that the agent notices
 * the change. The fixture's agent, pasteboard and clock are shared by all viewers of a test, which
 * is how one viewer's promises can supersede another's. Pastes run alongside the test, which has
 * to answer them before it collects their result.
 */
#include "Engine/KTP/Modules/Clipboard/KTPClipboardServer.h"

#include "Engine/KTP/Modules/Clipboard/KTAgentUserPBHelper.h"
#include "Engine/KTP/Modules/Clipboard/KTClipboard.h"
#include "Engine/KTP/Modules/Clipboard/KTPClipboardMessages.h"
#include "Engine/KTP/Modules/Clipboard/KTPasteboardHelper.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/test/KTPTestSupport.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/net/test/VTestLogLines.h"
#include "foundation/text/VString.h"
#include "host/Pasteboard/fake/VHostPasteboardFake.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace ktptest;

namespace {

// The text ends at its first zero byte here; bytesOf and textOf go by length and keep zero bytes.
VSmartPtr<VString> str(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string textOf(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

// Makes setChannelStream public, so that ViewerSide can put its capture stream where the module
// sends its messages.
class TestClipboardServer : public KTPClipboardServer {
    V_OBJECT(TestClipboardServer, KTPClipboardServer)
public:
    using KTPServerModule::setChannelStream;
};

// A clock whose steps take no time; it counts them.
class InstantClock : public KTPromiseWaitClock {
public:
    // Returns at once without touching the lock or the condition, so the caller keeps its lock and
    // sees a wait that ran its full time. A wait of many seconds thus ends before a test could
    // answer it.
    void waitStep(std::unique_lock<std::mutex>&, std::condition_variable&, double seconds) override
    {
        steps++;
        // A load and a separate store, which adds up correctly while one thread waits at a time.
        waited = waited + seconds;
    }
    std::atomic<int> steps { 0 };
    std::atomic<double> waited { 0 };
};

// One flat form for the messages a module sends. Fields that a message type does not carry keep
// their defaults, and the type stays 0xff when nothing was read, so that a failed next() does not
// look like an expected answer.
struct Message {
    uint8_t type = 0xff;
    uint32_t transaction = 0;
    uint8_t status = 0;
    VSmartPtr<KTClipboard> clipboard;
    VSmartPtr<VDictionary> caps;
};

// Reads a zigzag varint, seven bits a byte with the lowest first. For d8 04 the raw value is 0x58
// + (4 << 7) = 600, which gives 300. Returns false and leaves the value alone when the bytes run
// out or ten bytes have no end; the position has moved even then.
bool readVarint(const Bytes& bytes, size_t* position, int64_t* value)
{
    uint64_t raw = 0;
    for (int shift = 0; shift < 64 && *position < bytes.size(); shift += 7) {
        uint8_t byte = bytes[(*position)++];
        raw |= uint64_t(byte & 0x7f) << shift;
        // A clear top bit marks the last byte. The lowest bit of the raw value is the sign: raw 2
        // gives 1, and raw 1 gives 0 ^ -1 = -1.
        if (!(byte & 0x80)) {
            *value = int64_t(raw >> 1) ^ -int64_t(raw & 1);
            return true;
        }
    }
    return false;
}

// Reads the type first, as it chooses the class, and then decodes from the same decoder without a
// rewind. Failures are recorded but do not stop it, so the result may be partly filled.
Message decodeMessage(const uint8_t* bytes, uint64_t length)
{
    Message message;
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    EXPECT_EQ(decoder->setData(bytes, length), 0);
    EXPECT_EQ(decoder->readUInt8(&message.type, 0, 0), 0);
    // Caps of either direction are read by the server's class.
    if (message.type == kKTPClipboardMessageServerCaps || message.type == kKTPClipboardMessageClientCaps) {
        VSmartPtr<KTPClipboardMessageServerCaps> caps = newObject<KTPClipboardMessageServerCaps>();
        EXPECT_EQ(caps->decode(decoder.get()), 0);
        message.caps = caps->caps();
    } else if (message.type == kKTPClipboardMessageStatus) {
        VSmartPtr<KTPClipboardMessageStatus> status = newObject<KTPClipboardMessageStatus>();
        EXPECT_EQ(status->decode(decoder.get()), 0);
        message.transaction = status->transaction();
        message.status = status->status();
    } else {
        // Promises, DataRequest and Data all come here, since each carries a transaction and a
        // clipboard; message.type is what tells them apart.
        VSmartPtr<KTPClipboardMessageData> data = newObject<KTPClipboardMessageData>();
        EXPECT_EQ(data->decode(decoder.get()), 0);
        message.transaction = data->transaction();
        message.clipboard = data->clipboard();
    }
    return message;
}

// Joins the type names with commas in the clipboard's order, so a comparison with a single name
// also shows that there is no other type.
std::string typeList(const KTClipboard* clipboard)
{
    std::string out;
    VSmartPtr<VMutableArray> types = clipboard->types();
    for (int64_t i = 0; i < types->count(); ++i)
        out += (i ? "," : "") + std::string(types->objectAtIndex(i).cast<VString>()->UTF8String());
    return out;
}

// An empty string adds the type without data, as promises and requests need it. A type with data
// of zero bytes can't be made this way.
VSmartPtr<KTClipboard> clipboardOf(std::vector<std::pair<std::string, std::string>> types)
{
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    for (auto& [type, data] : types)
        clipboard->addType(str(type), data.empty() ? nullptr : VData::dataWithBytes(data.data(), data.size()));
    return clipboard;
}

// One channel of a viewer: messages go in through onData and come back from
// the module's channel stream.
class ViewerSide {
public:
    // Opens channel 7 in the order accept, start, stream. The number given to accept, to the
    // channel parameters and later to onData is the same. The provider is the agent, which several
    // viewers may share.
    ViewerSide(VTestLoopThread& loop, const VSmartPtr<VObject>& provider, bool observe = false)
    {
        module = newObject<TestClipboardServer>();
        const char open[] = "CLIPBOARD";
        // The 9 leaves out the array's terminating zero.
        EXPECT_TRUE(module->accept(7, reinterpret_cast<const uint8_t*>(open), 9));
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        params->setClipboardProvider(provider);
        params->setObserveMode(observe);
        module->start(newObject<KTPChannelParams>(params, 7, nullptr, nullptr, loop.loop()));
        // The member's initializer has already run when this body starts, so the stream exists
        // although it is declared further down.
        module->setChannelStream(stream);
    }
    // Stops the module before its reference goes. Viewers are locals of a test, so this happens
    // ahead of TearDown, which waits for the modules to be gone.
    ~ViewerSide()
    {
        if (module)
            module->stop();
    }

    // Puts the length as a varint before the encoded message and delivers both in one onData call.
    // A failed encode leaves this method only; the test goes on and fails later for want of an
    // answer.
    void send(KTPClipboardMessage* message)
    {
        VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
        ASSERT_EQ(message->encode(encoder.get()), 0);
        Bytes framed = varint(int64_t(encoder->length()));
        framed.insert(framed.end(), encoder->bytes(), encoder->bytes() + encoder->length());
        module->onData(7, framed.data(), framed.size());
    }
    // Exchanges caps and consumes the answer, so the next call of next() gives whatever follows
    // it. The "files" key is left out rather than set to false when files are not wanted.
    void caps(bool autoSync, bool files = false)
    {
        VSmartPtr<VMutableDictionary> caps = VMutableDictionary::dictionary();
        caps->setBoolForKey(autoSync, VSTR("autoSyncAvailable"));
        if (files)
            caps->setBoolForKey(true, VSTR("files"));
        VSmartPtr<KTPClipboardMessageClientCaps> message = newObject<KTPClipboardMessageClientCaps>(caps.cast<VDictionary>());
        send(message.get());
        Message answer = next();
        EXPECT_EQ(answer.type, kKTPClipboardMessageServerCaps);
    }

    // The next message the module sent, within the time.
    Message next(double seconds = 10)
    {
        // Stays at its defaults when the time runs out; that is recorded as a failure, but the
        // caller still gets the message back.
        Message message;
        bool got = waitUntil([&] {
            Bytes all = stream->all();
            // Works on a copy, as readVarint moves the position even when the length is cut short.
            // m_consumed moves on only once a whole message is there, so a partial one is tried
            // again from its start.
            size_t position = m_consumed;
            int64_t length = 0;
            if (!readVarint(all, &position, &length) || all.size() < position + size_t(length))
                return false;
            message = decodeMessage(all.data() + position, uint64_t(length));
            m_consumed = position + size_t(length);
            return true;
        }, seconds);
        EXPECT_TRUE(got) << "no message";
        return message;
    }
    // True when not one byte past the consumed ones arrives in the time given. A passing call
    // therefore takes the full time, and it says nothing about what comes later. Messages not yet
    // taken by next() also make it false.
    bool quiet(double seconds = 0.3)
    {
        return !waitUntil([&] { return stream->all().size() > m_consumed; }, seconds);
    }

    VSmartPtr<CaptureStream> stream = newObject<CaptureStream>();
    VSmartPtr<TestClipboardServer> module;

private:
    // Offset of the first byte not yet handed out, counted from the start of the whole capture.
    size_t m_consumed = 0;
};

class KTPClipboardServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The host root's temporary folder, which pasted files go into.
        mkdir(hostPath("/tmp").c_str(), 0700);
        // The fake is in place before the agent is made, and TearDown drops the agent before it
        // uninstalls the fake.
        fake = VHostPasteboardFake::install();
        agent = newObject<KTAgentUserPBHelperMac>();
        // The agent gets a plain pointer to the clock, so the clock has to outlive it. The members
        // below are in the order that ensures this, as they are destroyed from the last to the
        // first.
        agent->setWaitClock(&clock);
    }
    void TearDown() override
    {
        agent = nullptr;
        fake.reset();
        VHostPasteboardFake::uninstall();
        // A module's count falls as its destructor starts, on its own
        // thread, and the helper goes at the end of that destructor.
        EXPECT_TRUE(waitUntil([] { return VObject::liveObjectCount("KTPClipboardServer") == 0; }));
        EXPECT_TRUE(waitUntil([] { return VObject::liveObjectCount("KTAgentUserPBHelperMac") == 0; }))
            << VObject::liveObjectCount("KTAgentUserPBHelperMac");
    }
    // The helper's polling step, as its timer runs it.
    void poll() { agent->pasteboardHelper()->checkPasteboard(); }

    // Declared first and so destroyed last, after the agent.
    VTestLoopThread loop;
    std::shared_ptr<VHostPasteboardFake> fake;
    InstantClock clock;
    VSmartPtr<KTAgentUserPBHelperMac> agent;
};

}

TEST_F(KTPClipboardServerTest, AcceptsTheChannelByItsFirstNineBytes)
{
    struct Case {
        std::string parameters;
        bool accepted;
    };
    // The name must match in case and in full; what comes after it is ignored.
    const Case cases[] = { { "CLIPBOARD", true }, { "CLIPBOARD extra", true }, { "CLIPBOAR", false },
        { "clipboard", false }, { "", false } };
    for (const Case& item : cases) {
        VSmartPtr<KTPClipboardServer> module = newObject<KTPClipboardServer>();
        EXPECT_EQ(module->accept(3, reinterpret_cast<const uint8_t*>(item.parameters.data()), item.parameters.size()),
            item.accepted)
            << item.parameters;
        EXPECT_TRUE(module->requiresAuth());
        EXPECT_TRUE(vCast<MKTClipboardPromiseKeeperDataSource>(module.get()));
    }
}

// Sends the client caps by hand, because caps() would consume the answer that is examined here.
TEST_F(KTPClipboardServerTest, ServerCapsCarryFourKeysAndFilesIsFalse)
{
    ViewerSide viewer(loop, agent);
    VSmartPtr<KTPClipboardMessageClientCaps> caps = newObject<KTPClipboardMessageClientCaps>();
    viewer.send(caps.get());
    Message answer = viewer.next();
    ASSERT_EQ(answer.type, kKTPClipboardMessageServerCaps);
    ASSERT_TRUE(answer.caps);
    // The count rules out further keys, and the check below wants "files" present with the value
    // 0, not merely absent.
    EXPECT_EQ(answer.caps->count(), 4);
    for (const char* key : { "autoSyncAvailable", "getSetAvailable", "supportsPromises" })
        EXPECT_EQ(answer.caps->objectForKeyAsNumber(str(key).get())->longLongValue(), 1) << key;
    EXPECT_EQ(answer.caps->objectForKeyAsNumber(VSTR("files"))->longLongValue(), 0);
}

TEST_F(KTPClipboardServerTest, AutomaticSyncPromisesBothWaysAndTheSecondTypeOfASetGetsItsData)
{
    ViewerSide viewer(loop, agent);
    viewer.caps(true);

    // A local copy goes out as Promises 1 without data; a DataRequest brings it.
    fake->copy({ { { "public.utf8-plain-text", false, bytesOf("local text") }, { "public.png", false, bytesOf("PNG") } } });
    // The fake copy alone is not announced to the viewer; this step compares and sends.
    poll();
    Message promises = viewer.next();
    ASSERT_EQ(promises.type, kKTPClipboardMessagePromises);
    // The module numbers its own promises from 1, while the viewer chose 40 for its own further
    // down. An answer carries the number of the message that it belongs to.
    EXPECT_EQ(promises.transaction, 1u);
    // Searched for rather than compared, so other types may be in the list as well.
    EXPECT_EQ(typeList(promises.clipboard.get()).find("public.utf8-plain-text") != std::string::npos, true);
    EXPECT_EQ(promises.clipboard->totalDataLength(), 0u);
    VSmartPtr<KTPClipboardMessageDataRequest> request
        = newObject<KTPClipboardMessageDataRequest>(1, clipboardOf({ { "public.png", "" } }));
    viewer.send(request.get());
    Message data = viewer.next();
    ASSERT_EQ(data.type, kKTPClipboardMessageData);
    EXPECT_EQ(data.transaction, 1u);
    // Only the requested type comes back, although the pasteboard holds two.
    EXPECT_EQ(typeList(data.clipboard.get()), "public.png");
    VSmartPtr<VData> png = data.clipboard->png();
    ASSERT_TRUE(png);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png->bytes()), png->length()), "PNG");

    // The viewer promises two types; a paste of each asks for its data, and
    // the agent waits for it on the real clock.
    agent->setWaitClock(nullptr);
    VSmartPtr<KTPClipboardMessagePromises> theirs = newObject<KTPClipboardMessagePromises>(
        40, clipboardOf({ { "public.utf8-plain-text", "" }, { "public.html", "" } }));
    viewer.send(theirs.get());
    // Accepted promises get no answer yet; the Status follows when the last type has been
    // delivered.
    EXPECT_TRUE(viewer.quiet());
    // The agent's own clearing is skipped, not announced.
    poll();
    EXPECT_TRUE(viewer.quiet());
    for (const char* type : { "public.utf8-plain-text", "public.html" }) {
        SCOPED_TRACE(type);
        // The paste runs alongside and waits for the data, so the request has to be read and
        // answered before get(). Calling get() first would hold up the test until the paste gave
        // up.
        auto pasted = fake->paste(1, type);
        Message asked = viewer.next();
        ASSERT_EQ(asked.type, kKTPClipboardMessageDataRequest);
        EXPECT_EQ(asked.transaction, 40u);
        // A paste asks for its own type alone, not for all that were promised.
        EXPECT_EQ(typeList(asked.clipboard.get()), type);
        VSmartPtr<KTPClipboardMessageData> answer
            = newObject<KTPClipboardMessageData>(40, clipboardOf({ { type, std::string("data of ") + type } }));
        viewer.send(answer.get());
        auto result = pasted.get();
        EXPECT_EQ(result.first, 0);
        EXPECT_EQ(textOf(result.second), std::string("data of ") + type);
    }
    // The last type ends the exchange with Status 0.
    Message status = viewer.next();
    ASSERT_EQ(status.type, kKTPClipboardMessageStatus);
    EXPECT_EQ(status.transaction, 40u);
    EXPECT_EQ(status.status, 0);
}

// The viewer gets the request and stays silent. With the instant clock the whole wait passes
// without delay.
TEST_F(KTPClipboardServerTest, AnUnansweredPasteEndsEmptyAfterThirtyOneSecondsOfTheClock)
{
    ViewerSide viewer(loop, agent);
    viewer.caps(true);
    VSmartPtr<KTPClipboardMessagePromises> theirs
        = newObject<KTPClipboardMessagePromises>(5, clipboardOf({ { "public.rtf", "" } }));
    viewer.send(theirs.get());
    auto pasted = fake->paste(1, "public.rtf");
    Message asked = viewer.next();
    ASSERT_EQ(asked.type, kKTPClipboardMessageDataRequest);
    // Once get() returns the wait is over, so the counts below are final.
    auto result = pasted.get();
    EXPECT_NE(result.first, 0);
    EXPECT_TRUE(result.second.empty());
    // The 62 steps come to 31 seconds in all, which is half a second a step.
    EXPECT_EQ(clock.steps.load(), 62);
    EXPECT_DOUBLE_EQ(clock.waited.load(), 31.0);
    EXPECT_GE(logLinesHolding("timed out."), 1);
}

// Two viewers on one agent compete for the pasteboard: the later promises replace the earlier
// ones, and a local copy replaces both.
TEST_F(KTPClipboardServerTest, ALocalCopyCancelsThePromisesAndASupersededSourceFillsNothing)
{
    ViewerSide first(loop, agent);
    first.caps(true);
    ViewerSide second(loop, agent);
    second.caps(true);
    VSmartPtr<KTPClipboardMessagePromises> promises
        = newObject<KTPClipboardMessagePromises>(9, clipboardOf({ { "public.utf8-plain-text", "" } }));
    // Sent before the second viewer's promises, as the order of arrival decides which source
    // stands.
    first.send(promises.get());
    // The second viewer's promises supersede the first's, which hears Status 2.
    VSmartPtr<KTPClipboardMessagePromises> newer
        = newObject<KTPClipboardMessagePromises>(3, clipboardOf({ { "public.utf8-plain-text", "" } }));
    second.send(newer.get());
    Message given = first.next();
    ASSERT_EQ(given.type, kKTPClipboardMessageStatus);
    EXPECT_EQ(given.transaction, 9u);
    EXPECT_EQ(given.status, 2);
    // A late Data of the first puts nothing, nor does the agent take it.
    VSmartPtr<KTPClipboardMessageData> late
        = newObject<KTPClipboardMessageData>(9, clipboardOf({ { "public.utf8-plain-text", "from the first" } }));
    first.send(late.get());
    // Asks the agent directly, with the first module as the source. It is refused because that
    // module's promises no longer stand.
    EXPECT_EQ(agent->keepPromise(first.module.get(), clipboardOf({ { "public.utf8-plain-text", "x" } })), -1);
    auto contents = fake->contents();
    ASSERT_EQ(contents.size(), 1u);
    // Still a promise, so the late text was not put in its place.
    EXPECT_TRUE(contents[0][0].promised);
    poll();

    // A local copy ends the second's promises and goes out as Promises.
    fake->copy({ { { "public.utf8-plain-text", false, bytesOf("copied here") } } });
    // The second viewer hears of this step twice, first the end of its own promises and then the
    // new copy; the reads below depend on that order.
    poll();
    Message cancelled = second.next();
    ASSERT_EQ(cancelled.type, kKTPClipboardMessageStatus);
    EXPECT_EQ(cancelled.transaction, 3u);
    EXPECT_EQ(cancelled.status, 2);
    Message announced = second.next();
    ASSERT_EQ(announced.type, kKTPClipboardMessagePromises);
    // This is the first announcement of the second viewer's module. The 3 above was the viewer's
    // own number.
    EXPECT_EQ(announced.transaction, 1u);
    // The copy stays on the pasteboard.
    contents = fake->contents();
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(textOf(contents[0][0].data), "copied here");
}

// Each block has its own viewers, which are gone before the next block starts. The pasteboard is
// not reset between them, so what the first block leaves there is checked in the second.
TEST_F(KTPClipboardServerTest, ManualModeObserveModeAndFiles)
{
    {
        ViewerSide viewer(loop, agent);
        viewer.caps(false);
        VSmartPtr<KTPClipboardMessagePromises> promises
            = newObject<KTPClipboardMessagePromises>(2, clipboardOf({ { "public.png", "" } }));
        // Without automatic sync the promises are refused at once with Status 2.
        viewer.send(promises.get());
        Message refused = viewer.next();
        EXPECT_EQ(refused.type, kKTPClipboardMessageStatus);
        EXPECT_EQ(refused.status, 2);
        // A pushed clipboard is put; its bytes never reach the log.
        VSmartPtr<KTPClipboardMessageData> push
            = newObject<KTPClipboardMessageData>(6, clipboardOf({ { "public.utf8-plain-text", "s3cr3t-pushed-text" } }));
        // Data that no request asked for counts as a push, which manual mode takes.
        viewer.send(push.get());
        Message done = viewer.next();
        EXPECT_EQ(done.type, kKTPClipboardMessageStatus);
        EXPECT_EQ(done.transaction, 6u);
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(logLinesHolding("s3cr3t-pushed-text"), 0);
        auto contents = fake->contents();
        ASSERT_EQ(contents.size(), 1u);
        EXPECT_EQ(textOf(contents[0][0].data), "s3cr3t-pushed-text");
        // Local changes send nothing in manual mode.
        fake->copy({ { { "public.rtf", false, bytesOf("{\\rtf1 x}") } } });
        poll();
        EXPECT_TRUE(viewer.quiet());
        // A fetch of types none of which can be read gives Status 6; of none,
        // the whole pasteboard.
        VSmartPtr<KTPClipboardMessageDataRequest> missing
            = newObject<KTPClipboardMessageDataRequest>(8, clipboardOf({ { "public.png", "" } }));
        // The pasteboard holds only the rich text copied above, so there is no PNG to read.
        viewer.send(missing.get());
        Message none = viewer.next();
        EXPECT_EQ(none.type, kKTPClipboardMessageStatus);
        EXPECT_EQ(none.status, 6);
        // An empty clipboard names no types, which asks for everything.
        VSmartPtr<KTPClipboardMessageDataRequest> whole = newObject<KTPClipboardMessageDataRequest>(10, newObject<KTClipboard>());
        viewer.send(whole.get());
        Message all = viewer.next();
        EXPECT_EQ(all.type, kKTPClipboardMessageData);
        EXPECT_EQ(typeList(all.clipboard.get()), "public.rtf");
    }
    {
        // A view-only viewer: promises get Status 2, pushes Status 1.
        ViewerSide viewer(loop, agent, true);
        // The viewer offers automatic sync here, so the refusals below come from observe mode and
        // not from the caps.
        viewer.caps(true);
        VSmartPtr<KTPClipboardMessagePromises> promises
            = newObject<KTPClipboardMessagePromises>(2, clipboardOf({ { "public.png", "" } }));
        viewer.send(promises.get());
        Message refused = viewer.next();
        EXPECT_EQ(refused.status, 2);
        VSmartPtr<KTPClipboardMessageData> push
            = newObject<KTPClipboardMessageData>(4, clipboardOf({ { "public.utf8-plain-text", "no" } }));
        viewer.send(push.get());
        Message pushRefused = viewer.next();
        EXPECT_EQ(pushRefused.transaction, 4u);
        EXPECT_EQ(pushRefused.status, 1);
        // The rich text of the first block is still there: neither the promises nor the push has
        // changed the pasteboard.
        EXPECT_EQ(fake->contents().size(), 1u);
        EXPECT_EQ(fake->contents()[0][0].name, "public.rtf");
    }
    {
        // Without "files" the file type is not announced.
        std::string path = writeTestFile("announced", "file contents");
        ViewerSide viewer(loop, agent);
        viewer.caps(true);
        fake->copy({ { { "public.file-url", false, bytesOf("file://" + path) },
            { "public.utf8-plain-text", false, bytesOf("name") } } });
        poll();
        Message promises = viewer.next();
        ASSERT_EQ(promises.type, kKTPClipboardMessagePromises);
        EXPECT_EQ(typeList(promises.clipboard.get()), "public.utf8-plain-text");
        // The first viewer stays connected, so the next copy reaches two modules whose caps
        // differ.
        ViewerSide withFiles(loop, agent);
        withFiles.caps(true, true);
        fake->copy({ { { "public.file-url", false, bytesOf("file://" + path) } } });
        poll();
        (void)viewer.next();
        // The first viewer's message for the same copy is consumed without a check; what matters
        // is that this viewer is offered the file type.
        Message offered = withFiles.next();
        EXPECT_NE(typeList(offered.clipboard.get()).find("public.file-url"), std::string::npos);
    }
}

// Gives putFiles eight entries, five of them with names that could lead out of a folder, and looks
// at what reaches the disk.
TEST_F(KTPClipboardServerTest, PastedFilesGoIntoPrivateFoldersUnderPlainNamesOnly)
{
    std::string outside = writeTestFile("outside-target", "untouched");
    std::string planted = hostPath("/tmp/planted");
    // The link stands in the temporary folder under the name of a pasted file. Writing that file
    // straight into the folder would go through the link and change the outside file.
    ASSERT_EQ(symlink(outside.c_str(), planted.c_str()), 0);
    VSmartPtr<VMutableArray> files = VMutableArray::array();
    auto addFile = [&](const std::string& name, const std::string& contents) {
        VSmartPtr<VMutableDictionary> file = VMutableDictionary::dictionary();
        file->setObjectForKey(str(name), VSTR("name"));
        file->setObjectForKey(VData::dataWithBytes(contents.data(), contents.size()), VSTR("contents"));
        files->addObject(file);
    };
    for (const char* name : { "/", "..", ".", "a/b", "../escape" })
        addFile(name, "must not be written");
    addFile("planted", "through no link");
    // Two entries of one name must both survive, so the second may not overwrite the first.
    addFile("same", "first");
    addFile("same", "second");
    VHostPasteboard* pasteboard = nullptr;
    ASSERT_EQ(VHostPasteboardCreate(kVHostPasteboardGeneral, &pasteboard), 0);
    ASSERT_EQ(VHostPasteboardClear(pasteboard), 0);
    // Entries with refused names are passed over, and the call still returns 0.
    ASSERT_EQ(KTPasteboardHelper::putFiles(pasteboard, files.cast<VArray>()), 0);
    pasteboard->release();
    EXPECT_EQ(readTestFile(outside), "untouched");
    auto contents = fake->contents();
    // Eight entries less the five refused names leave three, one pasteboard item for each.
    ASSERT_EQ(contents.size(), 3u);
    std::vector<std::string> got;
    for (const auto& item : contents) {
        ASSERT_EQ(item.size(), 1u);
        std::string url = textOf(item[0].data);
        ASSERT_EQ(url.rfind("file://", 0), 0u) << url;
        std::string path = url.substr(7);
        struct stat info;
        // lstat looks at the entry itself, where stat would follow a link and report the regular
        // file behind it.
        ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        struct stat folder;
        ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &folder), 0);
        // The mask keeps the nine permission bits: the owner has full access, and group and others
        // have none.
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        got.push_back(readTestFile(path));
    }
    // The contents come in the order of the entries, with the refused ones left out.
    EXPECT_EQ(got, std::vector<std::string>({ "through no link", "first", "second" }));
    EXPECT_EQ(KTPasteboardHelper::putFiles(nullptr, nullptr), -1);
}

TEST_F(KTPClipboardServerTest, ReadingKeepsWithinSevenMebibytesAndPassesOverDynamicFlavors)
{
    fake->copy({ { { "public.tiff", false, std::vector<uint8_t>(8000000, 7) },
        { "dyn.ah62d4rv4gu8y", false, bytesOf("dynamic") }, { "public.utf8-plain-text", false, bytesOf("twenty bytes of text") } } });
    VSmartPtr<VMutableDictionary> read = agent->pasteboardHelper()->readGeneralPasteboard();
    // Seven mebibytes are 7340032 bytes, so the 8000000 of the image do not fit. It is left out,
    // the dynamic type is passed over, and the text after them is still read.
    EXPECT_EQ(read->count(), 1);
    VSmartPtr<VDictionary> text = read->dictionaryForKey(VSTR("public.utf8-plain-text"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->dataForKey(VSTR("data"))->length(), 20u);
    VSmartPtr<VMutableDictionary> types = agent->pasteboardHelper()->readGeneralPasteboardTypes();
    // Listing the types reads no image data into the limit, so the image appears here along with
    // the text; the dynamic type is missing again.
    EXPECT_EQ(types->count(), 2);
    ASSERT_TRUE(types->dictionaryForKey(VSTR("public.tiff")));
    EXPECT_TRUE(types->dictionaryForKey(VSTR("public.tiff"))->objectForKeyAsArray(VSTR("tags")));
    EXPECT_FALSE(types->dictionaryForKey(VSTR("dyn.ah62d4rv4gu8y")));

    // Two items of file URLs are one array; of text, the second item's.
    fake->copy({ { { "public.file-url", false, bytesOf("file:///tmp/a") }, { "public.utf8-plain-text", false, bytesOf("one") } },
        { { "public.file-url", false, bytesOf("file:///tmp/b") }, { "public.utf8-plain-text", false, bytesOf("two") } } });
    read = agent->pasteboardHelper()->readGeneralPasteboard();
    // The shape of an entry depends on its type: an array for file URLs, a dictionary with "data"
    // for the text.
    EXPECT_EQ(read->objectForKeyAsArray(VSTR("public.file-url"))->count(), 2);
    VSmartPtr<VData> second = read->dictionaryForKey(VSTR("public.utf8-plain-text"))->dataForKey(VSTR("data"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->bytes()), second->length()), "two");
}

TEST_F(KTPClipboardServerTest, FillingDerivesPlainTextAndFlipsOnlyWhatTheFlipperKnows)
{
    // Names the two types that the fake flipper swaps.
    fake->installSwappingFlipper({ "utxt", "ut16" });
    VSmartPtr<KTClipboard> html = clipboardOf({ { "public.html", "<html><body><p>Hello <b>world</b></p><script>x()</script></body></html>" } });
    ASSERT_EQ(agent->setClipboard(html), 0);
    auto contents = fake->contents();
    ASSERT_EQ(contents.size(), 1u);
    // Kept for the second half without being cleared. If the rich text gave no plain text, "Hello
    // world" would still be here and that check would fail.
    std::map<std::string, std::string> flavors;
    for (const auto& flavor : contents[0])
        flavors[flavor.name] = textOf(flavor.data);
    // Markup is dropped, and so is the text inside the script element.
    EXPECT_EQ(flavors["public.utf8-plain-text"], "Hello world");
    // UTF-16 little-endian is never flipped; the external form is.
    EXPECT_EQ(flavors["public.utf16-plain-text"], std::string("H\0e\0", 4) + flavors["public.utf16-plain-text"].substr(4));
    // The length of 4 keeps the zero bytes, at which a plain literal would end after the H.
    EXPECT_EQ(flavors["public.utf16-external-plain-text"].substr(0, 4), std::string("H\0e\0", 4));
    EXPECT_TRUE(flavors.count("public.html"));

    // The font table's name is not text. The escaped e9 becomes the two UTF-8 bytes of the
    // accented letter, the space after it stays, and \par becomes a newline that takes the space
    // after it along.
    VSmartPtr<KTClipboard> rtf = clipboardOf({ { "public.rtf", "{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0 Caf\\'e9 \\par next}" } });
    ASSERT_EQ(agent->setClipboard(rtf), 0);
    contents = fake->contents();
    for (const auto& flavor : contents[0])
        flavors[flavor.name] = textOf(flavor.data);
    EXPECT_EQ(flavors["public.utf8-plain-text"], "Caf\xc3\xa9 \nnext");
    // A dynamic type without usable tags is not put.
    EXPECT_EQ(KTPasteboardHelper::pasteboardTypesForType(str("dyn.ah62d4rv4gu8y"), nullptr)->count(), 0);
    // With the tags generated for PNG the same dynamic name leads to one type that can be put.
    EXPECT_EQ(KTPasteboardHelper::pasteboardTypesForType(str("dyn.ah62d4rv4gu8y"),
                  KTClipboard::generatedTagsForType(str("public.png")))->count(), 1);
}

// Creates the classes through the factory by their base class alone, as code that does not know
// the concrete names would.
TEST_F(KTPClipboardServerTest, TheClassesAreRegistered)
{
    bool found = false;
    for (int32_t i = 0; i < VClassFactory::count<KTPServerModule>(); ++i) {
        VSmartPtr<KTPServerModule> module = VClassFactory::create<KTPServerModule>(i);
        // Creation may give null, so the pointer is tested before the name is compared. The other
        // registered modules are created and released along the way.
        found = found || (module && !std::strcmp(module->className(), "KTPClipboardServer"));
    }
    EXPECT_TRUE(found);
    // Index 0 is the first class registered for this base, which has to be the Mac helper.
    VSmartPtr<KTAgentUserPBHelper> provider = VClassFactory::create<KTAgentUserPBHelper>(0);
    ASSERT_TRUE(provider);
    EXPECT_STREQ(provider->className(), "KTAgentUserPBHelperMac");
    EXPECT_TRUE(vCast<MKTClipboardProvider>(provider.get()));
    EXPECT_TRUE(provider->autoSyncAvailable());
    VSmartPtr<KTPasteboardHelper> helper = VClassFactory::create<KTPasteboardHelper>();
    ASSERT_TRUE(helper);
    EXPECT_STREQ(helper->className(), "KTPasteboardHelper");
}
