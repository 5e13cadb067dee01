/*
 * Drives the input module without a network: a test encodes a message object, hands the bytes to
 * the module, and then reads what the module sent back and what it posted as system events. The
 * module is a subclass whose channel stream writes to memory, and the displays and the event sink
 * are fakes installed before each test and removed after it. A display has to be selected before
 * pointer messages have an effect. Pointer and tablet events can be read right after the call,
 * while key events are posted through the main thread, which the test must pump.
 */
#include "Engine/KTP/Modules/Input/KTPInputMessages.h"
#include "Engine/KTP/Modules/Input/KTPInputServer.h"

#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Modules/Video/KTDisplayManager.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"
#include "host/AppKit/VHostNSEvent.h"
#include "host/CoreGraphics/fake/VHostCGDisplayConfigFake.h"
#include "host/CoreGraphics/fake/VHostCGEventFake.h"
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using DisplayFake = VHostCGDisplayConfigFake;

// The module with its channel stream in memory.
class MemoryInputModule : public KTPInputServer {
    V_OBJECT(MemoryInputModule, KTPInputServer)
public:
    void useMemoryStream() { setChannelStream(VDataOutputStream::outputStreamWithData(sent)); }
    VSmartPtr<VMutableData> sent = VMutableData::data();

    // As the module base hands a message: under the module lock.
    VResult feed(const uint8_t* bytes, uint64_t length)
    {
        VMutexLocker locker(m_lock);
        return handleMessage(bytes, length);
    }

    // Splits the sent bytes into messages, each a varint length followed by that many bytes. The
    // length is dropped, so an entry compares directly with the result of encode(). Emptying sent
    // at the end makes the next call return only newer messages.
    std::vector<Bytes> take()
    {
        std::vector<Bytes> messages;
        VReadByteBuffer reader { sent->bytes(), sent->length(), 0 };
        int64_t length = 0;
        while (reader.position < reader.length && VReadByteBuffer::readVarInt64(reader, &length) == 0) {
            messages.emplace_back(reader.bytes + reader.position, reader.bytes + reader.position + length);
            reader.position += uint64_t(length);
        }
        sent->setLength(0);
        return messages;
    }
};

Bytes encode(MDataCoding* message)
{
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    EXPECT_EQ(message->encode(encoder.get()), 0);
    return Bytes(encoder->bytes(), encoder->bytes() + encoder->length());
}

DisplayFake::Display display(uint32_t identifier, double x, double y, uint32_t modeID, int64_t width, int64_t height)
{
    DisplayFake::Display made;
    made.identifier = identifier;
    made.x = x;
    made.y = y;
    made.modes = { DisplayFake::mode(modeID, width, height) };
    made.currentModeID = modeID;
    return made;
}

class KTPInputServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_displays = DisplayFake::install();
        // The displays touch: the first covers x 0 to 1439 and the second x 1440 to 3359, which is
        // 1440 + 1920 - 1. The points expected in the tests follow from these numbers.
        m_displays->setDisplays({ display(1, 0, 0, 1, 1440, 900), display(2, 1440, 0, 7, 1920, 1080) });
        m_events = VHostCGEventFake::install();
        VHostCGEventSetRootModeForTesting(0);
        m_params = newObject<KTPServerParams>();
        m_params->setSystemEventInjection(newObject<VSystemEventInjectionMac>());
        m_params->setDisplayManager(KTDisplayManager::create());
    }
    void TearDown() override
    {
        // The module goes first because stopping or destroying it can still post releases, and
        // these need the event fake in place.
        m_module = nullptr;
        m_params = nullptr;
        VHostCGEventFake::uninstall();
        VHostCGEventSetRootModeForTesting(-1);
        DisplayFake::uninstall();
    }
    void startModule()
    {
        m_module = newObject<MemoryInputModule>();
        ASSERT_TRUE(m_module->accept(3, reinterpret_cast<const uint8_t*>("INPUT"), 5));
        m_module->start(newObject<KTPChannelParams>(m_params, 3, nullptr, nullptr, nullptr));
        m_module->useMemoryStream();
    }
    // The message passes through its binary form, so each use also runs the module's decoding. A
    // result of 0 does not mean that something was posted: dropped messages give 0 too.
    VResult handle(MDataCoding* message)
    {
        Bytes bytes = encode(message);
        return m_module->feed(bytes.data(), bytes.size());
    }
    // buttons is the mask of buttons held down, not a press or a release; the module derives those
    // from the change between two messages. The value 1 is the left button.
    VResult mouse(uint32_t buttons, double x, double y, double time = 0)
    {
        auto message = newObject<KTPInputMessageMouse>();
        message->buttons = buttons;
        message->x = x;
        message->y = y;
        message->time = time;
        return handle(message.get());
    }
    VResult selectDisplay(uint32_t identifier)
    {
        auto message = newObject<KTPInputMessageSetDisplay>();
        message->displayID = identifier;
        return handle(message.get());
    }

    std::shared_ptr<DisplayFake> m_displays;
    std::shared_ptr<VHostCGEventFake> m_events;
    VSmartPtr<KTPServerParams> m_params;
    VSmartPtr<MemoryInputModule> m_module;
};

}

