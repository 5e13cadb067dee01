/*
 * Tests Base64 encoding and decoding against the standard's vectors, by round trips, and against
 * Python. Small helpers turn text into data objects and back, and the encoder is checked both as a
 * new string and as an append to existing data. The decoding tests fix which malformed texts are
 * refused with null and which are accepted.
 */
#include "foundation/runtime/crypto/VBase64.h"

#include "foundation/containers/VData.h"
#include "foundation/runtime/crypto/test/VCryptoTestSupport.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

VSmartPtr<VData> dataOf(const std::string& text) { return VData::dataWithBytes(text.data(), text.size()); }

// Null becomes a visible marker, so a failed decode cannot pass for an empty result.
std::string textOf(const VData* data)
{
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length())) : "<null>";
}

VSmartPtr<VMutableData> decode(const char* text)
{
    VSmartPtr<VString> string = VString::stringWithUTF8String(text);
    return base64DecodeString(string.get());
}

// The test vectors of RFC 4648, section 10, both ways.
TEST(VBase64Test, VectorsOfTheStandard)
{
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VData> plain = dataOf(c.plain);
        EXPECT_STREQ(base64EncodeToString(plain.get())->UTF8String(), c.encoded);

        // The two bytes already present show that appending keeps the earlier contents.
        VSmartPtr<VMutableData> buffer = VMutableData::dataWithBytes("xy", 2);
        base64EncodeAppend(plain.get(), buffer.get());
        EXPECT_EQ(textOf(buffer.get()), std::string("xy") + c.encoded);

        VSmartPtr<VMutableData> decoded = decode(c.encoded);
        ASSERT_TRUE(decoded) << c.encoded;
        EXPECT_EQ(textOf(decoded.get()), c.plain);
    }
}

TEST(VBase64Test, EveryByteValueRoundTrips)
{
    uint8_t all[256];
    // Values run downward from 255, so only the full 256 bytes include the value 0.
    for (int i = 0; i < 256; ++i)
        all[i] = uint8_t(255 - i);
    // These lengths leave 2, 0 and 1 bytes after the last full group of three, so each padding
    // form occurs. They encode to 340, 340 and 344 characters.
    for (size_t length : { size_t(254), size_t(255), size_t(256) }) {
        VSmartPtr<VData> data = VData::dataWithBytes(all, length);
        VSmartPtr<VMutableString> text = base64EncodeToString(data.get());
        EXPECT_EQ(text->length(), (length + 2) / 3 * 4);
        VSmartPtr<VMutableData> back = base64DecodeString(text.get());
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->isEqual(data.get())) << length;
    }
}

// Only "=" at the very end is dropped; one followed by other characters is refused, as in
// "Zg==Zg==". In "Zh" the values 25 and 33 give the bits 011001 100001: the first eight make "f"
// and the last four are ignored.
TEST(VBase64Test, DecodingIsStrictInsideAndLenientAtTheEnd)
{
    struct Case {
        const char* text;
        const char* plain; // null: the text is refused
    } cases[] = {
        { "Zm9v\n", nullptr },
        { "Zm 9v", nullptr },
        { "Zm9v-_", nullptr },
        { "Zg==Zg==", nullptr },
        { "Z=9v", nullptr },
        { "Zm9v*", nullptr },
        // Any number of trailing "=" is dropped.
        { "Zg===", "f" },
        { "Zm9v====", "foo" },
        { "===", "" },
        // A last group of one character is ignored; leftover low bits are
        // not checked.
        { "Zm9vY", "foo" },
        { "Zh", "f" },
        { "Zm9=", "fo" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableData> decoded = decode(c.text);
        if (!c.plain) {
            EXPECT_FALSE(decoded) << c.text;
            continue;
        }
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(textOf(decoded.get()), c.plain) << c.text;
    }
    // A character counts by the low 8 bits of its code unit: U+0141 reads as
    // "A" (0x41).
    VSmartPtr<VMutableData> wide = decode("\xC5\x81\xC5\x81==");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->length(), 1u);
    EXPECT_EQ(wide->bytes()[0], 0);

    // A null string decodes like an empty one: empty data, not null.
    VSmartPtr<VMutableData> none = base64DecodeString(nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->length(), 0u);
}

TEST(VBase64Test, CharacterValues)
{
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(base64CharValue(VUnichar(alphabet[i])), i);
    // The last two values have 0x41 as their low byte but are still refused: base64CharValue looks
    // at the whole code unit, unlike the string decoder above.
    for (VUnichar c : { VUnichar('='), VUnichar('-'), VUnichar('_'), VUnichar(' '), VUnichar(0), VUnichar(0x141),
             VUnichar(0xFF41) })
        EXPECT_EQ(base64CharValue(c), -1) << int(c);
}

// Both directions against python3's base64 module on random bytes.
TEST(VBase64Test, AgreesWithPythonOnRandomBytes)
{
    // The script is passed inside single quotes, so it must contain none itself. Its fixed seed
    // repeats the same bytes on every run.
    std::string script = "import base64,random,sys\n"
                         "r=random.Random(7)\n"
                         "for n in (1,2,3,57,58,1000):\n"
                         "  b=bytes(r.getrandbits(8) for _ in range(n))\n"
                         "  print(b.hex(), base64.b64encode(b).decode())\n";
    std::string output = cryptotest::run("python3 -c '" + script + "'");
    ASSERT_FALSE(output.empty()) << "python3 is needed";
    size_t lines = 0;
    // Each line holds the hex bytes, a space and the encoded text. The loop needs the newline that
    // print puts after each one to move on.
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        std::string line = output.substr(at, end - at);
        at = end + 1;
        size_t space = line.find(' ');
        std::vector<uint8_t> plain = cryptotest::bytes(line.substr(0, space));
        std::string encoded = line.substr(space + 1);
        VSmartPtr<VData> data = VData::dataWithBytes(plain.data(), plain.size());
        EXPECT_EQ(base64EncodeToString(data.get())->UTF8String(), encoded);
        VSmartPtr<VMutableData> back = decode(encoded.c_str());
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->isEqual(data.get()));
        ++lines;
    }
    // One line for each of the six lengths; fewer would mean the output was cut short.
    EXPECT_EQ(lines, 6u);
}

}
