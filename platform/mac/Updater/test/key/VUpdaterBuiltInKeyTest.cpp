// The updater as a build with a key file makes it (KT_UPDATER_PUBLIC_KEY_FILE):
// this binary's updater is built with the public half of a DSA key pair that
// openssl made at build time, and the test signs with the private half.
#include "platform/mac/Updater/VUpdater.h"

#include "foundation/containers/VData.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kKeyFolder = KT_UPDATER_TEST_KEY_FOLDER;

// The Base64 DSA signature of the file's SHA-1 digest, made by openssl and
// wrapped as it writes it, without the final line break (which would drop
// an incomplete last group, as an appcast never has it).
std::string signature(const std::string& file)
{
    std::string digest = file + ".sha1";
    std::string signed_ = file + ".sig";
    std::string text;
    if (runTestCommand({ "openssl", "dgst", "-sha1", "-binary", "-out", digest, file }) != 0
        || runTestCommand({ "openssl", "dgst", "-sha1", "-sign", kKeyFolder + "/key.pem", "-out", signed_, digest }) != 0
        || runTestCommand({ "openssl", "base64", "-in", signed_ }, &text) != 0)
        return std::string();
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST(VUpdaterBuiltInKey, IsTheKeyFileAndVerifiesWhatItsPrivateHalfSigned)
{
    std::string pem = readTestFile(kKeyFolder + "/public.pem");
    ASSERT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << pem;
    VSmartPtr<VUpdater> updater = newObject<VUpdater>();
    // The PEM text with its line breaks, byte for byte.
    EXPECT_EQ(updater->publicKey(), pem);

    std::string contents(100000, '\0');
    for (size_t i = 0; i < contents.size(); ++i)
        contents[i] = char(i * 7 + i / 251);
    std::string package = writeTestFile("Kantoro-2.0.zip", contents);
    ASSERT_FALSE(package.empty());
    std::string signed_ = signature(package);
    ASSERT_FALSE(signed_.empty());
    VSmartPtr<VData> data = VData::dataWithBytes(contents.data(), contents.size());
    EXPECT_TRUE(VUpdater::verifySignature(data.get(), signed_, updater->publicKey()));
    contents[5000] ^= 1;
    VSmartPtr<VData> changed = VData::dataWithBytes(contents.data(), contents.size());
    EXPECT_FALSE(VUpdater::verifySignature(changed.get(), signed_, updater->publicKey()));
}

}
