/*
 * Tests two readers behind MTextInput: VStreamToString, which decodes the bytes of a stream, and
 * VStringTextInput, which walks a string. Both hand out UTF-16 units or whole code points, one for
 * each call, with success, failure or the end given in the VResult. The tests care as much about
 * what follows a failure as about the failure itself, since reading is expected to go on.
 */
#include "foundation/text/VTextInput.h"

#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts the reads that reach the stream under the text input.
class VCountingInput : public VDataInputStream {
    V_OBJECT(VCountingInput, VDataInputStream)
public:
    VCountingInput(const void* bytes, uint64_t length) : VDataInputStream(bytes, length) { }

    VResult read(void* buffer, uint64_t length, uint64_t* count) override
    {
        // Counted before forwarding, so a read that only finds the end counts too.
        ++reads;
        return VDataInputStream::read(buffer, length, count);
    }

    int reads = 0;
};

// With encoding 4 the tests expect UTF-8 decoding, with 1 one unit for each byte. Pass stream to
// keep hold of the counting input below the decoder.
VSmartPtr<VStreamToString> decoder(const std::string& bytes, int32_t encoding, VSmartPtr<VCountingInput>* stream = nullptr)
{
    // The bytes outlive the stream: each test keeps its string.
    VSmartPtr<VCountingInput> input = newObject<VCountingInput>(bytes.data(), bytes.size());
    if (stream)
        *stream = input;
    return VStreamToString::textInputWithStream(input, encoding);
}

// Failure codes are negative and the units are not, so one list can hold both in reading order.
// Only the end of input stops the loop early; the limit bounds an input that never reports it.
std::vector<int32_t> readAllUnits(MTextInput* input, int limit = 64)
{
    std::vector<int32_t> results;
    for (int i = 0; i < limit; ++i) {
        VUnichar unit = 0;
        VResult result = input->readCharacter(&unit);
        results.push_back(result.m_code < 0 ? result.m_code : int32_t(unit));
        if (result.m_code == kVResultEOF)
            break;
    }
    return results;
}

TEST(VStreamToStringTest, DecodesUTF8IntoUnits)
{
    std::string bytes = "\xF0\x9F\x98\x80";
    VSmartPtr<VCountingInput> stream;
    VSmartPtr<VStreamToString> input = decoder(bytes, 4, &stream);
    VUnichar unit = 0;
    EXPECT_EQ(input->readCharacter(&unit).m_code, 0);
    EXPECT_EQ(unit, 0xD83D);
    // These four bytes are U+1F600, which needs the two units 0xD83D and 0xDE00. The second must
    // come from what is already decoded, without another read.
    int readsAfterFirst = stream->reads;
    EXPECT_EQ(input->readCharacter(&unit).m_code, 0);
    EXPECT_EQ(unit, 0xDE00);
    EXPECT_EQ(stream->reads, readsAfterFirst);
    EXPECT_EQ(input->readCharacter(&unit).m_code, kVResultEOF);

    struct Case {
        std::string bytes;
        std::vector<int32_t> expected;
    };
    // Some literals are split because a hex escape swallows every hex digit after it: "\x80B"
    // would be a single escape. The three bytes of the surrogate give one failure, not three, and
    // the cut sequence gives the end, not a failure.
    std::vector<Case> cases = {
        { "A\xC3\xA9\xE2\x82\xAC", { 'A', 0xE9, 0x20AC, kVResultEOF } },
        // A stray continuation byte fails alone; reading goes on after it.
        { "\x80" "B", { kVResultFail, 'B', kVResultEOF } },
        // An encoded surrogate does not decode.
        { "\xED\xA0\x80" "C", { kVResultFail, 'C', kVResultEOF } },
        // A sequence cut by the end of the stream.
        { "D\xE2\x82", { 'D', kVResultEOF } },
        { "", { kVResultEOF } },
    };
    for (const Case& c : cases) {
        VSmartPtr<VStreamToString> each = decoder(c.bytes, 4);
        EXPECT_EQ(readAllUnits(each.get()), c.expected);
    }
}

TEST(VStreamToStringTest, OtherEncodingsHandOutBytes)
{
    // 0xE9 followed by 'a' is not valid UTF-8, so getting 0xE9 back shows that nothing was
    // decoded.
    std::string bytes = "\xE9" "a";
    VSmartPtr<VStreamToString> input = decoder(bytes, 1);
    EXPECT_EQ(readAllUnits(input.get()), (std::vector<int32_t> { 0xE9, 'a', kVResultEOF }));
}

TEST(VStreamToStringTest, CodePoints)
{
    std::string bytes = "\xC3\xA9\xF0\x9F\x98\x80" "z\xFF";
    VSmartPtr<VStreamToString> input = decoder(bytes, 4);
    uint32_t point = 0;
    EXPECT_EQ(input->readCodePoint(&point).m_code, 0);
    EXPECT_EQ(point, 0xE9u);
    EXPECT_EQ(input->readCodePoint(&point).m_code, 0);
    EXPECT_EQ(point, 0x1F600u);
    // A null pointer is allowed: the 'z' is read and dropped, which leaves 0xFF for the next call.
    EXPECT_EQ(input->readCodePoint(nullptr).m_code, 0);
    EXPECT_EQ(input->readCodePoint(&point).m_code, kVResultFail);
    EXPECT_EQ(input->readCodePoint(&point).m_code, kVResultEOF);

    // An input without a stream answers "not ready" instead of failing on the missing stream.
    VSmartPtr<VStreamToString> none = newObject<VStreamToString>();
    EXPECT_EQ(none->readCharacter(nullptr).m_code, kVResultNotReady);
}

TEST(VStringTextInputTest, UnitsAndCodePoints)
{
    // Four units make three code points: 'a', the pair, and a low surrogate left over.
    VUnichar pair[] = { 'a', 0xD83D, 0xDE00, 0xDE00 };
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCharacters(pair, 4);
    VSmartPtr<VStringTextInput> input = VStringTextInput::textInputWithString(text);
    uint32_t point = 0;
    EXPECT_EQ(input->readCodePoint(&point).m_code, 0);
    EXPECT_EQ(point, uint32_t('a'));
    EXPECT_EQ(input->readCodePoint(&point).m_code, 0);
    EXPECT_EQ(point, 0x1F600u);
    // A lone low surrogate is handed out as it is.
    EXPECT_EQ(input->readCodePoint(&point).m_code, 0);
    EXPECT_EQ(point, 0xDE00u);
    EXPECT_EQ(input->readCodePoint(&point).m_code, kVResultEOF);

    VUnichar bad[] = { 0xD83D, 0x0041 };
    VSmartPtr<VMutableString> badText = VMutableString::string();
    badText->appendCharacters(bad, 2);
    // The old text was read to its end, so setString must also start again from the first unit.
    input->setString(badText);
    EXPECT_EQ(input->readCodePoint(&point).m_code, kVResultFail);
    // The failure is logged as well, and 0x0041 appears there as decimal 65. Only the last line is
    // looked at, so nothing else may log between the read and this point.
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    ASSERT_TRUE(lines);
    ASSERT_GT(lines->count(), 0);
    VSmartPtr<VString> last = lines->lastObject().cast<VString>();
    EXPECT_TRUE(last->hasSuffix(VSTR("bad low surrogate 65"))) << last->UTF8String();

    // The failure above must not stick to the input once it has a new string.
    input->setString(VSTR("xy"));
    EXPECT_EQ(readAllUnits(input.get()), (std::vector<int32_t> { 'x', 'y', kVResultEOF }));
}

}
