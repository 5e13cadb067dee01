/*
 * Exercises two settings stores against preference files on disk and a cloud store that the tests
 * can switch on and change by hand. The fixture gives a test its own domain through the bundle
 * identifier; the tests then write through a store or from outside and check the result through
 * another store, the file itself, or python and plistutil. The main contrast is that the local
 * store follows outside changes to the file while the other store answers from its cache. The last
 * test follows a cloud change through the notification into the cache and the user defaults.
 */
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/runtime/settings/apple/VAppSettingsApple.h"
#include "foundation/runtime/settings/apple/VAppSettingsLocalApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VNotification.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/CoreFoundation/VHostPreferences.h"
#include "host/Foundation/NSNotificationCenter.h"
#include "host/Foundation/NSString.h"
#include "host/Foundation/NSUbiquitousKeyValueStore.h"
#include "host/Foundation/NSValue.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives back what the command wrote to its standard output. The exit status is not passed on, so a
// caller that must notice failures adds 2>&1 and compares the text.
std::string runCommand(const std::string& command)
{
    std::string output;
    // The deleter is pclose, not fclose: it also waits for the child, so by the time the function
    // returns the command has finished and its files are in place.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return output;
    std::array<char, 4096> buffer;
    // The loop appends exactly the n bytes read, since the buffer is not terminated, and ends when
    // fread returns 0.
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
        output.append(buffer.data(), n);
    return output;
}

VSmartPtr<VString> str(const char* text) { return VString::stringWithUTF8String(text); }

// Every test works on a domain of its own, so cached domains of other tests
// do not meet it.
class AppSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter is static because gtest makes a new fixture object for each test; a member
        // would start again at 0 and give every test the same domain.
        static int counter = 0;
        m_domain = "com.velmor.settingstest" + std::to_string(++counter);
        // This runs before the test body, so the stores that the body creates find the domain
        // already chosen.
        VHostSettings::setBundleIdentifierForTesting(m_domain);
    }
    void TearDown() override
    {
        // The identifier and the cloud class switch are process-wide, so they are put back here
        // rather than left set for the next test.
        VHostSettings::setBundleIdentifierForTesting("");
        NSUbiquitousKeyValueStore::setClassExistsForTesting(false);
        if (NSUbiquitousKeyValueStore* store = NSUbiquitousKeyValueStore::defaultStore())
            store->resetForTesting();
    }

    std::string path() const { return VHostPreferences::domainPath(m_domain); }

    // Writes the domain file as another program would: python's plistlib,
    // into a new file moved into place.
    void writeWithPython(const std::string& pythonDictionary)
    {
        // The mode is set to 0600 while the file still has its temporary name, and os.replace then
        // swaps it in with one rename in the same directory. A reader sees either the old file or
        // the complete new one.
        std::string script = "import plistlib,os,sys; p=sys.argv[1]; t=p+'.py';"
                             "f=open(t,'wb'); plistlib.dump(" + pythonDictionary + ", f, fmt=plistlib.FMT_BINARY);"
                             "f.close(); os.chmod(t,0o600); os.replace(t,p)";
        // The script stands inside double quotes for the shell, so the dictionary text must use
        // single quotes and contain no double quote, dollar sign or backtick. The path is
        // single-quoted and must contain no single quote.
        std::string command = "/usr/bin/python3 -c \"" + script + "\" '" + path() + "' 2>&1";
        // A successful script prints nothing; a Python traceback arrives through 2>&1 and shows up
        // in the failure message.
        EXPECT_EQ(runCommand(command), "");
    }

    std::string m_domain;
};

TEST_F(AppSettingsTest, RegistryGivesTheCloudStoreAndCastsAnswerTheInterfaces)
{
    EXPECT_GT(VClassFactory::count<VAppSettings>(), 0);
    EXPECT_GT(VClassFactory::count<VCloudAppSettings>(), 0);
    VSmartPtr<VAppSettings> shared = VAppSettings::sharedInstance();
    ASSERT_TRUE(shared);
    EXPECT_TRUE(shared.cast<VAppSettingsApple>());
    // Asking twice must give the same object, not just an equal one of the same class.
    EXPECT_EQ(shared, VAppSettings::sharedInstance());

    VSmartPtr<VAppSettingsApple> cloud = newObject<VAppSettingsApple>();
    EXPECT_TRUE(cloud.cast<VCloudAppSettings>());
    EXPECT_TRUE(cloud.cast<VAppSettings>());
    EXPECT_EQ(cloud->reservedQuery(), -1);
    EXPECT_EQ(cloud->reservedCloudOperation(), 0);
    VSmartPtr<VAppSettingsLocalApple> local = newObject<VAppSettingsLocalApple>();
    EXPECT_TRUE(local.cast<VAppSettings>());
    // The cast to the cloud interface must fail for the local store: callers can use it to find
    // out whether a store has cloud operations.
    EXPECT_FALSE(local.cast<VCloudAppSettings>());
    EXPECT_EQ(local->reservedQuery(), -1);
}

