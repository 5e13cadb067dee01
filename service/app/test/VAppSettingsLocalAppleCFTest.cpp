/*
 * Tests a settings store that keeps an application's values in a property list under the effective
 * user's Library/Preferences folder below the host root. The storing tests each use a domain, and
 * so a file, of their own, set values through the store, synchronize, and then read the file back
 * with Python's plistlib, a reader that shares no code with the store. Python also writes that
 * file, which shows how the store takes in changes it did not make. The last test puts the agent's
 * settings on top and moves them through the store in both directions.
 */
#include "service/app/VAppSettingsLocalAppleCF.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentPrefs.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/runtime/crypto/VSHA.h"
#include "foundation/text/VString.h"
#include "host/CoreFoundation/VHostPreferences.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// A missing value becomes "(null)", so a failed lookup shows up as a text mismatch instead of a
// crash. Objects that are not strings are compared by their description.
std::string text(const VObject* object)
{
    if (!object)
        return "(null)";
    if (const VString* string = vCast<VString>(object))
        return string->UTF8String();
    return object->description()->UTF8String();
}

// Root's home under the host root is /var/root, another user's /Users/NAME.
std::string homeFolder()
{
    // The effective user counts here, not the one who logged in. A user without a password entry
    // falls back to root's home.
    struct passwd* user = getpwuid(geteuid());
    return geteuid() == 0 || !user ? std::string("/var/root") : std::string("/Users/") + user->pw_name;
}

std::string domainFile(const std::string& domain)
{
    return hostPath(homeFolder() + "/Library/Preferences/" + domain + ".plist");
}

// Runs the python program with the arguments; its standard output.
std::string python(const std::string& program, const std::vector<std::string>& arguments = {})
{
    // With -c, Python puts the extra arguments in sys.argv from index 1 on, so the programs below
    // find the file path in sys.argv[1].
    std::vector<std::string> command = { testPython(), "-c", program };
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    // An assert that fails inside a program ends Python with a non-zero status, and so fails the
    // test here. The output is added to the message because it may hold the reason.
    EXPECT_EQ(runTestCommand(command, &output), 0) << program << "\n" << output;
    return output;
}

VSmartPtr<VAppSettingsLocalAppleCF> storeFor(const std::string& domain)
{
    // The reset is a static call made before the store exists, so it reaches beyond one store.
    // Call this once, before a test sets anything.
    VHostPreferences::resetForTesting();
    VSmartPtr<VAppSettingsLocalAppleCF> store = newObject<VAppSettingsLocalAppleCF>();
    store->setApplicationID(str(domain));
    return store;
}

VSmartPtr<MKTAgentDefaults> defaults()
{
    // One agent serves the whole process, so both settings objects in the last test start from the
    // same defaults.
    static VSmartPtr<KTAgentDefaultsAgent> shared = newObject<KTAgentDefaultsAgent>();
    return VSmartPtr<MKTAgentDefaults>(shared.get());
}

}

TEST(VAppSettingsLocalAppleCF, TheRegistrysOnlyStore)
{
    // Registering a second VAppSettings implementation, or any VCloudAppSettings, fails this test.
    EXPECT_EQ(VClassFactory::count<VAppSettings>(), 1);
    EXPECT_EQ(VClassFactory::count<VCloudAppSettings>(), 0);
    EXPECT_TRUE(vCast<VAppSettingsLocalAppleCF>(VAppSettings::sharedInstance().get()));
}

