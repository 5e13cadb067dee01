/*
 * Checks how KTAgentPrefs carries agent settings to and from a key-value store and into a
 * property-list file. A test fills a MemoryStore or a new KTAgentSettings, runs load, saveOld or
 * saveNew, and then looks at the settings, the store, the written file or the lines the shared
 * logger kept. The logger and the defaults object outlive a single test, so the tests that count
 * log lines call clearLog first. Old binary records are produced by a python interpreter, which
 * gives the decoder bytes that its own side did not write.
 */
#include "agent/KTAgentPrefs.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/system/VLogger.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

// Null gets a printable form, so an expected missing value and a found one compare as plain
// strings. A VString yields its own characters; other objects yield their description, which is
// how whole arrays are compared below.
std::string text(const VObject* object)
{
    if (!object)
        return "(null)";
    if (const VString* string = vCast<VString>(object))
        return string->UTF8String();
    return object->description()->UTF8String();
}

VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// One defaults agent is built on the first call and kept until the process ends. Settings made at
// different times are given the same defaults, which lets a test compare a loaded value with that
// of another fresh() object.
VSmartPtr<MKTAgentDefaults> sharedDefaults()
{
    static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    return VSmartPtr<MKTAgentDefaults>(defaults.get());
}

VSmartPtr<KTAgentSettings> fresh() { return newObject<KTAgentSettings>(sharedDefaults()); }

// A store in memory whose synchronisation answers what the test asks.
class MemoryStore final : public VAppSettings {
    V_OBJECT(MemoryStore, VAppSettings)
public:
    VSmartPtr<VObject> objectForKey(const VSmartPtr<VString>& key) override { return values->objectForKey(key.get()); }
    void setObjectForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key) override
    {
        // A null value takes the entry out, so that storing null and removing the key leave the
        // same state behind.
        if (value)
            values->setObjectForKey(value, key);
        else
            values->removeObjectForKey(key.get());
    }
    void removeObjectForKey(const VSmartPtr<VString>& key) override { values->removeObjectForKey(key.get()); }
    VResult synchronize() override
    {
        ++synchronized;
        return synchronizeResult;
    }

    VSmartPtr<VMutableDictionary> values = VMutableDictionary::dictionary();
    // What synchronize() answers until a test changes it; kVResultFail drives the failing path of
    // saveOld. The counter below goes up for failed calls too.
    VResult synchronizeResult = kVResultOK;
    int synchronized = 0;
};

// Counts lines, not occurrences: a line holding the text twice counts once. The match is a
// case-sensitive substring, so a short phrase also finds longer messages. Without a memory log the
// loop is skipped and the result is 0.
int64_t logLinesHolding(const char* wanted)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && strstr(line->UTF8String(), wanted))
            ++count;
    }
    return count;
}

// The exact counts in the tests rest on this call dropping the lines kept so far; the loop over
// old records, for one, expects a single new line on each round.
void clearLog() { VLogger::sharedLogger()->setMemoryLogLines(500); }

std::string readFile(const std::string& path)
{
    // A file that cannot be opened yields an empty string, not an error, so callers notice it only
    // through the contents.
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// The bytes python's plistlib writes for the expression, as a binary
// property list.
VSmartPtr<VData> pythonBinaryPlist(const std::string& expression)
{
    std::string path = hostPath("/tmp/prefs-python.plist");
    // The result is ignored because the folder may already exist. If it could not be made, python
    // fails to open the path and the check below reports that.
    mkdir(hostPath("/tmp").c_str(), 01777);
    std::string output;
    // The expression is pasted in as python source, so it has to be a literal that plistlib can
    // write; the path travels as an argument and needs no quoting. EXPECT_EQ stands here because
    // the ASSERT macros return without a value, which a function with a result does not allow.
    // After a failed command the code therefore goes on and reads whatever the path holds.
    EXPECT_EQ(runTestCommand({ testPython(), "-c",
                  "import plistlib, sys\nopen(sys.argv[1], 'wb').write(plistlib.dumps(" + expression
                      + ", fmt=plistlib.FMT_BINARY))",
                  path },
                  &output),
        0)
        << output;
    std::string bytes = readFile(path);
    return VData::dataWithBytes(bytes.data(), bytes.size());
}

}

