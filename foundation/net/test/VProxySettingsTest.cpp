/*
 * Checks how a proxy is chosen for a URL scheme, from a list built in code and from the host's
 * settings file and keychain store. The system tests rewrite those files between questions and put
 * them to the same settings object, so an answer must reflect the file as it is now. Answers are
 * compared as one line of text, which covers type, host, port, user and password together.
 */
#include "foundation/net/VProxySettings.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VProxySettingsApple.h"
#include "foundation/net/VProxySettingsCustom.h"
#include "foundation/text/VString.h"
#include "host/Security/VHostKeychain.h"
#include "host/SystemConfiguration/VHostProxySettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void writePrivateFile(const std::string& path, const std::string& contents)
{
    // Makes the parent directories one by one: for "/a/b/c" it creates "/a" and "/a/b". The search
    // starts at 1 to skip the leading slash. Results are ignored because the directories usually
    // exist; a real failure shows up in open.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    // The mode given to open applies only to a file it creates, so an old file has to go first for
    // 0600 to take effect.
    unlink(path.c_str());
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(descriptor, 0) << path;
    ASSERT_EQ(write(descriptor, contents.data(), contents.size()), ssize_t(contents.size()));
    close(descriptor);
}

// Absent texts become "-", so a proxy without credentials reads "http h:1 - -"; no proxy at all
// reads "(none)".
std::string describe(const VSmartPtr<VProxyInfo>& proxy)
{
    if (!proxy)
        return "(none)";
    auto text = [](const VSmartPtr<VString>& value) { return value ? std::string(value->UTF8String()) : "-"; };
    return text(proxy->type()) + " " + text(proxy->host()) + ":" + std::to_string(proxy->port()) + " "
        + text(proxy->user()) + " " + text(proxy->password());
}

VSmartPtr<VProxyInfo> proxy(const char* type, const char* host, int64_t port)
{
    return VProxyInfo::create(VString::stringWithCString(type), VString::stringWithCString(host), port, nullptr,
        nullptr);
}

class VProxySettingsAppleTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Keeps proxy variables of the shell that runs the tests from playing a part.
        for (const char* name : { "http_proxy", "https_proxy", "all_proxy" })
            unsetenv(name);
    }
    void TearDown() override
    {
        // The next test must start without settings; removing a file that was never written does
        // no harm.
        unlink(VHostProxySettings::settingsFilePath().c_str());
        unlink(VHostKeychain::storePath().c_str());
    }

    std::string ask(const char* scheme)
    {
        return describe(m_settings->proxyForScheme(VString::stringWithCString(scheme)));
    }

    VSmartPtr<VProxySettings> m_settings = VProxySettings::create();
};

}

TEST(VProxyInfo, DescriptionHidesCredentials)
{
    VSmartPtr<VProxyInfo> withSecrets = VProxyInfo::create(VSTR("socks"), VSTR("p.test"), 1080, VSTR("alice"),
        VSTR("s3cret"));
    // The text tells that a user and a password exist but not what they are.
    EXPECT_STREQ(withSecrets->description()->UTF8String(), "<VProxyInfo: socks p.test 1080 has user has pass>\n");
    EXPECT_STREQ(VProxyInfo::create(nullptr, nullptr, 0, nullptr, nullptr)->description()->UTF8String(),
        "<VProxyInfo: (null) (null) 0 (null) (null)>\n");
}

