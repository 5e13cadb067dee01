/*
 * Exercises media samples, their binary form, and the payload buffers, pool and queues that go
 * with them. The coding tests compare against bytes written out by hand, so a change of the stored
 * format fails here even if encoder and decoder still agree. The pool tests follow capacity,
 * storage address and object counts to show reuse and release, and the queue test sets arrival
 * order against time order.
 */
#include "media/core/VMediaSample.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaJitterBuffer.h"
#include "media/core/VMediaSamplesBuffer.h"
#include "media/core/VMediaType.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Returns a copy of the bytes, because the encoder goes out of scope here. A std::string holds the
// zero bytes too and compares directly with the expected literals.
std::string encodedBytes(VMediaSample* sample, VResult expected = 0)
{
    VBinaryEncoder encoder;
    EXPECT_EQ(sample->encode(&encoder), expected);
    return std::string(reinterpret_cast<const char*>(encoder.data()->bytes()), encoder.data()->length());
}

TEST(VMediaSampleTest, TimesFlagsAndBinaryForm)
{
    VSmartPtr<VMediaSample> untimed = VMediaSample::sampleWithType(nullptr, "ab", 2, 0, nullptr, -1.0);
    EXPECT_EQ(untimed->flags(), 0u);
    EXPECT_EQ(untimed->time(), -1.0);
    // Fields 0 and 3 only.
    EXPECT_EQ(encodedBytes(untimed.get()), std::string("\x00\x00\x36\x04" "ab", 6));
    VSmartPtr<VMediaSample> atZero = VMediaSample::sampleWithType(nullptr, "", 0, 0x40, nullptr, 0.0);
    // A time of zero still counts as a time: it adds bit 0x08 to the 0x40 passed in, whereas -1
    // above added nothing.
    EXPECT_EQ(atZero->flags(), 0x48u);
    EXPECT_EQ(atZero->time(), 0.0);

    VSmartPtr<VMutableMediaSample> timed = VMutableMediaSample::sampleWithType(nullptr, nullptr, 0x80, 2.5);
    timed->buffer()->appendBytes("xyz", 3);
    timed->setAttachmentForKey(VNumber::numberWithLongLong(1234).get(), VSTR("latency"));
    std::string bytes = encodedBytes(timed.get());
    // Field 4: the key in field 0 and the number in field 1 of the nested message.
    std::string attachments = std::string("\x4c\x18\x08\x0e", 4) + "latency" + std::string("\x10\xa4\x13", 3);
    // The attachment is coded last, so the tail can be compared alone. Lengths and numbers are
    // stored doubled: 0x18 stands for the 12 nested bytes, 0x0e for the 7 letters of the key, and
    // a4 13, seven bits per byte with the low group first, is 2468 for 1234.
    EXPECT_EQ(bytes.substr(bytes.size() - attachments.size()), attachments);

    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    ASSERT_EQ(decoder->setData(bytes.data(), bytes.size()), 0);
    VSmartPtr<VMutableMediaSample> back = newObject<VMutableMediaSample>();
    ASSERT_EQ(back->decode(decoder.get()), 0);
    EXPECT_EQ(back->flags(), 0x88u);
    EXPECT_EQ(back->time(), 2.5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->buffer()->bytes()), back->buffer()->length()), "xyz");
    ASSERT_NE(back->attachments(), nullptr);
    EXPECT_EQ(back->attachments()->objectForKeyAsNumber(VSTR("latency"))->longLongValue(), 1234);
    back->setType(VMediaType::pcmType(1, 8000, 8).get());
    // The 3 is the payload length, the type reads rate, channels, depth, and the last number
    // counts the attachments.
    EXPECT_STREQ(back->description()->UTF8String(), "VMutableMediaSample 3 <pcm 8000x1x8> attch: 1");

    VSmartPtr<VMediaSample> described = VMediaSample::sampleWithType(VMediaType::audioType(1106).get(), "a", 1, 0,
        nullptr, -1);
    EXPECT_STREQ(described->description()->UTF8String(), "VMediaSample: 1 bytes, flags: 0, <opus >");

    VSmartPtr<VMutableMediaSample> copy = timed->mutableCopy().cast<VMutableMediaSample>();
    ASSERT_NE(copy, nullptr);
    // A mutable copy gets its own payload buffer and leaves the attachments behind, while time and
    // flags carry over.
    EXPECT_EQ(copy->attachments(), nullptr);
    EXPECT_EQ(copy->time(), 2.5);
    EXPECT_NE(copy->buffer().get(), timed->buffer().get());
    EXPECT_EQ(copy->buffer()->length(), 3u);
    // Going back to -1 also clears bit 0x08, so 0x88 becomes 0x80.
    copy->setTime(-1);
    EXPECT_EQ(copy->flags(), 0x80u);
}