TEST_F(AppSettingsTest, TypedAccessorsAndRemovalInBothStores)
{
    // Both stores work on the same domain, so the second pass starts with the keys that the first
    // pass did not remove and overwrites them.
    VSmartPtr<VAppSettings> stores[] = { newObject<VAppSettingsApple>(), newObject<VAppSettingsLocalApple>() };
    for (auto& store : stores) {
        SCOPED_TRACE(store->className());
        store->setIntForKey(-42, str("int"));
        // 2 to the power 40 is 1099511627776, which does not fit in 32 bits; a path that cut the
        // value to 32 bits would read back 0.
        store->setInt64ForKey(int64_t(1) << 40, str("long"));
        store->setDoubleForKey(2.5, str("double"));
        store->setBoolForKey(true, str("bool"));
        store->setObjectForKey(str("text"), str("string"));
        store->setObjectForKey(VData::dataWithBytes("\x01\x02", 2), str("data"));
        EXPECT_EQ(store->intForKey(str("int")), -42);
        EXPECT_EQ(store->int64ForKey(str("long")), int64_t(1) << 40);
        // An exact comparison works because 2.5 has an exact binary representation.
        EXPECT_EQ(store->doubleForKey(str("double")), 2.5);
        EXPECT_TRUE(store->boolForKey(str("bool")));
        // isEqualObjects compares contents, as the two strings are different objects. The
        // temporary made by str lives to the end of the full expression, so the raw pointer from
        // get stays valid during the call.
        EXPECT_TRUE(VObject::isEqualObjects(store->stringForKey(str("string").get()).get(), str("text").get()));
        ASSERT_TRUE(store->dataForKey(str("data")));
        EXPECT_EQ(store->dataForKey(str("data"))->length(), 2u);
        // Missing keys and keys of another type.
        EXPECT_EQ(store->intForKey(str("missing")), 0);
        // The accessors do not convert between text and numbers: a string read as an int gives 0,
        // and below an int read as a string gives null.
        EXPECT_EQ(store->intForKey(str("string")), 0);
        EXPECT_FALSE(store->boolForKey(str("missing")));
        EXPECT_FALSE(store->stringForKey(str("int").get()));
        EXPECT_FALSE(store->numberForKey(str("data")));
        EXPECT_TRUE(store->hasObjectForKey(str("int")));
        // A null value removes, as does setOrRemove.
        store->setObjectForKey(nullptr, str("int"));
        EXPECT_FALSE(store->hasObjectForKey(str("int")));
        store->setOrRemoveObjectForKey(nullptr, str("string"));
        EXPECT_FALSE(store->hasObjectForKey(str("string")));
        EXPECT_EQ(store->synchronize(), 0);
    }
}

TEST_F(AppSettingsTest, DomainFileIsPrivateAndReadByPlistlibAndPlistutil)
{
    VSmartPtr<VAppSettingsLocalApple> store = newObject<VAppSettingsLocalApple>();
    // The two escapes are the UTF-8 bytes of an accented e. A hex escape runs on as long as hex
    // digits follow, and the letter t ends this one.
    store->setObjectForKey(str("s3cr\xC3\xA9t"), str("token"));
    store->setIntForKey(7, str("sequence"));
    // The file is inspected from outside next, so the writes are synchronized first.
    EXPECT_EQ(store->synchronize(), 0);

    struct stat info;
    ASSERT_EQ(stat(path().c_str(), &info), 0) << path();
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Root's home under the host root is /var/root, another user's /Users/NAME.
    struct passwd* user = getpwuid(geteuid());
    ASSERT_TRUE(user);
    std::string home = geteuid() == 0 ? std::string("/var/root") : std::string("/Users/") + user->pw_name;
    EXPECT_EQ(path(), VHostSettings::root() + home + "/Library/Preferences/" + m_domain + ".plist");

    // The items are sorted so that the printed text does not depend on the order of keys in the
    // file.
    std::string python = runCommand("/usr/bin/python3 -c \"import plistlib,sys;"
                                    "d=plistlib.load(open(sys.argv[1],'rb'));"
                                    "print(sorted(d.items()))\" '" + path() + "' 2>&1");
    EXPECT_EQ(python, "[('sequence', 7), ('token', 's3cr\xC3\xA9t')]\n");
    // plistutil is a second, independent reader; only two fragments are checked, so its layout and
    // header may vary.
    std::string xml = runCommand("plistutil -i '" + path() + "' -o - 2>&1");
    EXPECT_NE(xml.find("<key>token</key>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<integer>7</integer>"), std::string::npos) << xml;
}

