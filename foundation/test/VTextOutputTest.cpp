/*
 * Tests the writers behind MTextOutput: VTextToStream, which encodes text as UTF-8 and passes it
 * to a stream, VTextToString, which appends to a mutable string, and the console output. A
 * recording stream keeps each write apart, so the tests can check the bytes, how they were
 * divided, and what had gone out before an error. Text in front of a bad surrogate is expected to
 * be written already when the failure is returned. Formatted output is judged against what VString
 * makes of the same format and arguments.
 */
#include "foundation/text/VTextOutput.h"

#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileOutputStream.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps every write apart, so that tests see how the bytes were handed on.
class VRecordingStream : public VOutputStream {
    V_OBJECT(VRecordingStream, VOutputStream)
public:
    VResult write(const void* bytes, uint64_t length) override
    {
        // The bytes are copied, since the caller may reuse its buffer. They are recorded even if
        // failWith makes the call fail.
        writes.emplace_back(static_cast<const char*>(bytes), length);
        return failWith;
    }

    std::string all() const
    {
        std::string joined;
        for (const std::string& piece : writes)
            joined += piece;
        return joined;
    }

    std::vector<std::string> writes;
    int32_t failWith = 0;
};

// Building from units allows unpaired surrogates, which valid UTF-8 text can't express.
VSmartPtr<VString> stringOfUnits(std::vector<VUnichar> units)
{
    VSmartPtr<VMutableString> string = VMutableString::string();
    string->appendCharacters(units.data(), units.size());
    return string;
}

// A plain struct and not a gtest fixture class, so one test can make several, each with an empty
// recording.
struct TextToStreamFixture {
    TextToStreamFixture()
    {
        stream = newObject<VRecordingStream>();
        output = VTextToStream::textOutputWithStream(stream);
    }
    VSmartPtr<VRecordingStream> stream;
    VSmartPtr<VTextToStream> output;
};

TEST(VTextToStreamTest, EncodesStringsAsUTF8)
{
    TextToStreamFixture f;
    EXPECT_EQ(f.output->writeString(stringOfUnits({ 0xD83D, 0xDE00 })).m_code, 0);
    EXPECT_EQ(f.stream->all(), "\xF0\x9F\x98\x80");

    TextToStreamFixture cut;
    // Three units cut the pair after its high half. The call fails, yet 'a' and the two bytes of
    // 0xE9 are already out and stay there.
    EXPECT_EQ(cut.output->writeStringRange(stringOfUnits({ 'a', 0x00E9, 0xD83D, 0xDE00 }), 0, 3).m_code, kVResultFail);
    EXPECT_EQ(cut.stream->all(), "a\xC3\xA9");

    TextToStreamFixture lone;
    // Writing stops at the lone low surrogate, so the 'y' behind it is never sent.
    EXPECT_EQ(lone.output->writeString(stringOfUnits({ 'x', 0xDC00, 'y' })).m_code, kVResultFail);
    EXPECT_EQ(lone.stream->all(), "x");

    TextToStreamFixture range;
    // The numbers are a start and a length, not a start and an end: 1 and 2 pick "bc".
    EXPECT_EQ(range.output->writeStringRange(stringOfUnits({ 'a', 'b', 'c', 'd' }), 1, 2).m_code, 0);
    EXPECT_EQ(range.stream->all(), "bc");
    EXPECT_EQ(range.output->writeStringRange(stringOfUnits({ 'a' }), 0, 0).m_code, 0);
}

TEST(VTextToStreamTest, AHighSurrogateAtTheEndIsReportedOnTheConsole)
{
    // The verbosity is global, so it is saved here and put back at the end for the tests that
    // follow.
    int32_t verbosity = consoleVerbosity.load();
    struct Case {
        int32_t verbosity;
        bool reported;
    };
    // Verbosity decides only whether the message is printed; the result and the bytes are the same
    // in both cases.
    for (const Case& c : { Case { 3, true }, Case { 2, false } }) {
        consoleVerbosity = c.verbosity;
        TextToStreamFixture f;
        testing::internal::CaptureStdout();
        VResult result = f.output->writeStringRange(stringOfUnits({ 'o', 'k', 0xD83D, 0xDE00 }), 0, 3);
        // Capturing ends before the expectations, so their own failure messages aren't swallowed.
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result.m_code, kVResultFail);
        EXPECT_EQ(f.stream->all(), "ok");
        EXPECT_EQ(printed.find("string ends on high surrogate\n") != std::string::npos, c.reported) << printed;
    }
    consoleVerbosity = verbosity;
}