TEST(VAppSettingsLocalAppleCF, ValuesAreSeenAtOnceAndWrittenBySynchronize)
{
    const std::string domain = "com.velmor.ktagentmac.cftest";
    VSmartPtr<VAppSettingsLocalAppleCF> store = storeFor(domain);
    // A file left by an earlier run would break the check that nothing is on disk before
    // synchronize, and its 'outside' entry would appear in the list compared below.
    unlink(domainFile(domain).c_str());
    EXPECT_EQ(store->objectForKey(str("never")), nullptr);
    EXPECT_FALSE(store->hasObjectForKey(str("never")));

    store->setObjectForKey(str("one"), str("text"));
    store->setIntForKey(42, str("number"));
    store->setObjectForKey(str("gone soon"), str("removed"));
    EXPECT_EQ(text(store->objectForKey(str("text")).get()), "one");
    // A null object means removal. The key has not reached the disk yet, so the removal must also
    // keep it out of the first write.
    store->setOrRemoveObjectForKey(nullptr, str("removed"));
    EXPECT_FALSE(store->hasObjectForKey(str("removed")));
    // Nothing is written before synchronize.
    struct stat info {};
    EXPECT_NE(stat(domainFile(domain).c_str(), &info), 0);

    ASSERT_EQ(int32_t(store->synchronize()), 0);
    ASSERT_EQ(stat(domainFile(domain).c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    struct stat folder {};
    ASSERT_EQ(stat(hostPath(homeFolder() + "/Library/Preferences").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // Sorting makes the order fixed. The 42 without quotes shows that the number was stored as an
    // integer and not as text.
    EXPECT_EQ(python("import plistlib, sys\n"
                     "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                     "print(sorted(d.items()))",
                  { domainFile(domain) }),
        "[('number', 42), ('text', 'one')]\n");

    // Another process's change is seen; a key set here stays over it.
    python("import plistlib, sys\n"
           "p = sys.argv[1]\n"
           "d = plistlib.load(open(p, 'rb'))\n"
           "d['outside'] = 'python'\n"
           "d['text'] = 'theirs'\n"
           "plistlib.dump(d, open(p + '.new', 'wb'), fmt=plistlib.FMT_BINARY)\n"
           "import os\nos.rename(p + '.new', p)",
        { domainFile(domain) });
    // The file now says 'theirs' for this key. The new value is still pending when the lookup of
    // 'outside' picks up the other process's file, so synchronize has to merge: 'text' ends as
    // 'mine', and 'outside', which was not set here, survives.
    store->setObjectForKey(str("mine"), str("text"));
    EXPECT_EQ(text(store->objectForKey(str("outside")).get()), "python");
    ASSERT_EQ(int32_t(store->synchronize()), 0);
    EXPECT_EQ(python("import plistlib, sys\n"
                     "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                     "print(d['text'], d['outside'])",
                  { domainFile(domain) }),
        "mine python\n");
}

TEST(VAppSettingsLocalAppleCF, AFailedWriteAnswersMinusOneAndKeepsTheChange)
{
    const std::string domain = "com.velmor.ktagentmac.cfunwritable";
    VSmartPtr<VAppSettingsLocalAppleCF> store = storeFor(domain);
    std::string file = domainFile(domain);
    unlink(file.c_str());
    // A folder where the file should be: the rename over it fails.
    ASSERT_EQ(mkdir(hostPath("/var").c_str(), 0755) == 0 || errno == EEXIST, true);
    // mkdir makes one level at a time, so parents come first. The home may lie under either /var
    // or /Users, and a folder that already exists is fine.
    ASSERT_EQ(mkdir(hostPath("/Users").c_str(), 0755) == 0 || errno == EEXIST, true);
    mkdir(hostPath(homeFolder()).c_str(), 0700);
    mkdir(hostPath(homeFolder() + "/Library").c_str(), 0700);
    mkdir(hostPath(homeFolder() + "/Library/Preferences").c_str(), 0700);
    // This also catches a failure of the unchecked calls above, since it cannot succeed without
    // its parent folders.
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    store->setObjectForKey(str("value"), str("key"));
    EXPECT_EQ(int32_t(store->synchronize()), -1);
    EXPECT_EQ(text(store->objectForKey(str("key")).get()), "value");
    rmdir(file.c_str());
    // The value is not set again: the change kept from the failed attempt is what gets written
    // once the folder is out of the way.
    EXPECT_EQ(int32_t(store->synchronize()), 0);

    // Without an identifier nothing is kept.
    VSmartPtr<VAppSettingsLocalAppleCF> unnamed = newObject<VAppSettingsLocalAppleCF>();
    // This store is made directly because storeFor would give it an identifier. The set is
    // accepted silently; only the lookup and synchronize show that it had no effect.
    unnamed->setObjectForKey(str("value"), str("key"));
    EXPECT_EQ(unnamed->objectForKey(str("key")), nullptr);
    EXPECT_EQ(int32_t(unnamed->synchronize()), -1);
}

// The agent settings as python's plistlib reads them from the store, and the
// entries of older versions that python writes there.
TEST(VAppSettingsLocalAppleCF, StoredPreferencesAsAnotherCoderSeesThem)
{
    const std::string domain = "com.velmor.ktagentmac.prefs";
    VSmartPtr<VAppSettingsLocalAppleCF> store = storeFor(domain);
    unlink(domainFile(domain).c_str());
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(defaults());
    VSmartPtr<VMutableArray> ports = VMutableArray::array();
    ports->addObject(VNumber::numberWithInt(5000));
    ports->addObject(VNumber::numberWithInt(5001));
    settings->setValueForKey(ports, kKTAgentKey_listen_tcp_ports);
    settings->setValueForKey(str("Zq9-\xc3\xa9t\xc3\xa9!"), kKTAgentAccessCode);
    settings->setIntForKey(1, kKTAgentAccessCodeMode);
    // The length 4 leaves out the terminating zero, so the digest matches Python's hash of
    // b'drop'.
    VSmartPtr<VData> digest = VSHA::sha256(VData::dataWithBytes("drop", 4).get());
    settings->setValueForKey(digest, kKTAgentKey_lastImportedDigest);
    // Python reads the file straight after this call, so saveOld must itself bring the values to
    // disk.
    KTAgentPrefs::saveOld(false, settings.get(), store.get());

    // In Python a bool is also an int, so the numbers are checked with "type is int", which a
    // stored boolean would not pass. The port array is expected as one comma-separated string.
    EXPECT_EQ(python("import base64, hashlib, plistlib, sys\n"
                     "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                     "assert d['listen_tcp_ports'] == '5000,5001', d['listen_tcp_ports']\n"
                     "assert d['kKTAgentAccessCodeCrypted'] == base64.b64encode('Zq9-\\u00e9t\\u00e9!'.encode()).decode()\n"
                     "assert 'kKTAgentAccessCode' not in d\n"
                     "assert d['lastImportedDigest'] == hashlib.sha256(b'drop').digest()\n"
                     "assert isinstance(d['kKTAgentShouldStart'], bool)\n"
                     "assert type(d['vncPort']) is int and type(d['kKTAgentAccessCodeMode']) is int\n"
                     "assert isinstance(d['kKTAgentSettingGSURL1New'], str)\n"
                     "assert 'kKTAgentServices' not in d\n"
                     "print('ok')",
                  { domainFile(domain) }),
        "ok\n");

    // Older entries, written by python: the access-code record and services.
    python("import plistlib, sys, os\n"
           "p = sys.argv[1]\n"
           "d = {'kKTAgentSettingAC': plistlib.dumps({'kKTAgentAccessCodeMode': 1, 'kKTAgentAccessCode': 'oldcode',"
           " 'kKTAgentAccessCodeExpirationTimeout': 3600}, fmt=plistlib.FMT_BINARY),"
           " 'kKTAgentServices': plistlib.dumps([{'serviceType': 'vnc', 'servicePort': 5901, 'serviceIsOnline': True}],"
           " fmt=plistlib.FMT_BINARY), 'listen_udp_ports': '6000,6001'}\n"
           "plistlib.dump(d, open(p + '.new', 'wb'), fmt=plistlib.FMT_BINARY)\n"
           "os.rename(p + '.new', p)",
        { domainFile(domain) });
    // A fresh object, so what is checked below comes from the store or the defaults and not from
    // the settings saved above.
    VSmartPtr<KTAgentSettings> loaded = newObject<KTAgentSettings>(defaults());
    KTAgentPrefs::load(false, store.get(), loaded.get());
    EXPECT_EQ(loaded->accessCodeMode(), 1);
    // The old record says 3600, yet -1 is expected: its mode and code are carried over, its
    // timeout is not.
    EXPECT_EQ(loaded->accessCodeExpirationTimeout(), -1);
    EXPECT_EQ(text(loaded->accessCode().get()), "oldcode");
    // The services entry lists vnc as online on port 5901, and loading turns that into these two
    // separate settings.
    EXPECT_TRUE(loaded->boolForKey(kKTAgentKey_enableVNC));
    EXPECT_EQ(loaded->intForKey(kKTAgentKey_vncPort), 5901);
    EXPECT_EQ(loaded->arrayForKey(kKTAgentKey_listen_udp_ports)->count(), 2);
    // Saving completes the move to the newer form: the services entry is gone from the file, while
    // the mode and the VNC values stand as entries of their own.
    KTAgentPrefs::saveOld(false, loaded.get(), store.get());
    EXPECT_EQ(python("import plistlib, sys\n"
                     "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                     "print('kKTAgentServices' in d, d['kKTAgentAccessCodeMode'], d['enableVNC'], d['vncPort'])",
                  { domainFile(domain) }),
        "False 1 True 5901\n");
}
