/*
 * Tests the window list and rectangle attachments of a sample by encoding them, decoding the bytes
 * into fresh objects and comparing the fields. Windows are encoded one by one or inside a list
 * that has to hold at least one entry. Rectangles travel as a count plus one block of raw
 * integers, and decoding accepts them only if the two agree. Refused input has to leave the target
 * empty.
 */
#include "media/core/VSampleInfoRects.h"
#include "media/core/VSampleWindowList.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Encodes with encode, then decodes the bytes into into; answers decode's result.
VResult roundTrip(MDataCoding* object, MDataCoding* into, std::string* bytes = nullptr)
{
    VBinaryEncoder encoder;
    EXPECT_EQ(object->encode(&encoder), 0);
    // Keeps the encoded bytes in a string that lives until decoding is done and can also be handed
    // to the caller.
    std::string kept(reinterpret_cast<const char*>(encoder.data()->bytes()), encoder.data()->length());
    if (bytes)
        *bytes = kept;
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    EXPECT_EQ(decoder->setData(kept.data(), kept.size()), 0);
    return into->decode(decoder.get());
}

TEST(VSampleAttachmentsTest, WindowsRoundTrip)
{
    // Ten values go in, but the null name and the memory usage of 123 are not encoded, which is
    // why the decoder counts 8 fields below.
    VSmartPtr<VSampleWindowInfo> untitled = newObject<VSampleWindowInfo>(42u, true, -5, 0.1, 2.0, 300.5, 400.0, 777u,
        123u, nullptr);
    VSmartPtr<VSampleWindowInfo> back = newObject<VSampleWindowInfo>();
    back->name = VSTR("old");
    VBinaryEncoder encoder;
    ASSERT_EQ(untitled->encode(&encoder), 0);
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    ASSERT_EQ(decoder->setData(encoder.data()->bytes(), encoder.data()->length()), 0);
    EXPECT_EQ(decoder->fieldCount(), 8);
    back->name = nullptr;
    ASSERT_EQ(back->decode(decoder.get()), 0);
    EXPECT_EQ(back->windowNumber, 42u);
    EXPECT_TRUE(back->storeType);
    EXPECT_EQ(back->layer, -5);
    // Coordinates are stored as floats, so 0.1 returns with float precision, while 300.5 has an
    // exact float form and compares equal as it is.
    EXPECT_EQ(back->x, double(0.1f));
    EXPECT_EQ(back->width, 300.5);
    EXPECT_EQ(back->ownerPID, 777u);
    // The 123 never reached the bytes, so the decoded object keeps 0.
    EXPECT_EQ(back->memoryUsage, 0u);
    EXPECT_EQ(back->name, nullptr);

    VSmartPtr<VMutableArray> windows = VMutableArray::array();
    windows->addObject(untitled);
    windows->addObject(newObject<VSampleWindowInfo>(7u, false, 0, 1, 1, 1, 1, 1u, 0u, VSTR("Title")));
    VSmartPtr<VSampleWindowList> list = newObject<VSampleWindowList>(windows.get());
    VSmartPtr<VSampleWindowList> decoded = newObject<VSampleWindowList>();
    ASSERT_EQ(roundTrip(list.get(), decoded.get()), 0);
    ASSERT_EQ(decoded->windows()->count(), 2);
    VSampleWindowInfo* second = vCast<VSampleWindowInfo>(decoded->windows()->rawObjectAtIndex(1));
    EXPECT_STREQ(second->name->UTF8String(), "Title");

    VSmartPtr<VSampleWindowList> empty = newObject<VSampleWindowList>(VMutableArray::array().get());
    VBinaryEncoder refused;
    // A list without windows is an encoding error, whether its array is empty or, as in the next
    // check, was never set.
    EXPECT_EQ(empty->encode(&refused), kVResultFail);
    EXPECT_EQ(newObject<VSampleWindowList>()->encode(&refused), kVResultFail);
    VSmartPtr<VBinaryDecoder> nothing = newObject<VBinaryDecoder>();
    // These bytes hold only field 1 with the value 1, so decoding finds no window list and the
    // target's array stays null.
    ASSERT_EQ(nothing->setData("\x10\x02", 2), 0);
    VSmartPtr<VSampleWindowList> stays = newObject<VSampleWindowList>();
    EXPECT_EQ(stays->decode(nothing.get()), kVResultFail);
    EXPECT_EQ(stays->windows(), nullptr);
    EXPECT_EQ(VClassFactory::create<VSampleWindowList>() != nullptr, true);
}

TEST(VSampleAttachmentsTest, RectanglesAndTheirCount)
{
    VSmartPtr<VSampleInfoRects> rects = newObject<VSampleInfoRects>();
    rects->rects().append(VIntRect { 1, 2, 3, 4 });
    rects->rects().append(VIntRect { -1, 0, 1920, 1080 });
    // The extreme values prove that all 64 bits and the sign survive.
    rects->rects().append(VIntRect { INT64_MAX, INT64_MIN, 0, 5 });
    VSmartPtr<VSampleInfoRects> back = newObject<VSampleInfoRects>();
    std::string bytes;
    ASSERT_EQ(roundTrip(rects.get(), back.get(), &bytes), 0);
    // Field 0 = 3, then a 96-byte field 1 of little-endian integers.
    EXPECT_EQ(bytes.substr(0, 5), std::string("\x00\x06\x16\xc0\x01", 5));
    // The low byte of the first rectangle's first value, 1, comes first.
    EXPECT_EQ(bytes[5], 1);
    ASSERT_EQ(back->rects().count(), 3u);
    EXPECT_EQ(back->rects()[1], (VIntRect { -1, 0, 1920, 1080 }));
    EXPECT_EQ(back->rects()[2], (VIntRect { INT64_MAX, INT64_MIN, 0, 5 }));
    EXPECT_STREQ(rects->description()->UTF8String(),
        "VSampleInfoRects[0] 1:2 3:4\nVSampleInfoRects[1] -1:0 1920:1080\n"
        "VSampleInfoRects[2] 9223372036854775807:-9223372036854775808 0:5\n");

    // The count must match field 1 exactly; nothing is sized from the count.
    struct Case {
        int32_t count;
        size_t bytes;
    };
    // Each rectangle takes 32 bytes: 3 would need 96 rather than 64, and 33 is one too many for 1.
    // The largest count times 32 exceeds 32 bits, so a narrow multiplication could hide the
    // mismatch, and -1 checks that a negative count is refused even with an empty block.
    for (const Case& c : { Case { 3, 64 }, Case { 2147483647, 32 }, Case { -1, 0 }, Case { 1, 33 } }) {
        VBinaryEncoder encoder;
        ASSERT_EQ(encoder.writeInt32(c.count, 0), 0);
        std::string payload(c.bytes, '\x01');
        ASSERT_EQ(encoder.writeBytes(payload.data(), payload.size(), 1), 0);
        VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
        ASSERT_EQ(decoder->setData(encoder.data()->bytes(), encoder.data()->length()), 0);
        VSmartPtr<VSampleInfoRects> refused = newObject<VSampleInfoRects>();
        EXPECT_EQ(refused->decode(decoder.get()), kVResultFail) << c.count;
        // No rectangles may be left behind, not even those that the block could have filled.
        EXPECT_EQ(refused->rects().count(), 0u);
    }
}

}
