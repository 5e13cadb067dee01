/*
 * Tests the printer module's message handling alone, without a session, a socket or a printing
 * system. MemoryPrinterModule sends its channel output into memory; the tests feed client messages
 * to handleMessage and compare the bytes that take returns. A message is a type byte, a four-byte
 * number with the low byte first, and the fields. The helpers build such messages, and driverJob
 * makes jobs like those the driver delivers.
 */
#include "Engine/KTP/Modules/Printer/KTPPrinterServer.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterJob.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VDataOutputStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The module with its channel stream in memory.
class MemoryPrinterModule : public KTPPrinterServer {
    V_OBJECT(MemoryPrinterModule, KTPPrinterServer)
public:
    // sent is declared below but already initialised here, because members are built before the
    // constructor's body runs.
    MemoryPrinterModule() { setChannelStream(VDataOutputStream::outputStreamWithData(sent)); }
    VSmartPtr<VMutableData> sent = VMutableData::data();

    // The messages sent so far, unframed, and forgotten.
    std::vector<Bytes> take()
    {
        std::vector<Bytes> messages;
        VReadByteBuffer reader { sent->bytes(), sent->length(), 0 };
        int64_t length = 0;
        // Each message follows its length, a varint that readVarInt64 reads and steps over; the
        // body is then skipped by hand. The loop ends at the end of the data or at a length that
        // cannot be read.
        while (reader.position < reader.length && VReadByteBuffer::readVarInt64(reader, &length) == 0) {
            messages.emplace_back(reader.bytes + reader.position, reader.bytes + reader.position + length);
            reader.position += uint64_t(length);
        }
        sent->setLength(0);
        return messages;
    }
};

// For example, type 30, number 1 and the single field 9 give the nine bytes 30, 1, 0, 0, 0, 9, 0,
// 0, 0.
Bytes message(uint8_t type, int32_t number, const Bytes& fields = {})
{
    Bytes bytes { type };
    for (int i = 0; i < 4; ++i)
        bytes.push_back(uint8_t(uint32_t(number) >> (8 * i)));
    bytes.insert(bytes.end(), fields.begin(), fields.end());
    return bytes;
}

Bytes int32s(std::initializer_list<int32_t> values)
{
    Bytes bytes;
    for (int32_t value : values)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(uint32_t(value) >> (8 * i)));
    return bytes;
}

int32_t numberOf(const Bytes& bytes)
{
    int32_t number = 0;
    // The number starts at the odd offset 1, behind the type, so it is copied out and not read
    // through a pointer. The message must have at least five bytes.
    std::memcpy(&number, bytes.data() + 1, 4);
    return number;
}

// The key serves both as the document's entry in the dictionary and as the job's format. A null
// key gives a job with no document at all.
VSmartPtr<KTVirtualPrinterJob> driverJob(const char* key, const std::string& document, const VSmartPtr<VString>& name)
{
    VSmartPtr<VMutableDictionary> data = VMutableDictionary::dictionary();
    if (key)
        data->setObjectForKey(VData::dataWithBytes(document.data(), document.size()), VString::stringWithCString(key));
    return newObject<KTVirtualPrinterJob>(VSmartPtr<VDictionary>(data.get()), 1u, VGUID::GUIDWithHalves(1, 2),
        VString::stringWithCString(key ? key : "UNDEFINED"), VString::stringWithCString("d"), name, 0u, false);
}

VResult handle(KTPPrinterServer* module, const Bytes& bytes) { return module->handleMessage(bytes.data(), bytes.size()); }

TEST(KTPPrinterServerModuleTest, AcceptsThePrinterChannelAndIsRegistered)
{
    auto module = newObject<KTPPrinterServer>();
    EXPECT_FALSE(module->requiresAuth());
    // The name is compared over the channel name's seven letters: six are too few, while text
    // after them, as in the last case, does no harm.
    EXPECT_FALSE(module->accept(4, reinterpret_cast<const uint8_t*>("PRINTE"), 6));
    EXPECT_FALSE(module->accept(4, reinterpret_cast<const uint8_t*>("VIDEO"), 5));
    EXPECT_TRUE(module->accept(4, reinterpret_cast<const uint8_t*>("PRINTER"), 7));
    EXPECT_TRUE(module->accept(5, reinterpret_cast<const uint8_t*>("PRINTER extra"), 13));
    EXPECT_EQ(module->channel(), 5);
    bool registered = false;
    // The factory makes each registered server module by its index, and the cast yields null for
    // those of another class.
    for (int32_t i = 0; i < VClassFactory::count<KTPServerModule>(); ++i)
        registered = registered || VClassFactory::create<KTPServerModule>(i).cast<KTPPrinterServer>();
    EXPECT_TRUE(registered);
}

