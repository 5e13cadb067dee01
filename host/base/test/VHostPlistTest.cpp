/*
 * Checks the binary property list coder from both sides: a sample tree is encoded and decoded by
 * the coder itself, then exchanged with Python's plistlib as an independent reader and writer. A
 * second test feeds it damaged bytes and invalid text and expects refusal. Both tests start from
 * the same sample tree, and hex text carries the bytes to and from the Python process.
 */
#include "host/base/VHostPlist.h"

#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

namespace {

std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

std::vector<uint8_t> unhex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t index = 0; index + 1 < text.size(); index += 2)
        bytes.push_back(uint8_t(std::stoi(text.substr(index, 2), nullptr, 16)));
    return bytes;
}

// The values reach different parts of the format: the name needs UTF-16 with a surrogate pair, 257
// does not fit one byte, 1 << 40 does not fit four, and a count of 20 does not fit the four bits
// beside the type marker.
VHostPlistValue sample()
{
    VHostPlistValue root = VHostPlistValue::makeDictionary();
    root.set("name", VHostPlistValue::makeString("Zoë 🙂"));
    root.set("id", VHostPlistValue::makeInteger(257));
    root.set("big", VHostPlistValue::makeInteger(int64_t(1) << 40));
    root.set("negative", VHostPlistValue::makeInteger(-5));
    root.set("on", VHostPlistValue::makeBool(true));
    VHostPlistValue list = VHostPlistValue::makeArray();
    for (int index = 0; index < 20; ++index)
        list.array.push_back(VHostPlistValue::makeString("item " + std::to_string(index)));
    root.set("list", list);
    VHostPlistValue data;
    data.type = VHostPlistValue::Type::Data;
    // The length is given because the constructor would otherwise stop at the leading zero byte.
    data.bytes = std::string("\x00\x01\xff", 3);
    root.set("data", data);
    return root;
}

}

TEST(VHostPlistTest, RoundTripsAndAgreesWithPythonPlistlib)
{
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(VHostPlistEncode(sample(), &bytes));
    VHostPlistValue back;
    ASSERT_TRUE(VHostPlistDecode(bytes.data(), bytes.size(), &back));
    std::string text;
    EXPECT_TRUE(back.stringForKey("name", &text));
    EXPECT_EQ(text, "Zoë 🙂");
    int64_t number = 0;
    EXPECT_TRUE(back.integerForKey("big", &number));
    EXPECT_EQ(number, int64_t(1) << 40);
    EXPECT_TRUE(back.integerForKey("negative", &number));
    EXPECT_EQ(number, -5);
    ASSERT_NE(back.find("list"), nullptr);
    EXPECT_EQ(back.find("list")->array.size(), 20u);

    // python3's plistlib reads ours and writes what we read.
    std::string script = "import plistlib,sys\n"
                         "v=plistlib.loads(bytes.fromhex(sys.argv[1]))\n"
                         "assert v['name']=='Zo\\u00eb \\U0001F642', v\n"
                         "assert v['id']==257 and v['big']==1<<40 and v['negative']==-5 and v['on'] is True\n"
                         "assert v['list'][19]=='item 19' and v['data']==b'\\x00\\x01\\xff'\n"
                         "v['added']='\\u00e9t\\u00e9'\n"
                         "sys.stdout.write(plistlib.dumps(v, fmt=plistlib.FMT_BINARY).hex())\n";
    std::string output;
    // The bytes go as hex because an argument cannot hold zero bytes. A failed Python assert gives
    // a non-zero exit, and "is True" also rejects an integer 1, which == would accept.
    ASSERT_EQ(runTestCommand({ testPython(), "-c", script, hex(bytes) }, &output), 0);
    std::vector<uint8_t> theirs = unhex(output);
    VHostPlistValue fromPython;
    ASSERT_TRUE(VHostPlistDecode(theirs.data(), theirs.size(), &fromPython));
    EXPECT_TRUE(fromPython.stringForKey("added", &text));
    EXPECT_EQ(text, "été");
    EXPECT_TRUE(fromPython.integerForKey("id", &number));
    EXPECT_EQ(number, 257);
}

TEST(VHostPlistTest, RefusesMalformedInput)
{
    std::vector<uint8_t> good;
    ASSERT_TRUE(VHostPlistEncode(sample(), &good));
    VHostPlistValue value;
    // Every truncation fails cleanly.
    for (size_t length = 0; length < good.size(); ++length)
        EXPECT_FALSE(VHostPlistDecode(good.data(), length, &value)) << length;
    // An array that holds itself is refused by the depth bound.
    std::vector<uint8_t> cycle = unhex("62706c6973743030a10008"
                                       "000000000000010100000000000000010000000000000000000000000000000a");
    // The bytes hold one object at offset 8: a1 00, an array whose single reference is to object
    // 0, itself. Its offsets and counts are in range, so checking those alone would let it
    // through.
    EXPECT_FALSE(VHostPlistDecode(cycle.data(), cycle.size(), &value));
    // An offset table that runs past the end is refused.
    std::vector<uint8_t> bad = good;
    bad[bad.size() - 9] = 0xF0;
    EXPECT_FALSE(VHostPlistDecode(bad.data(), bad.size(), &value));
    // Text that is not UTF-8 is not written.
    std::vector<uint8_t> out;
    EXPECT_FALSE(VHostPlistEncode(VHostPlistValue::makeString("\xff\xfe"), &out));
    // Nor are overlong forms, which would come back as another, shorter text.
    for (const char* overlong : { "\xc1\x81", "\xe0\x81\x81", "\xf0\x80\x81\x81" })
        EXPECT_FALSE(VHostPlistEncode(VHostPlistValue::makeString(overlong), &out)) << overlong;
    // The three texts above are overlong forms of "A" (U+0041). These are U+0080, U+0800 and
    // U+10000, the smallest code points that need two, three and four bytes, and must pass.
    EXPECT_TRUE(VHostPlistEncode(VHostPlistValue::makeString("\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80"), &out));
}
