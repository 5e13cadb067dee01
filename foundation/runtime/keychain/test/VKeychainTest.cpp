/*
 * Exercises the shared keychain end to end: items are written through VKeychain, then read back,
 * updated and deleted by account, by service or by a raw query dictionary. The fixture deletes the
 * generic password store before and after each test, so no test depends on items left by another.
 * Lookups of an absent item are expected to give null, while calls with a status give 0 or -1. The
 * internet password test works on a different store, a host file that it writes by hand before it
 * reads through MKeychainVNCStuff.
 */
#include "foundation/runtime/keychain/VKeychainApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/Security/VHostKeychain.h"
#include "host/Security/VHostSecItem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

VSmartPtr<VString> text(const char* value) { return VString::stringWithUTF8String(value); }
// The size comes from the string and not from a terminator, so a value with a NUL inside keeps its
// full length.
VSmartPtr<VData> bytes(const std::string& value) { return VData::dataWithBytes(value.data(), value.size()); }
// Null becomes the text "<null>", which keeps a missing value apart from empty data and makes a
// failed comparison readable.
std::string bytesOf(const VSmartPtr<VData>& data)
{
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length())) : "<null>";
}

class VKeychainTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The result is ignored because the store may not exist yet.
        unlink(VHostSecGenericPasswordStorePath().c_str());
        m_keychain = VKeychain::sharedInstance();
        // A fatal failure in SetUp keeps the test body from running with a null keychain.
        ASSERT_NE(m_keychain, nullptr);
    }
    void TearDown() override { unlink(VHostSecGenericPasswordStorePath().c_str()); }

    // Builds the smallest query used here, the class and one attribute. It stays mutable so that a
    // test can overwrite the class afterwards.
    VSmartPtr<VMutableDictionary> query(const char* key, const char* value)
    {
        VSmartPtr<VMutableDictionary> made = VMutableDictionary::dictionary();
        made->setObjectForKey(VSTR("genericPassword"), VSTR("class"));
        made->setObjectForKey(text(value), text(key));
        return made;
    }

    VSmartPtr<VKeychain> m_keychain;
};

}

TEST_F(VKeychainTest, TheRegistryOffersTheAppleKeychain)
{
    EXPECT_EQ(VKeychain::sharedInstance(), m_keychain);
    EXPECT_NE(vCast<VKeychainApple>(m_keychain.get()), nullptr);
    // The same object must answer to this second type too, since the internet password test
    // reaches its methods through the cast.
    EXPECT_NE(vCast<MKeychainVNCStuff>(m_keychain.get()), nullptr);
    EXPECT_NE(VClassFactory::sharedFactory()->createImplementation(true, VKeychainApple::kClassName, 0), nullptr);
}

TEST_F(VKeychainTest, AnAccountPasswordIsAddedOnceThenUpdated)
{
    EXPECT_EQ(m_keychain->passwordForAccount(text("alice")), nullptr);
    ASSERT_EQ(m_keychain->setPasswordForAccount(bytes("first"), text("alice")), 0);
    // The length 7 is given by hand because the literal holds a NUL: s, e, c, NUL, o, n, d. Code
    // that stopped at the NUL would give back only "sec".
    ASSERT_EQ(m_keychain->setPasswordForAccount(bytes(std::string("sec\0ond", 7)), text("alice")), 0);
    EXPECT_EQ(bytesOf(m_keychain->passwordForAccount(text("alice"))), std::string("sec\0ond", 7));
    // The item's service is its account, and there is one item.
    VSmartPtr<VDictionary> attributes = m_keychain->attributesForService(text("alice"));
    ASSERT_NE(attributes, nullptr);
    EXPECT_TRUE(attributes->stringForKey(VSTR("account"))->isEqual(VSTR("alice")));
    EXPECT_TRUE(attributes->stringForKey(VSTR("class"))->isEqual(VSTR("genericPassword")));
    // Attributes are handed out without the password itself, which has its own call.
    EXPECT_EQ(attributes->objectForKey(VSTR("data")), nullptr);
    VSmartPtr<VDate> created = attributes->dateForKey(VSTR("cdate"));
    ASSERT_NE(created, nullptr);
    // The creation date is compared with the clock at this point, so the 60 seconds leave room for
    // a slow run.
    EXPECT_NEAR(created->timeIntervalSince1970(), double(time(nullptr)), 60);
    VSmartPtr<VArray> items;
    ASSERT_EQ(m_keychain->copyAllItemAttributes(query("account", "alice"), &items), 0);
    // Two set calls were made for "alice"; had the second one added instead of updated, the count
    // would be 2.
    EXPECT_EQ(items->count(), 1);

    ASSERT_EQ(m_keychain->removePasswordForAccount(text("alice")), 0);
    EXPECT_EQ(m_keychain->passwordForAccount(text("alice")), nullptr);
    // Removing is not silent about absence: the first removal gives 0, the second finds nothing
    // and gives -1.
    EXPECT_EQ(m_keychain->removePasswordForAccount(text("alice")), -1);
}

