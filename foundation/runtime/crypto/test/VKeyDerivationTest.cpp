/*
 * Checks pbkdf2HmacSha256 against published vectors, against Python's hashlib and at the edges of
 * its input range. Test strings go through derive, which wraps them as VData, runs the derivation
 * and turns the result into text, so that keys and failures are compared the same way. One test
 * starts python3 and fails on a machine without it.
 */
#include "foundation/runtime/crypto/VKeyDerivation.h"

#include "foundation/containers/VData.h"
#include "foundation/runtime/crypto/test/VCryptoTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Passes the string's own size, so a NUL inside a password or salt stays part of the input.
VSmartPtr<VData> dataOf(const std::string& text) { return VData::dataWithBytes(text.data(), text.size()); }

std::string derive(const std::string& password, const std::string& salt, uint32_t iterations, uint64_t length)
{
    VSmartPtr<VData> key = pbkdf2HmacSha256(dataOf(password).get(), dataOf(salt).get(), iterations, length);
    // "null" can't be mistaken for a key, since hex text holds none of the letters n, u and l.
    return key ? cryptotest::hex(key->bytes(), key->length()) : "null";
}

// The PBKDF2-HMAC-SHA256 vectors of RFC 7914, section 11, and those of
// RFC 6070's inputs with SHA-256 in place of SHA-1.
TEST(VKeyDerivationTest, PublishedVectors)
{
    // The lengths cover whole and cut output blocks: SHA-256 gives 32 bytes a block, so 64 takes
    // two blocks, 40 takes one and 8 bytes of the second, and 16 takes half of the first.
    // Passwords and salts are std::string with explicit sizes where they hold a NUL.
    struct Case {
        std::string password;
        std::string salt;
        uint32_t iterations;
        uint64_t length;
        const char* key;
    } cases[] = {
        { "passwd", "salt", 1, 64,
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783" },
        { "Password", "NaCl", 80000, 64,
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d" },
        { "password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af" },
        { "password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69" },
        { "password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43" },
        { "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
            "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9" },
        { std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "89b69d0516f829893c696226650a8687" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(derive(c.password, c.salt, c.iterations, c.length), c.key) << c.password;
}

// The settings password's own parameters: a 12-byte salt, 5000 iterations
// and 32 bytes, checked against python3's hashlib.
TEST(VKeyDerivationTest, SettingsPasswordParametersAgreeWithPython)
{
    // The empty end argument keeps print from adding a newline, which would make the output 65
    // characters instead of 64.
    std::string expected = cryptotest::run(
        "python3 -c 'import hashlib; print(hashlib.pbkdf2_hmac(\"sha256\", b\"secret\", b\"quirkbrownfx\", 5000, "
        "32).hex(), end=\"\")'");
    ASSERT_EQ(expected.size(), 64u) << "python3 is needed";
    EXPECT_EQ(derive("secret", "quirkbrownfx", 5000, 32), expected);
    // Pins the value itself, so that a change in both implementations at once would still show.
    EXPECT_EQ(expected, "3bba6b00cbddf34aff099a06149bac8b022e3b199c3f30a14353a31277e5103d");
}

TEST(VKeyDerivationTest, EmptyInputsAndFailures)
{
    // An empty password and salt are valid inputs.
    std::string empty = derive("", "", 1, 32);
    EXPECT_EQ(empty, "f7ce0b653d2d72a4108cf5abe912ffdd777616dbbb27a70e8204f3ae2d0f6fad");
    // Null data objects must count as empty ones and give the same key, not a failure.
    VSmartPtr<VData> fromNulls = pbkdf2HmacSha256(nullptr, nullptr, 1, 32);
    ASSERT_TRUE(fromNulls);
    EXPECT_EQ(cryptotest::hex(fromNulls->bytes(), fromNulls->length()), empty);

    // Zero iterations and a zero length are refused with a null result.
    EXPECT_EQ(derive("password", "salt", 0, 32), "null");
    EXPECT_EQ(derive("password", "salt", 1, 0), "null");
}

}
