/*
 * Writes a keychain file and checks which lookups find a password in it. A line holds protocol,
 * server, port, account and the password in hex, parted by tabs. The test replaces the one file at
 * storePath step by step, so each check depends on the file left by the step before.
 */
#include "host/Security/VHostKeychain.h"

#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder is the path up to its last slash. A failed assertion ends this helper and marks the
// test failed.
void writeStore(const std::string& contents, int mode)
{
    std::string path = VHostKeychain::storePath();
    makeTestFolders(path.substr(0, path.rfind('/')));
    ASSERT_TRUE(writeTestFile(path, contents, mode));
}

}

TEST(VHostKeychain, FindsItemsOnlyInAPrivateStore)
{
    // Beside plain items the store has a comment line, a line ending in \r\n and a line with too
    // few fields. None of them may disturb the lookups below.
    std::string store = "# items\n"
                        "socks\tproxy.test\t1080\talice\t736563726574\n"
                        "socks\tproxy.test\t1081\talice\t6f74686572\r\n"
                        "http\tproxy.test\t1080\tbob\t78\n"
                        "socks\tbroken\n";
    writeStore(store, 0600);
    // Every field must match: port 1082 or the account bob under socks finds nothing, and the
    // server name is compared with its case.
    struct Case {
        const char* protocol;
        const char* account;
        const char* server;
        int64_t port;
        int32_t status;
        const char* password;
    } cases[] = {
        { "socks", "alice", "proxy.test", 1080, 0, "secret" },
        { "socks", "alice", "proxy.test", 1081, 0, "other" },
        { "socks", "alice", "proxy.test", 1082, VHostKeychain::kStatusItemNotFound, "" },
        { "socks", "bob", "proxy.test", 1080, VHostKeychain::kStatusItemNotFound, "" },
        { "http", "bob", "proxy.test", 1080, 0, "x" },
        { "socks", "alice", "PROXY.test", 1080, VHostKeychain::kStatusItemNotFound, "" },
    };
    for (const Case& c : cases) {
        std::string password;
        EXPECT_EQ(VHostKeychain::findInternetPassword(c.protocol, c.account, c.server, c.port, &password), c.status)
            << c.account << c.port;
        if (c.status == 0) {
            EXPECT_EQ(password, c.password);
        }
    }

    // A store that others may read is no keychain.
    writeStore(store, 0644);
    std::string password;
    EXPECT_EQ(VHostKeychain::findInternetPassword("socks", "alice", "proxy.test", 1080, &password),
        VHostKeychain::kStatusItemNotFound);
    // Nor is one reached through a link.
    std::string path = VHostKeychain::storePath();
    // The target has mode 0600 and good contents, so the link alone can be the cause of the
    // refusal.
    ASSERT_TRUE(writeTestFile(path + ".real", store, 0600));
    // symlink fails when the path exists, and the 0644 store is still there.
    unlink(path.c_str());
    ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
    EXPECT_EQ(VHostKeychain::findInternetPassword("socks", "alice", "proxy.test", 1080, &password),
        VHostKeychain::kStatusItemNotFound);
    // Removes the link, not its target, which leaves no store at all; that too is reported as an
    // item not found.
    unlink(path.c_str());
    EXPECT_EQ(VHostKeychain::findInternetPassword("socks", "alice", "proxy.test", 1080, &password),
        VHostKeychain::kStatusItemNotFound);
}