TEST(VTextToStreamTest, CharactersGoInChunksThatKeepPairsWhole)
{
    TextToStreamFixture f;
    // 169 letters of one byte and a pair of four bytes make 173 bytes. The second write must hold
    // the pair alone: the first chunk is closed before the high surrogate, not between the two
    // halves.
    std::vector<VUnichar> units(169, 'a');
    units.push_back(0xD83D);
    units.push_back(0xDE00);
    EXPECT_EQ(f.output->writeCharacters(units.data(), units.size()).m_code, 0);
    ASSERT_EQ(f.stream->writes.size(), 2u);
    EXPECT_EQ(f.stream->all().size(), 173u);
    EXPECT_EQ(f.stream->writes[1], "\xF0\x9F\x98\x80");

    TextToStreamFixture many;
    // Each unit takes two bytes in UTF-8, so 400 units give 800 bytes. The underscore is there
    // because long is a keyword.
    std::vector<VUnichar> long_(400, 0x00E9);
    EXPECT_EQ(many.output->writeCharacters(long_.data(), long_.size()).m_code, 0);
    EXPECT_EQ(many.stream->writes.size(), 3u);
    EXPECT_EQ(many.stream->all().size(), 800u);

    TextToStreamFixture bad;
    std::vector<VUnichar> unpaired = { 'o', 'k', 0xD800, 'z' };
    EXPECT_EQ(bad.output->writeCharacters(unpaired.data(), unpaired.size()).m_code, kVResultFail);
    EXPECT_EQ(bad.stream->all(), "ok");
    // A null pointer is accepted when the length is 0.
    EXPECT_EQ(bad.output->writeCharacters(nullptr, 0).m_code, 0);
}

TEST(VTextToStreamTest, CStringsStreamsAndFailures)
{
    // Without a stream, each of these calls answers "not ready".
    VSmartPtr<VTextToStream> none = newObject<VTextToStream>();
    EXPECT_EQ(none->writeCString("x", 4).m_code, kVResultNotReady);
    EXPECT_EQ(none->writeUTF8Bytes("x", 1).m_code, kVResultNotReady);
    EXPECT_EQ(none->writeCharacter('x').m_code, kVResultNotReady);

    TextToStreamFixture f;
    // Encoding 1 is turned down before anything reaches the stream, while 4 is accepted below.
    EXPECT_EQ(f.output->writeCString("abc", 1).m_code, kVResultNotImplemented);
    EXPECT_TRUE(f.stream->writes.empty());
    EXPECT_EQ(f.output->writeUTF8CString("h\xC3\xA9").m_code, 0);
    EXPECT_EQ(f.output->writeCStringWithLength("xyz", 2, 4).m_code, 0);
    // Raw bytes are handed on unchecked: 0xFF can't occur in UTF-8 and still arrives.
    EXPECT_EQ(f.output->writeUTF8Bytes("\xFF", 1).m_code, 0);
    EXPECT_EQ(f.stream->all(), "h\xC3\xA9xy\xFF");

    // From here on the stream refuses every write, and its own code must come back unchanged
    // through each kind of call.
    f.stream->failWith = kVResultFileIOError;
    EXPECT_EQ(f.output->writeCharacter('q').m_code, kVResultFileIOError);
    EXPECT_EQ(f.output->writeCharacterRepeated('q', 3).m_code, kVResultFileIOError);
    EXPECT_EQ(f.output->writeString(VSTR("abc")).m_code, kVResultFileIOError);
}

TEST(VTextToStreamTest, RepeatedCharactersWriteOneAtATime)
{
    TextToStreamFixture f;
    EXPECT_EQ(f.output->writeCharacterRepeated('-', 3).m_code, 0);
    // Three separate writes of one character, not one write of three.
    EXPECT_EQ(f.stream->writes, (std::vector<std::string> { "-", "-", "-" }));
    EXPECT_EQ(f.output->writeCharacterRepeated('-', 0).m_code, 0);
    // A repeat count of 0 succeeds without touching the stream, so the count stays at three.
    EXPECT_EQ(f.stream->writes.size(), 3u);
}