TEST(KTPPrinterServerModuleTest, ShortAndUnknownMessages)
{
    auto module = newObject<MemoryPrinterModule>();
    // Four bytes are one fewer than the type and number that each message begins with.
    EXPECT_EQ(handle(module.get(), Bytes { 0, 0, 0, 0 }), kVResultInsufficientData);
    for (uint8_t type : { 1, 4, 6, 10, 20, 30, 100, 77 })
        EXPECT_EQ(handle(module.get(), message(type, 3)), 0);
    EXPECT_EQ(handle(module.get(), message(31, 3)), 0);
    EXPECT_TRUE(module->take().empty());
    // A device record cut short is refused and nothing of it kept.
    EXPECT_EQ(handle(module.get(), message(2, 0, int32s({ 1, 5 }))), kVResultInsufficientData);
    EXPECT_FALSE(module->devices());
    // The counter numbers the module's messages, not the client's.
    EXPECT_EQ(handle(module.get(), message(0, 41)), 0);
    EXPECT_EQ(handle(module.get(), message(0, 41)), 0);
    std::vector<Bytes> sent = module->take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(numberOf(sent[0]), 0);
    EXPECT_EQ(numberOf(sent[1]), 1);
}

// Follows a job through create (10), write (20) and close (30), with the replies 11, 21 and 31.
// Each request waits for the reply to the one before, which carries that request's number. The
// first job has nothing to write and uses numbers 0 and 1; the second uses 2, 3 and 4.
TEST(KTPPrinterServerModuleTest, JobsAdvanceOneRequestAtATime)
{
    auto module = newObject<MemoryPrinterModule>();
    // An empty document: create, then close right after the create reply.
    module->printJob(VString::stringWithCString("Kantoro_Printer"), driverJob("PDF", "", VString::stringWithCString("e")));
    std::vector<Bytes> sent = module->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 10);
    // The reply's fields are a status, 0 for success, and the client's job id. The id 9 comes back
    // in the close request below.
    EXPECT_EQ(handle(module.get(), message(11, numberOf(sent[0]), int32s({ 0, 9 }))), 0);
    sent = module->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], message(30, 1, int32s({ 9 })));

    // A create reply with another status leaves the job waiting.
    module->printJob(VString::stringWithCString("Kantoro_Printer"), driverJob("PDF", "abc", nullptr));
    sent = module->take();
    ASSERT_EQ(sent.size(), 1u);
    // No name (the driver's was not UTF-8): only the format follows.
    EXPECT_EQ(sent[0], (Bytes { 10, 2, 0, 0, 0, 2, 6, 'p', 'd', 'f' }));
    EXPECT_EQ(handle(module.get(), message(11, 2, int32s({ 1, 10 }))), 0);
    EXPECT_TRUE(module->take().empty());
    // Replies for numbers of no job change nothing.
    EXPECT_EQ(handle(module.get(), message(21, 99, int32s({ 0 }))), 0);
    EXPECT_EQ(handle(module.get(), message(11, 99, int32s({ 0, 3 }))), 0);
    EXPECT_TRUE(module->take().empty());
    // The same reply with status 0 is still accepted, so the refused one before it did not use up
    // the job's request.
    EXPECT_EQ(handle(module.get(), message(11, 2, int32s({ 0, 10 }))), 0);
    sent = module->take();
    ASSERT_EQ(sent.size(), 1u);
    // After the number 3 come the job id 10 in four bytes, the offset 0 and the data's length.
    // Lengths are zigzag varints, so 3 is written as 6.
    EXPECT_EQ(sent[0], (Bytes { 20, 3, 0, 0, 0, 10, 0, 0, 0, 0, 6, 'a', 'b', 'c' }));
    EXPECT_EQ(handle(module.get(), message(21, 3, int32s({ 0 }))), 0);
    sent = module->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], message(30, 4, int32s({ 10 })));
    // A close reply is taken and the job stays listed.
    EXPECT_EQ(handle(module.get(), message(31, 4)), 0);
    // Both jobs are counted, the closed one included.
    EXPECT_EQ(module->jobs()->count(), 2);

    // A job without a PDF document is dropped.
    module->printJob(VString::stringWithCString("Kantoro_Printer"), driverJob("XPS", "<xps/>", nullptr));
    module->printJob(VString::stringWithCString("Kantoro_Printer"), driverJob(nullptr, "", nullptr));
    EXPECT_TRUE(module->take().empty());
    EXPECT_EQ(module->jobs()->count(), 2);
}

TEST(KTPPrinterServerModuleTest, JobsOfAGoneModuleFireNothing)
{
    auto module = newObject<MemoryPrinterModule>();
    module->printJob(VString::stringWithCString("Kantoro_Printer"), driverJob("PDF", "x", nullptr));
    // This reference keeps the job alive once the module and its list are gone.
    VSmartPtr<KTPPrinterServerJob> job = vCast<KTPPrinterServerJob>(module->jobs()->rawObjectAtIndex(0));
    ASSERT_TRUE(job);
    // Drops the test's reference to the module while the job still waits for its create reply.
    module = nullptr;
    EXPECT_EQ(job->state(), KTPPrinterServerJob::kCancelled);
    // Late data and the end of the document may still arrive from the driver's side; a cancelled
    // job must take both without reaching for its module.
    job->appendData(reinterpret_cast<const uint8_t*>("more"), 4);
    job->markComplete();
}

}