TEST(VMediaSampleTest, DecodingRefusesMissingFields)
{
    // One defect per case: no flags, no payload, the time bit without a time (0x10 is 0x08
    // doubled), an attachment without a string key, one with a key but no usable value, and a
    // nested length of 4 with 1 byte left.
    const std::pair<std::string, VResult> cases[] = {
        { std::string("\x36\x00", 2), kVResultNotFound },
        { std::string("\x00\x10", 2), kVResultNotFound },
        { std::string("\x00\x10\x36\x00", 4), kVResultNotFound },
        { std::string("\x00\x00\x36\x00\x4c\x08\x00\x02\x10\x02", 10), kVResultNotFound },
        { std::string("\x00\x00\x36\x00\x4c\x08\x08\x02" "a\x1a", 10), kVResultNotFound },
        { std::string("\x00\x00\x36\x00\x4c\x08\x00", 7), kVResultInsufficientData },
    };
    for (const auto& [bytes, result] : cases) {
        VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
        // setData accepts even the truncated case, so the refusal has to come from decode.
        ASSERT_EQ(decoder->setData(bytes.data(), bytes.size()), 0);
        VSmartPtr<VMutableMediaSample> sample = newObject<VMutableMediaSample>();
        EXPECT_EQ(sample->decode(decoder.get()), result);
    }
}

TEST(VMediaSampleTest, PayloadGrowthAndPoolReuse)
{
    VSmartPtr<VMediaSampleBuffer> plain = newObject<VMediaSampleBuffer>();
    plain->appendZeros(9);
    // The capacities here are powers of two: 9 bytes take 16 and 1000 take 1024. A plain buffer
    // also shrinks, down to 128 for 100 bytes, unlike the pooled one below.
    EXPECT_EQ(plain->capacity(), 16u);
    plain->appendByte(7);
    plain->appendBytes("ab", 2);
    EXPECT_EQ(plain->length(), 12u);
    EXPECT_EQ(plain->bytes()[9], 7);
    plain->setLength(1000);
    EXPECT_EQ(plain->capacity(), 1024u);
    plain->setLength(100);
    EXPECT_EQ(plain->capacity(), 128u);

    VSmartPtr<VMediaSampleBufferPool> pool = newObject<VMediaSampleBufferPool>();
    VSmartPtr<VMediaSampleBufferPooled> first = pool->takeBuffer();
    EXPECT_EQ(first->length(), 0u);
    first->setLength(1000);
    first->setLength(10);
    // A pooled payload keeps its capacity.
    EXPECT_EQ(first->capacity(), 1024u);
    const uint8_t* storage = first->bytes();
    // One reference is the test's own, the other belongs to the buffer in use; it goes when the
    // buffer is released.
    EXPECT_EQ(pool->retainCount(), 2);
    first = nullptr;
    EXPECT_EQ(pool->freeCount(), 1u);
    EXPECT_EQ(pool->retainCount(), 1);
    VSmartPtr<VMediaSampleBufferPooled> again = pool->takeBuffer();
    EXPECT_EQ(again->length(), 0u);
    EXPECT_EQ(again->capacity(), 1024u);
    again->setLength(1);
    EXPECT_EQ(again->bytes(), storage);
    EXPECT_EQ(pool->freeCount(), 0u);

    // Buffers in use keep the pool alive; its free storage goes with it.
    VSmartPtr<VMediaSampleBufferPooled> other = pool->takeBuffer();
    // The raw pointer stays valid after pool is cleared because the buffer in again still holds
    // the pool. Once again is cleared too the pool is gone, so from there on just the global
    // object counts are read.
    VMediaSampleBufferPool* raw = pool.get();
    pool = nullptr;
    other = nullptr;
    EXPECT_EQ(raw->freeCount(), 1u);
    again = nullptr;
    EXPECT_EQ(VObject::liveObjectCount("VMediaSampleBufferPool"), 0);
    EXPECT_EQ(VObject::liveObjectCount("VMediaSampleBufferPooled"), 0);
}