TEST(KTAgentPrefs, EmptyStoreGivesDefaultsAndTheStartingAccessCodeRecord)
{
    clearLog();
    VSmartPtr<MemoryStore> store = newObject<MemoryStore>();
    VSmartPtr<KTAgentSettings> settings = fresh();
    KTAgentPrefs::load(false, store.get(), settings.get());
    // An absent record is told apart from a broken one: the default values are the same in both
    // cases, and only the log line differs.
    EXPECT_EQ(logLinesHolding("failed to decode AC settings"), 0);
    EXPECT_EQ(logLinesHolding("no access code settings stored, using defaults."), 1);
    EXPECT_EQ(logLinesHolding("We have old win32 ac settings"), 0);
    EXPECT_EQ(settings->accessCodeMode(), 0);
    // 21600 seconds are six hours, the expiration of the starting record.
    EXPECT_EQ(settings->accessCodeExpirationTimeout(), 21600);
    EXPECT_EQ(settings->accessCode(), nullptr);
    EXPECT_EQ(settings->accessCodeLastUpdateTS(), 0);
    // Compared with a new settings object instead of a literal, so a changed default does not
    // break the test.
    EXPECT_EQ(settings->boolForKey(kKTAgentShouldStart), fresh()->boolForKey(kKTAgentShouldStart));
    EXPECT_EQ(text(settings->stringForKey(kKTAgentSettingGSURL1New).get()),
        text(fresh()->stringForKey(kKTAgentSettingGSURL1New).get()));
}