TEST_F(AppSettingsTest, AnotherProcessWriteIsSeenByTheLocalStoreOnly)
{
    VSmartPtr<VAppSettingsLocalApple> local = newObject<VAppSettingsLocalApple>();
    local->setObjectForKey(str("before"), str("value"));
    // This store must be created after the first write, because the test needs its cache to hold
    // the old value.
    VSmartPtr<VAppSettingsApple> cached = newObject<VAppSettingsApple>();
    // Reading here shows that the cache holds "before" ahead of the outside write, so the same
    // answer further down means the cache did not follow.
    EXPECT_TRUE(VObject::isEqualObjects(cached->stringForKey(str("value").get()).get(), str("before").get()));

    // The new dictionary replaces the whole file: "value" changes and "extra" appears without any
    // store taking part.
    writeWithPython("{'value': 'after', 'extra': 3}");
    EXPECT_TRUE(VObject::isEqualObjects(local->stringForKey(str("value").get()).get(), str("after").get()));
    EXPECT_EQ(local->intForKey(str("extra")), 3);
    EXPECT_TRUE(VObject::isEqualObjects(cached->stringForKey(str("value").get()).get(), str("before").get()));
    EXPECT_FALSE(cached->hasObjectForKey(str("extra")));

    // A write of ours keeps what the other process wrote to other keys.
    local->setIntForKey(9, str("mine"));
    std::string python = runCommand("/usr/bin/python3 -c \"import plistlib,sys;"
                                    "print(sorted(plistlib.load(open(sys.argv[1],'rb')).items()))\" '" + path() + "'");
    // Had the store written back an older copy of the domain, "extra" would be gone and "value"
    // would be "before" again.
    EXPECT_EQ(python, "[('extra', 3), ('mine', 9), ('value', 'after')]\n");
}

TEST_F(AppSettingsTest, MalformedOrForeignDomainFilesReadAsEmpty)
{
    VSmartPtr<VAppSettingsLocalApple> local = newObject<VAppSettingsLocalApple>();
    local->setIntForKey(1, str("a"));
    {
        // Opening with "wb" empties the existing file and overwrites it in place. The text begins
        // with the binary property list signature, so the failure comes from the content after it.
        FILE* file = fopen(path().c_str(), "wb");
        ASSERT_TRUE(file);
        fputs("bplist00 not really", file);
        // The text may still sit in the stdio buffer until the file is closed, so this has to
        // happen before the store reads.
        fclose(file);
    }
    // The damaged file hides the value 1 written before: the store reports no key rather than an
    // old value.
    EXPECT_FALSE(local->hasObjectForKey(str("a")));
    // A valid file put in place afterwards is read again by the same store object, so the damaged
    // one leaves no lasting state.
    writeWithPython("{'a': [1, 2]}");
    EXPECT_TRUE(local->objectForKey(str("a")).cast<VArray>());
    // A domain name that contains a slash gets an empty path, so a name cannot lead out of the
    // preferences directory.
    EXPECT_EQ(VHostPreferences::domainPath("../escape"), "");
    EXPECT_EQ(VHostPreferences::domainPath("a/b"), "");
}

// Observer that keeps what the last notification carried. It also reads the store while the
// notification is being delivered, which shows whether the new value is already visible to
// observers at that moment.
class NotificationRecorder : public VObject {
    V_OBJECT(NotificationRecorder, VObject)
public:
    void received(VNotification* notification)
    {
        ++count;
        userInfo = vCast<VDictionary>(notification->userInfo().get());
        // Kept as a plain pointer that is only compared for identity, never followed.
        sender = notification->sender().get();
        if (store)
            valueSeen = store->objectForKey(str("shared"));
    }
    int count = 0;
    VSmartPtr<VDictionary> userInfo;
    const VObject* sender = nullptr;
    // Not owned: the test must keep the store alive for as long as the recorder can be notified.
    // Null skips the read in received.
    VAppSettings* store = nullptr;
    VSmartPtr<VObject> valueSeen;
};