// The text-output build of the format engine gives the same text as the
// string build.
TEST(VTextToStreamTest, FormatsMatchTheStringBuild)
{
    VSmartPtr<VString> object = VSTR("described");
    // Each format runs twice, once as a C string and once as a VString, with a new fixture each
    // time so that the outputs don't mix.
    auto check = [&](const char* format, auto... arguments) {
        TextToStreamFixture f;
        EXPECT_EQ(f.output->writeCFormat(format, arguments...).m_code, 0);
        VSmartPtr<VString> expected = VString::stringWithCStringFormat(format, arguments...);
        // The string is dereferenced next, so a null one has to end this check here.
        ASSERT_TRUE(expected);
        EXPECT_EQ(f.stream->all(), std::string(expected->UTF8String())) << format;

        TextToStreamFixture g;
        VSmartPtr<VString> stringFormat = VString::stringWithUTF8String(format);
        EXPECT_EQ(g.output->writeFormat(stringFormat.get(), arguments...).m_code, 0);
        EXPECT_EQ(g.stream->all(), std::string(expected->UTF8String())) << format;
    };
    check("plain text");
    check("%d|%5d|%-5d|%05d", 42, -7, 3, 12);
    // %lld takes a long long, and -9000000000 doesn't fit in 32 bits.
    check("%u %x %X %lld", 7u, 255u, 255u, (long long)-9000000000LL);
    check("[%s] [%10s] [%-4s]", "h\xC3\xA9llo", "pad", "ab");
    check("%.3f %c %%", 3.14159, 'z');
    // Variadic arguments get no conversion to the type that the format expects, so both pointers
    // are cast to MObject*, the null one included.
    check("%N and %N", static_cast<MObject*>(object.get()), static_cast<MObject*>(nullptr));
    // Multi-byte text must come through both from the format itself and from an argument.
    check("caf\xC3\xA9 %s", "\xF0\x9F\x98\x80");
}

TEST(VTextToStringTest, AppendsToItsString)
{
    VSmartPtr<VTextToString> none = newObject<VTextToString>();
    EXPECT_EQ(none->writeCString("x", 4).m_code, kVResultNotReady);

    VSmartPtr<VMutableString> target = VMutableString::string();
    // All the calls below add to this one target, so the text compared at the end also checks
    // their order.
    VSmartPtr<VTextToString> output = VTextToString::textOutputWithString(target);
    EXPECT_EQ(output->writeCString("a", 4).m_code, 0);
    EXPECT_EQ(output->writeString(VSTR("bc")).m_code, 0);
    // Start 1 and length 3 pick "def" out of "xdefx".
    EXPECT_EQ(output->writeStringRange(VSTR("xdefx"), 1, 3).m_code, 0);
    VUnichar units[] = { 'g', 0x00E9 };
    EXPECT_EQ(output->writeCharacters(units, 2).m_code, 0);
    EXPECT_EQ(output->writeUTF8Bytes("\xC3\xA9", 2).m_code, 0);
    EXPECT_EQ(output->writeCharacter('!').m_code, 0);
    EXPECT_EQ(output->writeCharacterRepeated('.', 3).m_code, 0);
    EXPECT_EQ(output->writeCFormat(" %d", 5).m_code, 0);
    EXPECT_EQ(output->writeFormat(VSTR(" %s"), "six").m_code, 0);
    // The first two-byte character comes from writeCharacters, the second from writeUTF8Bytes.
    EXPECT_EQ(std::string(target->UTF8String()), "abcdefg\xC3\xA9\xC3\xA9!... 5 six");

    VSmartPtr<VMutableString> other = VMutableString::string();
    // Later writes go to the new string alone, which is why it holds just "new".
    output->setString(other);
    EXPECT_EQ(output->writeCString("new", 4).m_code, 0);
    EXPECT_EQ(std::string(other->UTF8String()), "new");
    EXPECT_EQ(output->string(), other);
    EXPECT_NE(vCast<MTextOutput>(output.get()), nullptr);
}

TEST(VTextOutputTest, TheConsoleWritesToStandardOutput)
{
    MTextOutput* console = consoleTextOutput();
    ASSERT_NE(console, nullptr);
    // Repeated calls give the same object.
    EXPECT_EQ(console, consoleTextOutput());
    // Follows the chain from the interface to its object, the stream below it and the file handle,
    // down to descriptor 1, standard output. Each ASSERT guards the pointer that the next step
    // uses.
    VTextToStream* stream = vCast<VTextToStream>(console->object());
    ASSERT_NE(stream, nullptr);
    VFileOutputStream* file = vCast<VFileOutputStream>(stream->outputStream().get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileHandle()->fileDescriptor(), 1);
}

}
