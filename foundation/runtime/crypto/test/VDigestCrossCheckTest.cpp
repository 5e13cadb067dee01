/*
 * Compares the digests and the CRC-32 with the answers of python3 and the openssl tool, which must
 * be on the machine. The messages come from generators with fixed seeds, so each run hashes the
 * same bytes. For the digests they go into files in a temporary directory that both tools read,
 * and the answers are read back in the order in which the files were named. The CRC test passes
 * its message on the command line instead.
 */
#include "foundation/containers/VData.h"
#include "foundation/runtime/crypto/VCRC.h"
#include "foundation/runtime/crypto/VMD5.h"
#include "foundation/runtime/crypto/VSHA.h"
#include "foundation/runtime/crypto/test/VCryptoTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using cryptotest::hex;

// Random messages around every padding boundary, hashed here and by
// python3's hashlib and the openssl tool.
TEST(VDigestCrossCheckTest, AgreesWithPythonAndOpensslOnRandomInput)
{
    char directory[] = "/tmp/kt-digest-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    uint32_t seed = 2024;
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> messages;
    // These digests append one byte and an 8-byte length, then fill up to 64. 55 bytes just fit
    // one block, as 55 + 9 = 64, while 56 need a second; 119 and 120 are the same edge one block
    // later.
    for (size_t length : { 0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65537, 200003 }) {
        std::vector<uint8_t> message(length);
        for (uint8_t& b : message) {
            seed = seed * 1664525u + 1013904223u;
            b = uint8_t(seed >> 24);
        }
        std::string path = std::string(directory) + "/m" + std::to_string(length);
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_TRUE(file);
        if (length)
            fwrite(message.data(), 1, length, file);
        // Closing flushes the data, which must be on disk before the tools run.
        fclose(file);
        paths.push_back(path);
        messages.push_back(std::move(message));
    }

    std::string files;
    for (const std::string& path : paths)
        files += " " + path;
    std::string python = cryptotest::run("python3 -c 'import hashlib,sys\n"
                                         "for p in sys.argv[1:]:\n"
                                         "  b=open(p,\"rb\").read()\n"
                                         "  print(*(hashlib.new(n,b).hexdigest() for n in (\"md5\",\"sha1\",\"sha224\",\"sha256\")))\n' "
        + files);
    std::istringstream answers(python);
    for (std::string algorithm : { "md5", "sha1", "sha224", "sha256" }) {
        std::string openssl = cryptotest::run("openssl dgst -" + algorithm + " -r" + files);
        std::istringstream lines(openssl);
        for (size_t i = 0; i < messages.size(); ++i) {
            std::string expected;
            lines >> expected;
            std::string path;
            // Each line holds a digest and a file name. The name is read only to step over it to
            // the next digest.
            lines >> path;
            ASSERT_EQ(expected.size() % 2, 0u) << "openssl is needed";
            const std::vector<uint8_t>& message = messages[i];
            std::string ours;
            if (algorithm == "md5") {
                uint8_t digest[16];
                VMD5::digest(message.data(), message.size(), digest);
                ours = hex(digest, 16);
            } else {
                uint32_t bits = algorithm == "sha1" ? 160 : algorithm == "sha224" ? 224 : 256;
                VSmartPtr<VData> digest = VSHA::digest(bits, message.data(), message.size());
                ours = hex(digest->bytes(), digest->length());
            }
            EXPECT_EQ(ours, expected) << algorithm << " of " << message.size() << " bytes";
        }
    }
    // This pass takes python's lines, one per file with four digests in the order asked for. It
    // also goes through the SHA calls that take a VData, where the loop above gave a bit count and
    // raw bytes.
    for (size_t i = 0; i < messages.size(); ++i) {
        std::string md5, sha1, sha224, sha256;
        answers >> md5 >> sha1 >> sha224 >> sha256;
        ASSERT_EQ(md5.size(), 32u) << "python3 is needed";
        uint8_t digest[16];
        VMD5::digest(messages[i].data(), messages[i].size(), digest);
        EXPECT_EQ(hex(digest, 16), md5);
        VSmartPtr<VData> data = VData::dataWithBytes(messages[i].data(), messages[i].size());
        EXPECT_EQ(hex(VSHA::sha1(data.get())->bytes(), 20), sha1);
        EXPECT_EQ(hex(VSHA::sha224(data.get())->bytes(), 28), sha224);
        EXPECT_EQ(hex(VSHA::sha256(data.get())->bytes(), 32), sha256);
    }
    for (const std::string& path : paths)
        remove(path.c_str());
    rmdir(directory);
}

// CRC-32/MPEG-2 is python's binascii.crc32 (the reflected CRC-32) of the
// bit-reversed bytes, bit-reversed and complemented: an independent check of
// the table on random input.
TEST(VDigestCrossCheckTest, CRC32AgreesWithPythonsReflectedCRC)
{
    std::vector<uint8_t> message(4099);
    uint32_t seed = 77;
    for (uint8_t& b : message) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    // The zero padding in rev matters: 1 must become 00000001 before it is turned round into 128.
    // The last XOR undoes the complement that binascii.crc32 puts on its result.
    std::string answer = cryptotest::run("python3 -c 'import binascii,sys\n"
                                         "b=bytes.fromhex(sys.argv[1])\n"
                                         "rev=lambda x,n:int(format(x,\"0%db\"%n)[::-1],2)\n"
                                         "r=binascii.crc32(bytes(rev(c,8) for c in b))\n"
                                         "print(rev(r,32)^0xFFFFFFFF)' "
        + hex(message.data(), message.size()));
    // Stop here on an empty answer, since std::stoul throws when there is no number.
    ASSERT_FALSE(answer.empty()) << "python3 is needed";
    EXPECT_EQ(VCRC::sharedInstance()->crc32(message.data(), int32_t(message.size())), uint32_t(std::stoul(answer)));
}

}