// The old record, written by another property-list coder, migrates only
// when it decodes; anything else keeps the starting record.
TEST(KTAgentPrefs, OldAccessCodeRecordsMigrate)
{
    // Expected outcome of one record. With decodes false the remaining fields hold the starting
    // record: mode 0, expiration 21600 and no code.
    struct Case {
        const char* plist;
        bool decodes;
        int32_t mode;
        int32_t expiration;
        const char* code;
    } cases[] = {
        { "{'kKTAgentAccessCodeMode': 1, 'kKTAgentAccessCode': 'abc123', 'kKTAgentAccessCodeExpirationTimeout': 600}",
            true, 1, -1, "abc123" },
        { "{'kKTAgentAccessCodeMode': 0, 'kKTAgentAccessCodeExpirationTimeout': 86400, 'kKTAgentAccessCode': 'x'}",
            true, 0, 86400, nullptr },
        { "{'kKTAgentAccessCodeMode': 0, 'kKTAgentAccessCodeExpirationTimeout': -1}", true, 0, -1, nullptr },
        { "{'kKTAgentAccessCodeMode': 2}", true, 2, 21600, nullptr },
        { "{'kKTAgentAccessCodeMode': 0, 'kKTAgentAccessCodeExpirationTimeout': 600}", false, 0, 21600, nullptr },
        { "{'kKTAgentAccessCodeMode': 0}", false, 0, 21600, nullptr },
        { "{'kKTAgentAccessCodeMode': 1, 'kKTAgentAccessCode': 'abc'}", false, 0, 21600, nullptr },
        { "{'kKTAgentAccessCodeMode': 3}", false, 0, 21600, nullptr },
        { "{'kKTAgentAccessCode': 'abcdef'}", false, 0, 21600, nullptr },
        { "['kKTAgentAccessCodeMode', 1]", false, 0, 21600, nullptr },
    };
    // The table shows how the mode governs the other fields. Mode 1 needs a code, accepts 'abc123'
    // but not 'abc', and turns the stored expiration of 600 into -1. Mode 0 needs an expiration,
    // accepts 86400 and -1 but not 600, and drops the code 'x'. Mode 2 stands alone and keeps
    // 21600. A mode of 3, a missing mode or an array at the top refuses the whole record, so no
    // field of it is taken over.
    for (const Case& item : cases) {
        SCOPED_TRACE(item.plist);
        clearLog();
        VSmartPtr<MemoryStore> store = newObject<MemoryStore>();
        store->setObjectForKey(pythonBinaryPlist(item.plist), kKTAgentSettingAC);
        VSmartPtr<KTAgentSettings> settings = fresh();
        KTAgentPrefs::load(false, store.get(), settings.get());
        // Logged as soon as a record is found, before it is known to decode, hence 1 for the
        // refused cases as well.
        EXPECT_EQ(logLinesHolding("We have old win32 ac settings"), 1);
        EXPECT_EQ(logLinesHolding("failed to decode AC settings, using defaults."), item.decodes ? 0 : 1);
        EXPECT_EQ(logLinesHolding("no access code settings stored"), 0);
        EXPECT_EQ(settings->accessCodeMode(), item.mode);
        EXPECT_EQ(settings->accessCodeExpirationTimeout(), item.expiration);
        EXPECT_EQ(text(settings->accessCode().get()), item.code ? item.code : "(null)");
    }

    // Bytes that are no property list, and a record beside a stored mode,
    // are not taken.
    VSmartPtr<MemoryStore> store = newObject<MemoryStore>();
    // These eight bytes are just the header of a binary property list, with no objects or trailer
    // after it, so a check of the header alone would let them through.
    store->setObjectForKey(VData::dataWithBytes("bplist00", 8), kKTAgentSettingAC);
    VSmartPtr<KTAgentSettings> settings = fresh();
    KTAgentPrefs::load(false, store.get(), settings.get());
    EXPECT_EQ(settings->accessCodeMode(), 0);
    store->setObjectForKey(pythonBinaryPlist("{'kKTAgentAccessCodeMode': 2}"), kKTAgentSettingAC);
    // The store now holds mode 2 in the old record and mode 1 under its own key. The expected 1
    // shows that the separate key wins.
    store->setObjectForKey(VNumber::numberWithInt(1), kKTAgentAccessCodeMode);
    settings = fresh();
    KTAgentPrefs::load(false, store.get(), settings.get());
    EXPECT_EQ(settings->accessCodeMode(), 1);
}

TEST(KTAgentPrefs, ShortExpirationsRiseToAnHour)
{
    // Values from 0 to 3599 are raised to 3600, while 3600 itself and 86400 stay. -1 is exempt,
    // though it is smaller than an hour. An old record treats 600 differently: under mode 0 it is
    // refused, not raised. The first pair names its type so that the braced ones after it can take
    // it over.
    for (auto [stored, loaded] : { std::pair { 600, 3600 }, { 0, 3600 }, { 3599, 3600 }, { 3600, 3600 }, { -1, -1 },
             { 86400, 86400 } }) {
        VSmartPtr<MemoryStore> store = newObject<MemoryStore>();
        store->setObjectForKey(VNumber::numberWithInt(0), kKTAgentAccessCodeMode);
        store->setObjectForKey(VNumber::numberWithInt(stored), kKTAgentAccessCodeExpirationTimeout);
        VSmartPtr<KTAgentSettings> settings = fresh();
        KTAgentPrefs::load(false, store.get(), settings.get());
        EXPECT_EQ(settings->accessCodeExpirationTimeout(), loaded) << stored;
    }
}