TEST(VProxySettingsCustom, PicksByScheme)
{
    VSmartPtr<VProxySettingsCustom> single = VProxySettingsCustom::init();
    EXPECT_EQ(single->proxyForScheme(VSTR("http")), nullptr);
    single->addProxy(proxy("http", "h", 1));
    // A sole entry answers for any scheme, whatever its own type.
    EXPECT_EQ(describe(single->proxyForScheme(VSTR("wss"))), "http h:1 - -");
    EXPECT_FALSE(single->usesSystemSettings());

    VSmartPtr<VProxySettingsCustom> list = VProxySettingsCustom::init();
    list->addProxy(proxy("http", "h", 1));
    list->addProxy(proxy("*", "any", 2));
    list->addProxy(proxy("socks", "s", 3));
    list->addProxy(proxy("https", "hs", 4));
    EXPECT_EQ(describe(list->proxyForScheme(VSTR("http"))), "http h:1 - -");
    EXPECT_EQ(describe(list->proxyForScheme(VSTR("https"))), "https hs:4 - -");
    // No entry is named "wss", so the socks entry serves as the fallback; the "*" entry is passed
    // over although it comes earlier. Matching is by exact case, which is why "HTTP" ends up there
    // too.
    EXPECT_EQ(describe(list->proxyForScheme(VSTR("wss"))), "socks s:3 - -");
    EXPECT_EQ(describe(list->proxyForScheme(VSTR("HTTP"))), "socks s:3 - -");

    VSmartPtr<VProxySettingsCustom> noFallback = VProxySettingsCustom::init();
    noFallback->addProxy(proxy("http", "h", 1));
    noFallback->addProxy(proxy("https", "hs", 4));
    // With two entries the rule for a sole one no longer holds, and without a socks entry nothing
    // is left to fall back on.
    EXPECT_EQ(noFallback->proxyForScheme(VSTR("ws")), nullptr);
}

TEST(VProxySettings, OverrideAndRegistry)
{
    ASSERT_TRUE(VProxySettings::create());
    EXPECT_STREQ(VProxySettings::create()->className(), "VProxySettingsApple");
    EXPECT_TRUE(VProxySettings::create()->usesSystemSettings());
    // Creating settings does not make them current; that takes setCurrentSettings.
    EXPECT_EQ(VProxySettings::currentSettings(), nullptr);
    VSmartPtr<VProxySettingsCustom> custom = VProxySettingsCustom::init();
    VProxySettings::setCurrentSettings(VSmartPtr<VProxySettings>(custom.get()));
    EXPECT_EQ(VProxySettings::currentSettings().get(), static_cast<VProxySettings*>(custom.get()));
    // The current settings are shared by the whole process, so the override is taken back before
    // other tests run.
    VProxySettings::setCurrentSettings(nullptr);
    EXPECT_EQ(VProxySettings::currentSettings(), nullptr);
}

TEST_F(VProxySettingsAppleTest, SystemSettingsByScheme)
{
    EXPECT_EQ(ask("http"), "(none)");
    writePrivateFile(VHostProxySettings::settingsFilePath(),
        "SOCKSEnable = 1\nSOCKSProxy = socks.test\nSOCKSPort = 1080\nSOCKSUser = alice\n");
    // The settings file names only the user. The password comes from this keychain entry, which
    // has the same host, port and user.
    writePrivateFile(VHostKeychain::storePath(), "socks\tsocks.test\t1080\talice\t736563726574\n");
    for (const char* scheme : { "http", "https", "ws", "wss", "ftp" })
        EXPECT_EQ(ask(scheme), "socks socks.test:1080 alice secret") << scheme;

    writePrivateFile(VHostProxySettings::settingsFilePath(),
        "HTTPEnable = 1\nHTTPProxy = web.test\nHTTPPort = 3128\nHTTPUser = bob\n");
    // The keychain holds no entry for bob, so the password stays empty. An HTTP proxy serves "ws"
    // as well, but not "https".
    EXPECT_EQ(ask("http"), "http web.test:3128 bob -");
    EXPECT_EQ(ask("ws"), "http web.test:3128 bob -");
    EXPECT_EQ(ask("https"), "(none)");

    writePrivateFile(VHostProxySettings::settingsFilePath(),
        "HTTPSEnable = 1\nHTTPSProxy = tls.test\nHTTPSPort = 8443\n"
        "SOCKSEnable = 1\nSOCKSProxy = socks.test\nSOCKSPort = 1080\n"
        "HTTPEnable = 0\nHTTPProxy = off.test\nHTTPPort = 1\n");
    EXPECT_EQ(ask("wss"), "https tls.test:8443 - -");
    // HTTP has a host and a port but is switched off, so "http" falls back to SOCKS, while "wss"
    // uses the HTTPS proxy ahead of it.
    EXPECT_EQ(ask("http"), "socks socks.test:1080 - -");

    // A kind without its port or host is left out.
    writePrivateFile(VHostProxySettings::settingsFilePath(), "SOCKSEnable = 1\nSOCKSProxy = socks.test\n");
    EXPECT_EQ(ask("http"), "(none)");
}
