/*
 * Drives the add, search, update and delete calls with attribute dictionaries and checks their
 * statuses and results. Generic passwords live in a property list of their own, which the tests
 * also inspect as a file, while internet passwords come from the VHostKeychain store. Both stores
 * are files that outlast a test, so the generic tests clear theirs first and the internet test
 * writes its own contents.
 */
#include "host/Security/VHostSecItem.h"

#include "host/Security/VHostKeychain.h"
#include "testing/main/VTestCommand.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Starts every query or item with the generic password class, then adds string attributes. Flags
// and data have other value kinds, so callers set those afterwards.
VHostSecAttributes genericQuery(std::initializer_list<std::pair<const char*, std::string>> strings)
{
    VHostSecAttributes query;
    query[kVHostSecClass] = VHostSecValue::string(kVHostSecClassGenericPassword);
    for (const auto& [key, value] : strings)
        query[key] = VHostSecValue::string(value);
    return query;
}

// The result of unlink is ignored because the store may not exist yet.
void clearStore() { unlink(VHostSecGenericPasswordStorePath().c_str()); }

}

// Follows two items of the same account, "web" and then "mail", through the calls. The steps build
// on each other: later checks rely on the order of adding and on which items are left.
TEST(VHostSecItem, FollowsTheItemRules)
{
    clearStore();
    VHostSecAttributes query = genericQuery({ { kVHostSecAttrAccount, "alice" } });
    query[kVHostSecReturnData] = VHostSecValue::flagValue(true);
    std::vector<VHostSecAttributes> results;
    // With no store file, all three calls report a missing item, not a read error.
    EXPECT_EQ(VHostSecItemCopyMatching(query, &results), kVHostSecItemNotFound);
    EXPECT_EQ(VHostSecItemDelete(genericQuery({})), kVHostSecItemNotFound);
    EXPECT_EQ(VHostSecItemUpdate(genericQuery({}), {}), kVHostSecItemNotFound);

    VHostSecAttributes item = genericQuery({ { kVHostSecAttrAccount, "alice" }, { kVHostSecAttrService, "web" } });
    // The length is given because the secret has a NUL as its second byte; without it the string
    // would end after "s".
    item[kVHostSecValueData] = VHostSecValue::data(std::string("s\0cret", 6));
    item[kVHostSecAttrGeneric] = VHostSecValue::data("\x01\x02");
    ASSERT_EQ(VHostSecItemAdd(item), kVHostSecSuccess);
    EXPECT_EQ(VHostSecItemAdd(item), kVHostSecDuplicateItem);
    // Only the service differs from the first item, which is enough for a separate identity. It
    // gets no secret, which matters at the end of the test.
    VHostSecAttributes other = genericQuery({ { kVHostSecAttrAccount, "alice" }, { kVHostSecAttrService, "mail" } });
    ASSERT_EQ(VHostSecItemAdd(other), kVHostSecSuccess);

    ASSERT_EQ(VHostSecItemCopyMatching(query, &results), kVHostSecSuccess);
    // Both items match the account, but without a match limit one result comes back, the item
    // added first.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0][kVHostSecValueData].bytes, std::string("s\0cret", 6));
    // count is used because operator[] would insert the missing key. Only data was asked for, so
    // no attributes are returned.
    EXPECT_EQ(results[0].count(kVHostSecAttrAccount), 0u);

    VHostSecAttributes all = genericQuery({ { kVHostSecAttrAccount, "alice" } });
    all[kVHostSecReturnAttributes] = VHostSecValue::flagValue(true);
    all[kVHostSecMatchLimit] = VHostSecValue::string(kVHostSecMatchLimitAll);
    ASSERT_EQ(VHostSecItemCopyMatching(all, &results), kVHostSecSuccess);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0][kVHostSecClass].bytes, "genp");
    // Results keep the order of adding, so "web" comes before "mail".
    EXPECT_EQ(results[0][kVHostSecAttrService].bytes, "web");
    EXPECT_EQ(results[0].count(kVHostSecValueData), 0u);
    // The item was added without a creation date, so the date found here was supplied by the
    // store.
    EXPECT_EQ(results[0][kVHostSecAttrCreationDate].kind, VHostSecValue::Kind::Date);
    EXPECT_GT(results[0][kVHostSecAttrCreationDate].date, 7e8);

    // Updating one into the other's identity is a duplicate; a plain update
    // changes the secret in place.
    VHostSecAttributes rename;
    rename[kVHostSecAttrService] = VHostSecValue::string("web");
    EXPECT_EQ(VHostSecItemUpdate(genericQuery({ { kVHostSecAttrService, "mail" } }), rename), kVHostSecDuplicateItem);
    VHostSecAttributes secret;
    secret[kVHostSecValueData] = VHostSecValue::data("new");
    EXPECT_EQ(VHostSecItemUpdate(genericQuery({ { kVHostSecAttrService, "web" } }), secret), kVHostSecSuccess);
    ASSERT_EQ(VHostSecItemCopyMatching(query, &results), kVHostSecSuccess);
    EXPECT_EQ(results[0][kVHostSecValueData].bytes, "new");

    // No class, another class, search options in an update or a class in its
    // attributes are parameter faults.
    VHostSecAttributes classless = query;
    classless.erase(kVHostSecClass);
    EXPECT_EQ(VHostSecItemCopyMatching(classless, &results), kVHostSecParam);
    classless[kVHostSecClass] = VHostSecValue::string("keys");
    EXPECT_EQ(VHostSecItemCopyMatching(classless, &results), kVHostSecParam);
    // This query still carries kVHostSecReturnData, a search option that an update does not
    // accept.
    EXPECT_EQ(VHostSecItemUpdate(query, secret), kVHostSecParam);
    EXPECT_EQ(VHostSecItemUpdate(genericQuery({}), genericQuery({})), kVHostSecParam);

    // With "web" gone, the same query now reaches "mail".
    EXPECT_EQ(VHostSecItemDelete(genericQuery({ { kVHostSecAttrService, "web" } })), kVHostSecSuccess);
    EXPECT_EQ(VHostSecItemCopyMatching(query, &results), kVHostSecSuccess);
    // The item added without a secret must still return the data key, with empty bytes. This check
    // comes first because operator[] on the next line would create the key.
    EXPECT_EQ(results[0].count(kVHostSecValueData), 1u);
    EXPECT_EQ(results[0][kVHostSecValueData].bytes, "");
    // A query with the class alone matches whatever is left, so the store ends up without items.
    EXPECT_EQ(VHostSecItemDelete(genericQuery({})), kVHostSecSuccess);
    EXPECT_EQ(VHostSecItemCopyMatching(query, &results), kVHostSecItemNotFound);
}