TEST_F(KTPInputServerTest, AcceptsInputAndIsRegistered)
{
    auto module = newObject<KTPInputServer>();
    EXPECT_TRUE(module->requiresAuth());
    EXPECT_FALSE(module->accept(4, reinterpret_cast<const uint8_t*>("INPU"), 4));
    EXPECT_FALSE(module->accept(4, reinterpret_cast<const uint8_t*>("VIDEO"), 5));
    EXPECT_TRUE(module->accept(5, reinterpret_cast<const uint8_t*>("INPUT"), 5));
    EXPECT_EQ(module->channel(), 5);
    bool registered = false;
    // Builds the registered server modules one by one until one of them casts to KTPInputServer;
    // after that the short circuit creates no more.
    for (int32_t i = 0; i < VClassFactory::count<KTPServerModule>(); ++i)
        registered = registered || VClassFactory::create<KTPServerModule>(i).cast<KTPInputServer>();
    EXPECT_TRUE(registered);
}

TEST_F(KTPInputServerTest, ClientCapsTwiceGivesTwoIdenticalServerCaps)
{
    startModule();
    auto caps = newObject<KTPInputMessageClientCaps>();
    ASSERT_EQ(handle(caps.get()), 0);
    ASSERT_EQ(handle(caps.get()), 0);
    std::vector<Bytes> sent = m_module->take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    // The comparison is on encoded bytes, so the order of the numbers counts too, with 14 between
    // 5 and 7.
    auto expected = newObject<KTPInputMessageServerCaps>(true,
        VArray::arrayWithSmartPtr(VString::stringWithUTF8String("minimize")),
        std::vector<int64_t> { 2, 3, 4, 5, 14, 7, 9, 12, 13 });
    EXPECT_EQ(sent[0], encode(expected.get()));
}

TEST_F(KTPInputServerTest, PointsAreMappedThroughTheSharedDisplayManager)
{
    startModule();
    // Display 0 is no display: dropped.
    ASSERT_EQ(mouse(0, 10, 20), 0);
    EXPECT_TRUE(m_events->events().empty());
    ASSERT_EQ(selectDisplay(2), 0);
    // A point is relative to the selected display: 1440 + 10 gives 1450, and y stays 20 because
    // display 2 starts at y 0.
    ASSERT_EQ(mouse(0, 10, 20), 0);
    // Far outside: clamped to the desktop.
    ASSERT_EQ(mouse(0, 1e7, -5), 0);
    std::vector<VHostCGEvent> events = m_events->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].x, 1450);
    EXPECT_EQ(events[0].y, 20);
    // 1440 + 1e7 is cut to the last column, 3359, and -5 to row 0.
    EXPECT_EQ(events[1].x, 3359);
    EXPECT_EQ(events[1].y, 0);
}

TEST_F(KTPInputServerTest, NonFiniteValuesDropTheMessage)
{
    startModule();
    ASSERT_EQ(selectDisplay(1), 0);
    double nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_EQ(mouse(0, nan, 1), 0);
    ASSERT_EQ(mouse(0, 1, std::numeric_limits<double>::infinity()), 0);
    auto wheel = newObject<KTPInputMessageWheel>();
    wheel->vertical = std::numeric_limits<float>::infinity();
    ASSERT_EQ(handle(wheel.get()), 0);
    auto tablet = newObject<KTPInputMessageTabletPoint>();
    tablet->presence = kKTPTabletPointPressure;
    tablet->pressure = nan;
    ASSERT_EQ(handle(tablet.get()), 0);
    EXPECT_TRUE(m_events->events().empty());
}

TEST_F(KTPInputServerTest, ObserveModeAnswersMouseWithErrorAndInjectsNothing)
{
    m_params->setObserveMode(true);
    startModule();
    ASSERT_EQ(selectDisplay(1), 0);
    ASSERT_EQ(mouse(0, 1, 1), 0);
    ASSERT_EQ(mouse(0, 2, 1), 0);
    auto key = newObject<KTPInputMessageKeyboard>();
    key->keysym = 'a';
    key->pressed = true;
    ASSERT_EQ(handle(key.get()), 0);
    std::vector<Bytes> sent = m_module->take();
    ASSERT_EQ(sent.size(), 2u);
    auto error = newObject<KTPInputMessageError>(-8, VString::stringWithUTF8String("Observe mode"));
    EXPECT_EQ(sent[0], encode(error.get()));
    EXPECT_EQ(sent[1], sent[0]);
    // Key events are posted through the main thread, so an empty list proves something only after
    // that thread has run for a while.
    pumpMainThreadFor(0.05);
    EXPECT_TRUE(m_events->events().empty());
}