TEST_F(VKeychainTest, ServiceItemsKeepTheirAttributes)
{
    VSmartPtr<VMutableDictionary> attributes = VMutableDictionary::dictionary();
    attributes->setObjectForKey(text("Mail"), VSTR("label"));
    attributes->setObjectForKey(text("mail password"), VSTR("desc"));
    attributes->setObjectForKey(bytes("\x01\x02"), VSTR("generic"));
    attributes->setObjectForKey(text("bob"), VSTR("account"));
    ASSERT_EQ(m_keychain->setItemForService(text("mail"), attributes, bytes("pw")), 0);
    // The caller's dictionary got the class, the data and the service.
    EXPECT_TRUE(attributes->stringForKey(VSTR("service"))->isEqual(VSTR("mail")));
    EXPECT_NE(attributes->dataForKey(VSTR("data")), nullptr);
    EXPECT_TRUE(attributes->stringForKey(VSTR("class"))->isEqual(VSTR("genericPassword")));

    VSmartPtr<VDictionary> read = m_keychain->attributesForService(text("mail"));
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->stringForKey(VSTR("label"))->isEqual(VSTR("Mail")));
    EXPECT_TRUE(read->stringForKey(VSTR("desc"))->isEqual(VSTR("mail password")));
    EXPECT_EQ(bytesOf(read->dataForKey(VSTR("generic"))), "\x01\x02");
    EXPECT_EQ(bytesOf(m_keychain->passwordForService(text("mail"))), "pw");

    // A string generic attribute comes back as a string; unknown keys and a
    // generic of another type are dropped.
    VSmartPtr<VMutableDictionary> changed = VMutableDictionary::dictionary();
    // This dictionary names neither class nor service, so the item is found through the service
    // argument alone.
    changed->setObjectForKey(text("note"), VSTR("generic"));
    changed->setObjectForKey(text("ignored"), VSTR("colour"));
    ASSERT_EQ(m_keychain->setItemForService(text("mail"), changed, bytes("pw2")), 0);
    read = m_keychain->attributesForService(text("mail"));
    EXPECT_TRUE(read->stringForKey(VSTR("generic"))->isEqual(VSTR("note")));
    EXPECT_EQ(read->objectForKey(VSTR("colour")), nullptr);
    EXPECT_EQ(bytesOf(m_keychain->passwordForService(text("mail"))), "pw2");
    VSmartPtr<VArray> items;
    ASSERT_EQ(m_keychain->copyAllItemAttributes(query("service", "mail"), &items), 0);
    // The second set changed the stored item, although its dictionary held fewer attributes than
    // the first.
    EXPECT_EQ(items->count(), 1);

    ASSERT_EQ(m_keychain->removeItemsForService(text("mail")), 0);
    EXPECT_EQ(m_keychain->attributesForService(text("mail")), nullptr);
    EXPECT_EQ(m_keychain->passwordForService(text("mail")), nullptr);
}

TEST_F(VKeychainTest, QueriesThatFindNothingFail)
{
    ASSERT_EQ(m_keychain->setPasswordForAccount(bytes("x"), text("carol")), 0);
    VSmartPtr<VArray> items = VMutableArray::array();
    // A second reference to the same array shows whether a failed call replaced the caller's
    // pointer.
    VSmartPtr<VArray> before = items;
    EXPECT_EQ(m_keychain->copyAllItemAttributes(query("account", "nobody"), &items), -1);
    // On failure the output argument must stay as it was, here for the array and below for the
    // data.
    EXPECT_EQ(items, before);
    VSmartPtr<VData> data = bytes("kept");
    EXPECT_EQ(m_keychain->copyItemData(query("account", "nobody"), &data), -1);
    EXPECT_EQ(bytesOf(data), "kept");
    // Another class value is dropped, so the query has no class and fails.
    VSmartPtr<VMutableDictionary> other = query("account", "carol");
    other->setObjectForKey(text("internetPassword"), VSTR("class"));
    // The account "carol" does exist, so the only reason for this query to fail is its class
    // value.
    EXPECT_EQ(m_keychain->copyItemData(other, &data), -1);
    EXPECT_EQ(m_keychain->deleteItems(other), -1);
    // Shows that the refused delete left the item in place.
    EXPECT_EQ(bytesOf(m_keychain->passwordForAccount(text("carol"))), "x");
}

TEST_F(VKeychainTest, ReadsInternetPasswordsForAServer)
{
    std::string path = VHostKeychain::storePath();
    std::string folder = path.substr(0, path.rfind('/'));
    // mkdir makes one level at a time, so the parent goes first: for "/a/b/c" the folder is "/a/b"
    // and its parent "/a". The results are ignored because the folders may already exist; a real
    // failure shows up when the file is opened.
    mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // One entry with fields separated by tabs. The last field is the password in hex: 76 6e 63 are
    // the bytes of "vnc" expected below.
    fputs("vnc\tmac.test\t5900\tadmin\t766e63\n", file);
    fclose(file);
    chmod(path.c_str(), 0600);
    MKeychainVNCStuff* vnc = vCast<MKeychainVNCStuff>(m_keychain.get());
    ASSERT_NE(vnc, nullptr);
    EXPECT_EQ(bytesOf(vnc->internetPasswordForAccount(text("admin"), text("mac.test"))), "vnc");
    // A null account leaves the server as the only condition, so the entry for "admin" is found.
    EXPECT_EQ(bytesOf(vnc->internetPasswordForAccount(nullptr, text("mac.test"))), "vnc");
    // An account that is given must match, even when the server does.
    EXPECT_EQ(vnc->internetPasswordForAccount(text("root"), text("mac.test")), nullptr);
    VSmartPtr<VDictionary> attributes = vnc->internetPasswordAttributesForServer(text("mac.test"));
    ASSERT_NE(attributes, nullptr);
    EXPECT_TRUE(attributes->stringForKey(VSTR("account"))->isEqual(VSTR("admin")));
    EXPECT_TRUE(attributes->stringForKey(VSTR("server"))->isEqual(VSTR("mac.test")));
    EXPECT_EQ(vnc->internetPasswordAttributesForServer(text("other.test")), nullptr);
    // TearDown unlinks only the generic password store, so this file is removed by the test
    // itself.
    unlink(path.c_str());
}