TEST(KTAgentPrefs, OldServicesSwitchOnTheirEntriesAndGoAtTheNextSave)
{
    VSmartPtr<MemoryStore> store = newObject<MemoryStore>();
    // The rdp entry has no 'serviceIsOnline', and it is still expected to be switched on with its
    // port.
    store->setObjectForKey(
        pythonBinaryPlist("[{'serviceType': 'vnc', 'servicePort': 5901, 'serviceIsOnline': True},"
                          " {'serviceType': 'rdp', 'servicePort': 3390}, {'serviceType': 'ssh', 'servicePort': 22}]"),
        kKTAgentServices);
    VSmartPtr<KTAgentSettings> settings = fresh();
    KTAgentPrefs::load(false, store.get(), settings.get());
    EXPECT_TRUE(settings->boolForKey(kKTAgentKey_enableVNC));
    EXPECT_EQ(settings->intForKey(kKTAgentKey_vncPort), 5901);
    EXPECT_TRUE(settings->boolForKey(kKTAgentKey_enableRDP));
    EXPECT_EQ(settings->intForKey(kKTAgentKey_rdpPort), 3390);
    // Loading only reads the old list; the entry has to survive until saveOld has written the
    // settings that replace it. ASSERT guards the next check, which would prove nothing if the key
    // were already gone.
    ASSERT_TRUE(store->hasObjectForKey(kKTAgentServices));
    KTAgentPrefs::saveOld(false, settings.get(), store.get());
    EXPECT_FALSE(store->hasObjectForKey(kKTAgentServices));
    // A count of 1 after both calls means that load did not synchronise and saveOld did so once.
    EXPECT_EQ(store->synchronized, 1);

    // A services entry that holds no array changes nothing.
    store->setObjectForKey(pythonBinaryPlist("{'serviceType': 'vnc', 'servicePort': 5902}"), kKTAgentServices);
    settings = fresh();
    KTAgentPrefs::load(false, store.get(), settings.get());
    // 5901 is the port from the first round, which the store still supplies after saveOld; 5902
    // would mean that the bare dictionary had been read as a service.
    EXPECT_EQ(settings->intForKey(kKTAgentKey_vncPort), 5901);
}

TEST(KTAgentPrefs, SavedFormsComeBackOnLoading)
{
    VSmartPtr<KTAgentSettings> settings = fresh();
    VSmartPtr<VMutableArray> ports = VMutableArray::array();
    ports->addObject(VNumber::numberWithInt(5000));
    ports->addObject(VNumber::numberWithInt(5001));
    settings->setValueForKey(ports, kKTAgentKey_listen_tcp_ports);
    VSmartPtr<VMutableArray> candidates = VMutableArray::array();
    candidates->addObject(str("https://a.example.invalid/"));
    candidates->addObject(str("https://b.example.invalid:8443/"));
    settings->setValueForKey(candidates, kKTAgentKey_additional_candidates);
    VSmartPtr<VMutableArray> allowed = VMutableArray::array();
    allowed->addObject(str("10.0.0.1"));
    allowed->addObject(str("10.0.0.2"));
    settings->setValueForKey(allowed, kKTAgentKey_direct_whitelist_addrs);
    settings->setValueForKey(str("Secret42"), kKTAgentAccessCode);
    settings->setIntForKey(1, kKTAgentAccessCodeMode);
    uint8_t digest[32];
    // The largest product is 31 * 7 = 217, which fits into a byte, so the 32 bytes all differ and
    // a shifted or shortened digest would show.
    for (int i = 0; i < 32; ++i)
        digest[i] = uint8_t(i * 7);
    settings->setValueForKey(VData::dataWithBytes(digest, 32), kKTAgentKey_lastImportedDigest);
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentShouldStart);

    VSmartPtr<MemoryStore> store = newObject<MemoryStore>();
    KTAgentPrefs::saveOld(false, settings.get(), store.get());
    // Lists are flattened to one comma-separated string in this store, without spaces, and load
    // has to split them again. saveNew keeps the same ports as an array.
    EXPECT_EQ(text(store->objectForKey(kKTAgentKey_listen_tcp_ports).get()), "5000,5001");
    EXPECT_EQ(text(store->objectForKey(kKTAgentKey_additional_candidates).get()),
        "https://a.example.invalid/,https://b.example.invalid:8443/");
    EXPECT_EQ(text(store->objectForKey(kKTAgentKey_direct_whitelist_addrs).get()), "10.0.0.1,10.0.0.2");
    EXPECT_FALSE(store->hasObjectForKey(kKTAgentAccessCode));
    // The expected text is the base64 form of the code's eight bytes: "Sec" gives U2Vj, "ret"
    // gives cmV0 and the remaining "42" gives NDI=. The plain key must be absent from the store.
    EXPECT_EQ(text(store->objectForKey(kKTAgentAccessCodeCrypted).get()), "U2VjcmV0NDI=");
    EXPECT_TRUE(vCast<VData>(store->objectForKey(kKTAgentKey_lastImportedDigest).get()));

    VSmartPtr<KTAgentSettings> loaded = fresh();
    KTAgentPrefs::load(false, store.get(), loaded.get());
    EXPECT_EQ(text(loaded->arrayForKey(kKTAgentKey_listen_tcp_ports).get()), text(ports.get()));
    EXPECT_EQ(text(loaded->arrayForKey(kKTAgentKey_additional_candidates).get()), text(candidates.get()));
    EXPECT_EQ(text(loaded->arrayForKey(kKTAgentKey_direct_whitelist_addrs).get()), text(allowed.get()));
    EXPECT_EQ(text(loaded->accessCode().get()), "Secret42");
    EXPECT_EQ(loaded->accessCodeMode(), 1);
    EXPECT_TRUE(loaded->boolForKey(kKTAgentShouldStart));
    // Load builds its own data object, so the digests are compared by content and not by pointer.
    EXPECT_TRUE(VObject::isEqualObjects(loaded->valueForSchemaKey(kKTAgentKey_lastImportedDigest).get(),
        VData::dataWithBytes(digest, 32).get()));
}