TEST_F(AppSettingsTest, CloudSyncMirrorsAndExternalChangesArePostedThenApplied)
{
    VSmartPtr<VAppSettingsApple> store = newObject<VAppSettingsApple>();
    // Without the cloud class the flag is kept but the store stays local.
    EXPECT_FALSE(store->isCloudAvailable());
    EXPECT_EQ(store->setCloudSyncEnabled(true), 0);
    EXPECT_FALSE(store->hasCloudStoreForTesting());
    // The flag is switched off again so that the later call with the cloud class present is a real
    // change from off to on.
    EXPECT_EQ(store->setCloudSyncEnabled(false), 0);

    NSUbiquitousKeyValueStore::setClassExistsForTesting(true);
    NSUbiquitousKeyValueStore* cloud = NSUbiquitousKeyValueStore::defaultStore();
    ASSERT_TRUE(cloud);
    EXPECT_TRUE(store->isCloudAvailable());
    // The count is compared as a difference, because other objects may have observers registered
    // already.
    uint64_t observersBefore = NSNotificationCenter::defaultCenter()->observerCount();
    EXPECT_EQ(store->setCloudSyncEnabled(true), 0);
    EXPECT_TRUE(store->hasCloudStoreForTesting());
    // Enabling sync registers exactly one observer; the end of the test checks that disabling it
    // removes that one again.
    EXPECT_EQ(NSNotificationCenter::defaultCenter()->observerCount(), observersBefore + 1);

    store->setObjectForKey(str("local and cloud"), str("shared"));
    {
        // The pool releases objects that the cloud lookup may autorelease, while the key made by
        // createWithString is owned here and released by hand.
        NSAutoreleasePool pool;
        NSString* key = NSString::createWithString(u"shared");
        EXPECT_TRUE(cloud->objectForKey(key));
        key->release();
    }

    VSmartPtr<NotificationRecorder> recorder = newObject<NotificationRecorder>();
    // The store is declared before the recorder, so it is destroyed after it and this pointer
    // stays valid.
    recorder->store = store.get();
    VNotificationCenter::defaultCenter()->addObserver(
        VSelectorWithTarget::create(recorder.get(), &NotificationRecorder::received),
        str(kVAppSettingsDidChangeExternallyNotification));

    // Reason 0 with a changed value: posted with both keys, the observer
    // already reads the cloud value, the mirror follows.
    NSString* changed = NSString::createWithString(u"from another device");
    // The notification is delivered during this call, which is why the recorder can be checked
    // right after it without waiting.
    cloud->changeExternallyForTesting(0, { { "shared", changed } });
    changed->release();
    ASSERT_EQ(recorder->count, 1);
    EXPECT_EQ(recorder->sender, store.get());
    ASSERT_TRUE(recorder->userInfo);
    EXPECT_TRUE(VObject::isEqualObjects(recorder->userInfo->stringForKey(str(kVAppSettingsChangeReason).get()).get(),
        str(kVAppSettingsReasonServerChange).get()));
    VSmartPtr<VArray> keys = recorder->userInfo->objectForKeyAs<VArray>(str(kVAppSettingsChangedKeysKey).get());
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->count(), 1);
    EXPECT_TRUE(VObject::isEqualObjects(recorder->valueSeen.get(), str("from another device").get()));
    // A newly created local store reads the user defaults, so it shows that the cloud value was
    // mirrored there and not just cached.
    VSmartPtr<VAppSettingsLocalApple> local = newObject<VAppSettingsLocalApple>();
    EXPECT_TRUE(VObject::isEqualObjects(local->stringForKey(str("shared").get()).get(), str("from another device").get()));

    // Reasons 1 and 2 are named; reason 3 posts without the reason key.
    const struct {
        int64_t reason;
        const char* name;
    } reasons[] = { { 1, kVAppSettingsChangeReasonInitialSyncChange }, { 2, kVAppSettingsReasonQuotaViolationChange },
        { 3, nullptr } };
    for (const auto& entry : reasons) {
        // Each post replaces the recorded dictionary. If one were not posted, the reason of the
        // round before would still be there and the check below would fail.
        cloud->changeExternallyForTesting(entry.reason, {});
        ASSERT_TRUE(recorder->userInfo);
        VSmartPtr<VString> reason = recorder->userInfo->stringForKey(str(kVAppSettingsChangeReason).get());
        if (entry.name)
            EXPECT_TRUE(VObject::isEqualObjects(reason.get(), str(entry.name).get())) << entry.reason;
        else
            EXPECT_FALSE(reason) << entry.reason;
    }

    // A key deleted in the cloud leaves the cache and the user defaults.
    cloud->changeExternallyForTesting(0, { { "shared", nullptr } });
    EXPECT_FALSE(store->hasObjectForKey(str("shared")));
    EXPECT_FALSE(local->hasObjectForKey(str("shared")));

    // The recorder is a local object, so it is taken off the notification center before it goes
    // out of scope.
    VNotificationCenter::defaultCenter()->removeObserver(recorder.get());
    EXPECT_EQ(store->setCloudSyncEnabled(false), 0);
    EXPECT_FALSE(store->hasCloudStoreForTesting());
    // Back to the count from before sync was enabled: no observer for the cloud store is left
    // behind.
    EXPECT_EQ(NSNotificationCenter::defaultCenter()->observerCount(), observersBefore);
}

}