// Checks the file's mode and contents from outside, then the refusal of a store with the wrong
// mode or contents.
TEST(VHostSecItem, TheStoreIsAPrivatePropertyList)
{
    clearStore();
    VHostSecAttributes item = genericQuery({ { kVHostSecAttrAccount, "bob" }, { kVHostSecAttrService, "bob" },
        { kVHostSecAttrLabel, "Bob's \xc3\xa9" } });
    // The byte ff is not valid UTF-8, so this secret survives only if it is stored as data and not
    // as text.
    item[kVHostSecValueData] = VHostSecValue::data("pw\xff");
    ASSERT_EQ(VHostSecItemAdd(item), kVHostSecSuccess);
    std::string path = VHostSecGenericPasswordStorePath();
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::string output;
    // Python's plistlib reads the file independently of the code under test. The secret must come
    // out as 7077ff and the creation date as a plain number, not a property list date.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import plistlib,sys\n"
                  "items=plistlib.load(open(sys.argv[1],'rb'))\n"
                  "i=items[0]\n"
                  "print(len(items),i['acct'],i['svce'],i['labl'],i['v_Data'].hex(),type(i['cdat']).__name__)",
                  path },
                  &output),
        0);
    EXPECT_EQ(output, "1 bob bob Bob's \xc3\xa9 7077ff float\n");

    // A store that others may read is not used.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    std::vector<VHostSecAttributes> results;
    VHostSecAttributes query = genericQuery({ { kVHostSecAttrAccount, "bob" } });
    query[kVHostSecReturnData] = VHostSecValue::flagValue(true);
    // Reading and adding both fail with kVHostSecIO, which tells an unusable store from one that
    // has no match.
    EXPECT_EQ(VHostSecItemCopyMatching(query, &results), kVHostSecIO);
    EXPECT_EQ(VHostSecItemAdd(genericQuery({ { kVHostSecAttrAccount, "carol" } })), kVHostSecIO);
    clearStore();
    // Garbage in place of the store is refused, not read.
    ASSERT_TRUE(writeTestFile(path, "bplist00garbage", 0600));
    EXPECT_EQ(VHostSecItemCopyMatching(query, &results), kVHostSecIO);
    clearStore();
}

// The query gives neither port nor protocol. The server is the same on both lines, so the account
// has to pick the second one.
TEST(VHostSecItem, FindsInternetPasswordsByServerAndAccount)
{
    std::string path = VHostKeychain::storePath();
    makeTestFolders(path.substr(0, path.rfind('/')));
    // The first line has an empty account field between its two tabs; it must not match "admin".
    ASSERT_TRUE(writeTestFile(path, "vnc\tmac.test\t5900\t\t7077\nvnc\tmac.test\t5901\tadmin\t6164\n", 0600));
    VHostSecAttributes query;
    query[kVHostSecClass] = VHostSecValue::string(kVHostSecClassInternetPassword);
    query[kVHostSecAttrServer] = VHostSecValue::string("mac.test");
    query[kVHostSecAttrAccount] = VHostSecValue::string("admin");
    query[kVHostSecReturnData] = VHostSecValue::flagValue(true);
    // Asking for data and attributes together puts both into one result.
    query[kVHostSecReturnAttributes] = VHostSecValue::flagValue(true);
    std::vector<VHostSecAttributes> results;
    ASSERT_EQ(VHostSecItemCopyMatching(query, &results), kVHostSecSuccess);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0][kVHostSecValueData].bytes, "ad");
    // The port comes back as a string, though no port was asked for.
    EXPECT_EQ(results[0][kVHostSecAttrPort].bytes, "5901");
    EXPECT_EQ(results[0][kVHostSecClass].bytes, "inet");
    query[kVHostSecAttrServer] = VHostSecValue::string("other.test");
    EXPECT_EQ(VHostSecItemCopyMatching(query, &results), kVHostSecItemNotFound);
    unlink(path.c_str());
}