TEST(VMediaSampleTest, PoolSharedBetweenThreads)
{
    VSmartPtr<VMediaSampleBufferPool> pool = newObject<VMediaSampleBufferPool>();
    std::atomic<int> taken { 0 };
    auto work = [&]() {
        for (int i = 0; i < 2000; ++i) {
            VSmartPtr<VMediaSampleBufferPooled> buffer = pool->takeBuffer();
            buffer->setLength(64);
            ++taken;
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    EXPECT_EQ(taken.load(), 4000);
    // A thread lets its buffer go at the end of each round, so at most two are out together. A
    // third free one would mean that new storage was made while some lay free.
    EXPECT_LE(pool->freeCount(), 2u);
}

TEST(VMediaSampleTest, QueuesInArrivalAndTimeOrder)
{
    VSmartPtr<VMediaSamplesBuffer> queue = newObject<VMediaSamplesBuffer>();
    EXPECT_EQ(queue->takeFirstSample(), nullptr);
    EXPECT_EQ(queue->firstSampleTime(), -1.0);
    EXPECT_EQ(queue->duration(), 0.0);
    VSmartPtr<VMediaType> pcm = VMediaType::pcmType(2, 44100, 16);
    queue->addSample(VMediaSample::sampleWithType(pcm.get(), nullptr, 100, 0, nullptr, 1.0).get());
    queue->addSample(VMediaSample::sampleWithType(pcm.get(), nullptr, 3528, 0, nullptr, 1.5).get());
    EXPECT_EQ(queue->count(), 2);
    EXPECT_EQ(queue->firstSampleTime(), 1.0);
    // Start of the last sample minus start of the first, plus the last one's length: 0.5 + 3528 /
    // (44100 * 4) = 0.52.
    EXPECT_NEAR(queue->duration(), 0.52, 1e-12);
    queue->addSample(VMediaSample::sampleWithType(pcm.get(), nullptr, 0, 0, nullptr, 2.0).get());
    // The empty sample moves the span to 1.0, and 0.02 is still expected on top.
    EXPECT_NEAR(queue->duration(), 1.02, 1e-12);
    queue->addSample(VMediaSample::sampleWithType(VMediaType::videoType(400).get(), nullptr, 9, 0, nullptr, 3.0).get());
    // A video sample at the end adds no length of its own: 3.0 - 1.0.
    EXPECT_NEAR(queue->duration(), 2.0, 1e-12);
    EXPECT_EQ(queue->takeFirstSample()->time(), 1.0);
    queue->removeAllSamples();
    EXPECT_EQ(queue->count(), 0);

    VSmartPtr<VMediaJitterBuffer> jitter = newObject<VMediaJitterBuffer>(0.2);
    EXPECT_EQ(jitter->takeSample(), nullptr);
    VSmartPtr<VMediaSample> first2 = VMediaSample::sampleWithType(nullptr, "a", 1, 0, nullptr, 2.0);
    VSmartPtr<VMediaSample> second2 = VMediaSample::sampleWithType(nullptr, "b", 1, 0, nullptr, 2.0);
    jitter->addSample(VMediaSample::sampleWithType(nullptr, nullptr, 0, 0, nullptr, 3.0).get());
    jitter->addSample(VMediaSample::sampleWithType(nullptr, nullptr, 0, 0, nullptr, 1.0).get());
    jitter->addSample(first2.get());
    jitter->addSample(second2.get());
    EXPECT_EQ(jitter->takeSample()->time(), 1.0);
    // Both samples have time 2.0, so the pointers are compared to show that equal times keep their
    // arrival order.
    EXPECT_EQ(jitter->takeSample().get(), first2.get());
    EXPECT_EQ(jitter->takeSample().get(), second2.get());
    EXPECT_EQ(jitter->takeSample()->time(), 3.0);
    EXPECT_EQ(jitter->count(), 0);
}

}
