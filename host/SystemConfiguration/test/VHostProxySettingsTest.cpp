/*
 * Checks how the proxy settings are merged from the settings file and the environment variables.
 * The fixture removes both sources before and after each test, so every test starts from no
 * settings. One test covers the file's syntax; the other covers URL parsing, the file's precedence
 * over the variables and the refusal of malformed values.
 */
#include "host/SystemConfiguration/VHostProxySettings.h"

#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Settings = std::map<std::string, std::string>;

class VHostProxySettingsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A proxy set in the environment of the test run would otherwise show up in the results.
        for (const char* name : { "http_proxy", "https_proxy", "all_proxy" })
            unsetenv(name);
        std::string path = VHostProxySettings::settingsFilePath();
        makeTestFolders(path.substr(0, path.rfind('/')));
        unlink(path.c_str());
    }
    void TearDown() override
    {
        for (const char* name : { "http_proxy", "https_proxy", "all_proxy" })
            unsetenv(name);
        unlink(VHostProxySettings::settingsFilePath().c_str());
    }
};

}

TEST_F(VHostProxySettingsTest, ReadsTheSettingsFile)
{
    // With neither source present, the empty entries made by the lookups must not remain.
    EXPECT_TRUE(VHostProxySettings::copySystemProxySettings().empty());
    ASSERT_TRUE(writeTestFile(VHostProxySettings::settingsFilePath(),
        "# system proxies\n"
        "SOCKSEnable = 1\n"
        "SOCKSProxy = socks.test   # the office proxy\n"
        "SOCKSPort=1080\n"
        "SOCKSUser = alice\n"
        "HTTPEnable = 0\n"
        "HTTPProxy =\n"
        "nonsense line\n"));
    // HTTPProxy has no value and the last line no '=', so neither appears here.
    Settings expected { { "SOCKSEnable", "1" }, { "SOCKSProxy", "socks.test" }, { "SOCKSPort", "1080" },
        { "SOCKSUser", "alice" }, { "HTTPEnable", "0" } };
    EXPECT_EQ(VHostProxySettings::copySystemProxySettings(), expected);
}

TEST_F(VHostProxySettingsTest, FillsKindsFromTheEnvironment)
{
    setenv("http_proxy", "http://bob:pw@web.test:3128/", 1);
    setenv("https_proxy", "[::1]:8443", 1);
    // No port is given, so the 1080 expected below is the default; "%40" decodes to '@' in the
    // user.
    setenv("all_proxy", "socks5h://a%40b@s.test", 1);
    Settings expected { { "HTTPEnable", "1" }, { "HTTPProxy", "web.test" }, { "HTTPPort", "3128" },
        { "HTTPUser", "bob" }, { "HTTPSEnable", "1" }, { "HTTPSProxy", "::1" }, { "HTTPSPort", "8443" },
        { "SOCKSEnable", "1" }, { "SOCKSProxy", "s.test" }, { "SOCKSPort", "1080" }, { "SOCKSUser", "a@b" } };
    EXPECT_EQ(VHostProxySettings::copySystemProxySettings(), expected);

    // What the file enables wins; a proxy that is no SOCKS 5 proxy is not one
    // for every scheme.
    ASSERT_TRUE(writeTestFile(VHostProxySettings::settingsFilePath(),
        "HTTPEnable = 1\nHTTPProxy = file.test\nHTTPPort = 80\n"));
    setenv("all_proxy", "http://s.test:1080", 1);
    Settings fromFile = VHostProxySettings::copySystemProxySettings();
    EXPECT_EQ(fromFile["HTTPProxy"], "file.test");
    // count() is used because operator[] would insert the missing key.
    EXPECT_EQ(fromFile.count("HTTPUser"), 0u);
    EXPECT_EQ(fromFile.count("SOCKSEnable"), 0u);
    // Still set from the first part of the test: the file enables HTTP alone.
    EXPECT_EQ(fromFile["HTTPSProxy"], "::1");

    for (const char* bad : { "http://h:0", "http://h:65536", "http://h:12a", "http://:80", "http://[::1", "" }) {
        // The file written above enables HTTP and would hide the variable under test.
        unlink(VHostProxySettings::settingsFilePath().c_str());
        unsetenv("https_proxy");
        unsetenv("all_proxy");
        setenv("http_proxy", bad, 1);
        EXPECT_TRUE(VHostProxySettings::copySystemProxySettings().empty()) << bad;
    }
    // The text has 307 characters, well under the 4096 allowed for a variable, so it is the host
    // limit of 255 that refuses it.
    setenv("http_proxy", ("http://" + std::string(300, 'h')).c_str(), 1);
    EXPECT_TRUE(VHostProxySettings::copySystemProxySettings().empty());
}
