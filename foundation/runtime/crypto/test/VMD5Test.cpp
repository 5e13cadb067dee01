/*
 * Checks VMD5 through its three ways in: the one-shot digest, the incremental context and the hex
 * digest of a VString. The known digests anchor the one-shot call and the incremental one, and the
 * one-shot call then supplies the expected values for strings that have no published digest.
 * Digests are compared as hex text, so a failure prints readable values.
 */
#include "foundation/runtime/crypto/VMD5.h"

#include "foundation/runtime/crypto/test/VCryptoTestSupport.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using cryptotest::hex;

// The test suite of RFC 1321, appendix A.5.
TEST(VMD5Test, DigestMatchesTheTestSuiteOfTheStandard)
{
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "a", "0cc175b9c0f1b6a831c399e269772661" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f" },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a" },
    };
    // For the empty input the inner loop never runs, so finishContext is also tested on a context
    // that was fed nothing.
    for (const Case& c : cases) {
        uint8_t digest[16];
        VMD5::digest(c.input, strlen(c.input), digest);
        EXPECT_EQ(hex(digest, 16), c.digest) << c.input;

        // The same bytes fed in pieces of every size give the same digest.
        for (size_t piece = 1; piece <= 65; piece += 7) {
            // Each piece size gets a fresh object, so no state carries over from the size before.
            // The sizes run 1, 8, 15 and so on up to 64, which is one whole MD5 block: the 80-byte
            // input then arrives as 64 and 16 bytes.
            VSmartPtr<VMD5> md5 = newObject<VMD5>();
            size_t length = strlen(c.input);
            for (size_t at = 0; at < length; at += piece)
                md5->updateContext(c.input + at, std::min(piece, length - at));
            uint8_t incremental[16];
            md5->finishContext(incremental);
            EXPECT_EQ(hex(incremental, 16), c.digest) << c.input << " in pieces of " << piece;
        }
    }
}

TEST(VMD5Test, HexDigestOfStringHashesTheUTF8BytesInTheCaseAsked)
{
    VSmartPtr<VString> empty = VString::string();
    EXPECT_STREQ(VMD5::hexDigestOfString(empty.get(), false)->UTF8String(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_STREQ(VMD5::hexDigestOfString(empty.get(), true)->UTF8String(), "D41D8CD98F00B204E9800998ECF8427E");
    // U+00E9 is the two bytes C3 A9 in UTF-8.
    VSmartPtr<VString> accented = VString::stringWithUTF8String("\xC3\xA9");
    uint8_t expected[16];
    VMD5::digest("\xC3\xA9", 2, expected);
    // The std::string on the right makes this a comparison of text, not of pointers.
    EXPECT_EQ(VMD5::hexDigestOfString(accented.get(), false)->UTF8String(), hex(expected, 16));

    // A string holding U+0000 is hashed whole.
    const VUnichar units[] = { 'a', 0, 'b' };
    VSmartPtr<VMutableString> withNul = VMutableString::string();
    withNul->appendCharacters(units, 3);
    // The length is given as 3 because strlen would stop at the NUL and count 1.
    VMD5::digest("a\0b", 3, expected);
    EXPECT_EQ(VMD5::hexDigestOfString(withNul.get(), false)->UTF8String(), hex(expected, 16));
}

}