// Stored values of the wrong kind convert to false, 0 or null and never stop
// the load.
TEST(KTAgentPrefs, WrongKindsConvertByType)
{
    VSmartPtr<MemoryStore> store = newObject<MemoryStore>();
    store->setObjectForKey(str("yes"), kKTAgentShouldStart);
    store->setObjectForKey(str("5900"), kKTAgentKey_vncPort);
    // One bad port spoils the list: 5000 is acceptable by itself, but the 0 beside it makes the
    // whole value null.
    store->setObjectForKey(str("5000,0"), kKTAgentKey_listen_udp_ports);
    store->setObjectForKey(VNumber::numberWithInt(5000), kKTAgentKey_listen_tcp_ports);
    store->setObjectForKey(str("not a url"), kKTAgentKey_additional_candidates);
    store->setObjectForKey(str("digest"), kKTAgentKey_lastImportedDigest);
    store->setObjectForKey(VNumber::numberWithInt(7), kKTAgentKey_proxy_mode);
    VSmartPtr<KTAgentSettings> settings = fresh();
    KTAgentPrefs::load(false, store.get(), settings.get());
    // props() is read directly to see what load itself put there. A bool or an integer of the
    // wrong kind leaves a real false or 0 behind, even for the text "5900", whereas lists and data
    // leave no entry at all.
    EXPECT_TRUE(VObject::isEqualObjects(settings->props()->objectForKey(kKTAgentShouldStart).get(),
        VNumber::numberWithBool(false).get()));
    EXPECT_EQ(settings->props()->objectForKey(kKTAgentKey_vncPort).cast<VNumber>()->intValue(), 0);
    EXPECT_EQ(settings->props()->objectForKey(kKTAgentKey_listen_udp_ports), nullptr);
    EXPECT_EQ(settings->props()->objectForKey(kKTAgentKey_listen_tcp_ports), nullptr);
    EXPECT_EQ(settings->props()->objectForKey(kKTAgentKey_additional_candidates), nullptr);
    EXPECT_EQ(settings->props()->objectForKey(kKTAgentKey_lastImportedDigest), nullptr);
    // A string-typed key takes the value as it is.
    EXPECT_EQ(text(settings->props()->objectForKey(kKTAgentKey_proxy_mode).get()), "7");
}