TEST_F(KTPInputServerTest, StoppingMidDragReleasesTheButton)
{
    startModule();
    ASSERT_EQ(selectDisplay(1), 0);
    ASSERT_EQ(mouse(1, 5, 5), 0);
    ASSERT_EQ(mouse(1, 50, 60), 0);
    m_module->stop();
    std::vector<VHostCGEvent> events = m_events->events();
    // A press, a drag and the release that stop() adds. The release is posted at the last point,
    // 50, 60, and not where the button went down, and it is there without pumping the main thread.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].type, kVHostCGEventLeftMouseUp);
    EXPECT_EQ(events[2].x, 50);
    EXPECT_EQ(events[2].y, 60);
}

TEST_F(KTPInputServerTest, UnknownTypesAndBadMessages)
{
    startModule();
    for (uint8_t type : { 1, 6, 8, 10, 11, 14, 200 }) {
        // The type is written doubled as a varint, low seven bits first. 14 gives the single byte
        // 28; 200 gives 400, which takes two bytes, 0x90 and 0x03.
        unsigned twice = unsigned(type) * 2;
        Bytes bytes { 0x00, uint8_t(twice) };
        if (twice >= 0x80)
            bytes = { 0x00, uint8_t(0x80 | (twice & 0x7F)), uint8_t(twice >> 7) };
        EXPECT_EQ(m_module->feed(bytes.data(), bytes.size()), 0) << int(type);
    }
    // A Mouse without its fields does not decode.
    Bytes mouseOnly { 0x00, 0x04 };
    // 0x04 is type 2 doubled, so the message is recognised as a Mouse before its fields are found
    // missing.
    EXPECT_EQ(m_module->feed(mouseOnly.data(), mouseOnly.size()), -9);
    Bytes noType { 0x10, 0x02 };
    EXPECT_LT(m_module->feed(noType.data(), noType.size()), 0);
    EXPECT_TRUE(m_module->take().empty());
}

TEST_F(KTPInputServerTest, KeysTextShortcutAndTablet)
{
    startModule();
    ASSERT_EQ(selectDisplay(2), 0);
    auto key = newObject<KTPInputMessageKeyboard>();
    key->keysym = 0xFF95;
    key->pressed = true;
    key->text = VString::stringWithUTF8String("ignored");
    ASSERT_EQ(handle(key.get()), 0);
    auto text = newObject<KTPInputMessageUnicode>();
    text->text = VString::stringWithUTF8String("Aé€");
    ASSERT_EQ(handle(text.get()), 0);
    auto shortcut = newObject<KTPInputMessageShortcut>();
    shortcut->name = VString::stringWithUTF8String("minimize");
    ASSERT_EQ(handle(shortcut.get()), 0);
    // One event for the key, one for the text and four for the shortcut. Waiting for the six keeps
    // late key events from mixing with the tablet events that are checked by index below.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return m_events->events().size() >= 6; }));
    std::vector<VHostCGEvent> events = m_events->events();
    EXPECT_EQ(events[0].keyCode, 115);
    EXPECT_EQ(events[1].unicode, u"Aé€");
    // 55 is the Command key and 46 is M: minimize is typed as Command-M.
    EXPECT_EQ(events[2].keyCode, 55);
    EXPECT_EQ(events[3].keyCode, 46);

    auto proximity = newObject<KTPInputMessageTabletProximity>();
    // Kind 2 is posted as pointer type 3. Because the message also carries a point, a second event
    // follows at 1440 + 1, 2.
    proximity->pointerKind = 2;
    proximity->presence = kKTPTabletProximityPoint;
    proximity->x = 1;
    proximity->y = 2;
    ASSERT_EQ(handle(proximity.get()), 0);
    events = m_events->events();
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[6].type, kVHostCGEventTabletProximity);
    EXPECT_EQ(events[6].proximityVendorID, 1386);
    EXPECT_EQ(events[6].proximityUniqueID, 2001u);
    EXPECT_EQ(events[6].proximityPointerType, 3);
    EXPECT_EQ(events[7].x, 1441);
    EXPECT_EQ(events[7].y, 2);
}

TEST_F(KTPInputServerTest, AReopenedChannelSendsItsNextKeyWithoutCommand)
{
    startModule();
    auto key = newObject<KTPInputMessageKeyboard>();
    // This keysym is left Alt, which is posted as key code 55, Command. It is pressed and no
    // release is sent.
    key->keysym = 0xFFE9;
    key->pressed = true;
    ASSERT_EQ(handle(key.get()), 0);
    m_module->stop();
    // The module lets go of the modifiers it leaves pressed.
    m_module = nullptr;
    ASSERT_TRUE(pumpMainThreadUntil([&] { return m_events->events().size() >= 2; }));
    startModule();
    // pressed is still true from above. The new module gets the same injector as the old one
    // through m_params, so a modifier left behind there would show up in the flags of this key.
    key->keysym = 'a';
    ASSERT_EQ(handle(key.get()), 0);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return m_events->events().size() >= 3; }));
    std::vector<VHostCGEvent> events = m_events->events();
    EXPECT_EQ(events[1].keyCode, 55);
    EXPECT_FALSE(events[1].keyDown);
    EXPECT_EQ(events[2].keyCode, 0);
    EXPECT_EQ(events[2].flags, 0u);
}