TEST(KTAgentPrefs, AFailedSynchronisationIsLogged)
{
    clearLog();
    VSmartPtr<MemoryStore> store = newObject<MemoryStore>();
    store->synchronizeResult = kVResultFail;
    KTAgentPrefs::saveOld(false, fresh().get(), store.get());
    EXPECT_EQ(logLinesHolding("failed to save prefs."), 1);
    store->synchronizeResult = kVResultOK;
    KTAgentPrefs::saveOld(false, fresh().get(), store.get());
    // The log is not cleared between the two saves, so a count that stays at 1 shows that the
    // successful one added no line.
    EXPECT_EQ(logLinesHolding("failed to save prefs."), 1);
}

// Keys that leave the schema are neither written nor removed.
TEST(KTAgentPrefs, KeysOutsideTheSchemaStay)
{
    VSmartPtr<MemoryStore> store = newObject<MemoryStore>();
    store->setObjectForKey(str("proxy.example.invalid"), kKTAgentKey_proxy_host);
    store->setObjectForKey(str("hash"), kKTAgentKey_settings_password_hash);
    VSmartPtr<KTAgentSettings> settings = fresh();
    // With these two values the proxy host and the password hash drop out of the schema, while
    // their old entries are still in the store.
    settings->setValueForKey(str("none"), kKTAgentKey_proxy_mode);
    settings->setValueForKey(str("admin"), kKTAgentKey_settings_password_type);
    KTAgentPrefs::saveOld(false, settings.get(), store.get());
    EXPECT_EQ(text(store->objectForKey(kKTAgentKey_proxy_host).get()), "proxy.example.invalid");
    EXPECT_EQ(text(store->objectForKey(kKTAgentKey_settings_password_hash).get()), "hash");
    VSmartPtr<KTAgentSettings> loaded = fresh();
    KTAgentPrefs::load(false, store.get(), loaded.get());
    // The kept host is also read back by a later load into new settings.
    EXPECT_EQ(text(loaded->stringForKey(kKTAgentKey_proxy_host).get()), "proxy.example.invalid");
}

// The file of saveNew, read by python's plistlib.
TEST(KTAgentPrefs, SaveNewWritesAPrivateBinaryPropertyList)
{
    VSmartPtr<KTAgentSettings> settings = fresh();
    settings->setValueForKey(str("Secret42"), kKTAgentAccessCode);
    VSmartPtr<VMutableArray> ports = VMutableArray::array();
    ports->addObject(VNumber::numberWithInt(5000));
    ports->addObject(VNumber::numberWithInt(5001));
    settings->setValueForKey(ports, kKTAgentKey_listen_tcp_ports);
    mkdir(hostPath("/tmp").c_str(), 01777);
    std::string path = hostPath("/tmp/prefs-new.plist");
    // The steps below need the file, so a failure ends the test here. The cast turns the result
    // into a plain number that gtest can compare and print.
    ASSERT_EQ(int32_t(KTAgentPrefs::saveNew(settings.get(), str(path))), 0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask strips the file type bits that st_mode also carries; what remains must allow
    // reading and writing to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string output;
    // A failing python assert ends the script with a non-zero status, and its message is shown
    // through output. kKTAgentShouldStart was not set above, so its presence as a bool shows that
    // defaults are written too.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import plistlib, sys\n"
                  "raw = open(sys.argv[1], 'rb').read()\n"
                  "assert raw.startswith(b'bplist00')\n"
                  "d = plistlib.loads(raw)\n"
                  "assert d['kKTAgentAccessCodeCrypted'] == 'U2VjcmV0NDI=', d\n"
                  "assert 'kKTAgentAccessCode' not in d\n"
                  "assert d['listen_tcp_ports'] == [5000, 5001], d['listen_tcp_ports']\n"
                  "assert isinstance(d['kKTAgentShouldStart'], bool)\n"
                  "print(len(d))",
                  path },
                  &output),
        0)
        << output;
    // The parent folder does not exist, and saveNew reports this as a negative result instead of
    // creating it.
    EXPECT_EQ(int32_t(KTAgentPrefs::saveNew(settings.get(), str(hostPath("/no-such-folder/prefs.plist")))) < 0, true);
}
