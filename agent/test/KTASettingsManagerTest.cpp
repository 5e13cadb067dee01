/*
 * Exercises the export and import of agent settings as text files, and the error state that a
 * settings manager keeps between calls. Settings objects are built in memory over one shared set
 * of defaults, written through an export schema to a file in the test folder, read back as text
 * and parsed into new settings for comparison. Import tests feed text straight to the parser, or a
 * path where the reading itself matters. Python serves as a second opinion on syntax and on
 * digests. Files under the shared temporary folder outlive a test, so tests that create links or
 * pipes there remove old ones first.
 */
#include "agent/KTASettingsManager.h"

#include "agent/KTAgentBuildConstants.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/runtime/ini/VPropertyListINIReader.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives expected values one printable form: a null object becomes "(null)", a string its own
// characters, and anything else its description, so a true number compares as "true" and an array
// as "[5000, 65535]". The result is a copy, so callers may pass the raw pointer of a temporary.
std::string text(const VObject* object)
{
    if (!object)
        return "(null)";
    if (const VString* string = vCast<VString>(object))
        return string->UTF8String();
    return object->description()->UTF8String();
}

// Goes through a C string, so the text ends at the first NUL byte; contents that may hold odd
// bytes go through bytes() instead.
VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithUTF8String(value.c_str());
}

VSmartPtr<MKTAgentDefaults> sharedDefaults()
{
    // Made on the first call and kept for the whole run, so settings from fresh() all look up
    // their defaults in the same object. A change to that object would reach every later test in
    // the process.
    static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    return VSmartPtr<MKTAgentDefaults>(defaults.get());
}

// Starts with no value of its own: props() is empty until something is set or imported, and
// lookups of unset keys fall back to the shared defaults.
VSmartPtr<KTAgentSettings> fresh()
{
    return newObject<KTAgentSettings>(sharedDefaults());
}

// Passes pointer and size, so NUL bytes and invalid UTF-8 reach the parser unchanged. The test
// with the bytes FF FE depends on this.
VSmartPtr<VData> bytes(const std::string& contents)
{
    return VData::dataWithBytes(contents.data(), contents.size());
}

// Writes two lowercase digits for each byte, high half first, which is the form of Python's
// hexdigest(): the byte 0x5e becomes "5e". Null data gives an empty string, because the loop
// condition tests the pointer before the length.
std::string hex(const VData* data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint64_t i = 0; data && i < data->length(); ++i) {
        out += digits[data->bytes()[i] >> 4];
        out += digits[data->bytes()[i] & 15];
    }
    return out;
}

std::string goldenPath(const std::string& name)
{
    return std::string(KT_AGENT_TEST_DIR) + "/golden/" + name + ".ktasettings";
}

// The golden files show the default examples of the comments; a build with
// other examples gets them substituted.
std::string golden(const std::string& name)
{
    std::string contents = readTestFile(goldenPath(name));
    for (auto [from, to] : { std::pair<std::string, std::string>("Xk7pQ2mR9vTw4sLb", kKTAgentExampleAccessCode),
             std::pair<std::string, std::string>("pR0xyPw8", kKTAgentExampleProxyPassword) }) {
        // Replaces the first occurrence only, and leaves the contents alone when the example text
        // is not in the file.
        size_t at = contents.find(from);
        if (at != std::string::npos)
            contents.replace(at, from.size(), to);
    }
    return contents;
}

VSmartPtr<VNumber> yes() { return VNumber::numberWithBool(true); }
VSmartPtr<VNumber> no() { return VNumber::numberWithBool(false); }
VSmartPtr<VNumber> num(int32_t value) { return VNumber::numberWithInt(value); }

VSmartPtr<VArray> texts(std::initializer_list<const char*> items)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (const char* item : items)
        array->addObject(str(item));
    return array;
}

VSmartPtr<VArray> numbers(std::initializer_list<int32_t> items)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (int32_t item : items)
        array->addObject(num(item));
    return array;
}

using Props = std::vector<std::pair<VString*, VSmartPtr<VObject>>>;

// The settings of a golden file: every value the file holds is set
// explicitly, as an import stores it, so that importing the file gives the
// same props.
VSmartPtr<KTAgentSettings> goldenSettings(const std::string& name)
{
    // Base values common to the three variants. They must pass the import checks, since the round
    // trip reads them back: VNC is on, so it comes with a port in range. Direct connections are
    // off, yet their port and flags are set as well, because the file holds those lines either
    // way.
    Props props = {
        { kKTAgentShouldStart, yes() }, { kKTAgentACL, texts({ "alice@example.invalid", "team-7" }) },
        { kKTAgentKey_enableVNC, yes() }, { kKTAgentKey_vncPort, num(5900) }, { kKTAgentLocationReporting, no() },
        { kKTAgentSystemReporting, yes() }, { kKTAgentSettingSystemActions, yes() },
        { kKTAgentSettingScreenshot, no() }, { kKTAgentSettingAutoUpdate, yes() }, { kKTAgentSettingKTP2, yes() },
        { kKTAgentSettingKTPFT, yes() }, { kKTAgentKey_publish_bonjour, yes() },
        { kKTAgentKey_allow_trusted_without_auth, no() }, { kKTAgentSettingGSURL1New, str("https://gw.example.invalid/gs") },
        { kKTAgentKey_disable_opencl, no() }, { kKTAgentKey_disable_hw_h264, no() },
        { kKTAgentKey_enable_screen_sharing, yes() }, { kKTAgentKey_check_for_updates_automatically, yes() },
        { kKTAgentKey_enable_connection_informer, yes() }, { kKTAgentKey_hide_tray_icon_if_not_controlled, no() },
        { kKTAgentKey_force_single_zira_session, no() }, { kKTAgentKey_lock_screen_on_console_session_disconnect, no() },
        { kKTAgentKey_allow_ask_for_zira_or_ft, yes() }, { kKTAgentKey_allow_zira_session_creation, no() },
        { kKTAgentKey_allow_admin_connect_any_zira_session, yes() }, { kKTAgentKey_enable_cloud_connections, yes() },
        { kKTAgentKey_enable_direct_connections, no() }, { kKTAgentKey_allow_direct_zira_rc, yes() },
        { kKTAgentKey_allow_direct_zira_ft, yes() }, { kKTAgentKey_allow_direct_tcp, yes() },
        { kKTAgentKey_allow_direct_udp, yes() }, { kKTAgentKey_direct_port, num(5850) },
        { kKTAgentKey_direct_publish_bonjour, yes() },
    };
    // Each branch adds a mode together with the values that the import demands for it. Here access
    // code mode 1 brings a code, the custom proxy a host and a port, and RDP its own port; leaving
    // one out would make the import of the exported file fail.
    if (name == "custom-code-custom-proxy") {
        props.insert(props.end(), {
            { kKTAgentKey_enableRDP, yes() }, { kKTAgentKey_rdpPort, num(3389) }, { kKTAgentAccessCodeMode, num(1) },
            { kKTAgentAccessCode, str("Secret-Code-42") }, { kKTAgentKey_proxy_mode, str("custom") },
            { kKTAgentKey_proxy_host, str("proxy.example.invalid") }, { kKTAgentKey_proxy_port, num(1080) },
            { kKTAgentKey_proxy_username, str("bob") }, { kKTAgentKey_proxy_password, str("Pr0xy-Secret") },
            { kKTAgentKey_settings_password_type, str("admin") }, { kKTAgentKey_disable_udp, yes() },
            { kKTAgentKey_disable_local_tcp, no() }, { kKTAgentKey_listen_udp_ports, numbers({ 5000, 5001 }) },
            { kKTAgentKey_listen_tcp_ports, numbers({ 6000 }) },
            { kKTAgentKey_additional_candidates, texts({ "tcp://10.0.0.5:5850", "vudp://10.0.0.6:5850" }) },
            { kKTAgentKey_direct_whitelist_addrs, texts({ "10.0.0.1", "10.0.0.2" }) },
            { kKTAgentKey_direct_blacklist_addrs, texts({ "10.0.0.9" }) },
        });
    } else if (name == "auto-six-hours") {
        // Mode 0 is the automatic code, the one mode that exports a lifetime: 21600 seconds is 6 *
        // 3600 and is written as "6 hours".
        props.insert(props.end(), { { kKTAgentAccessCodeMode, num(0) }, { kKTAgentAccessCodeExpirationTimeout, num(21600) },
            { kKTAgentKey_proxy_mode, str("none") }, { kKTAgentKey_settings_password_type, str("admin") } });
    } else {
        // Any name not matched above ends up here, without an error. Mode 2 turns the access code
        // off, and the settings password type "password" needs a hash beside it to be accepted on
        // import.
        props.insert(props.end(), { { kKTAgentAccessCodeMode, num(2) }, { kKTAgentKey_proxy_mode, str("none") },
            { kKTAgentKey_settings_password_type, str("password") },
            { kKTAgentKey_settings_password_hash,
                str("5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8") } });
    }
    // Values are set one by one on new settings, so a key missing from the list stays unset and is
    // answered by the defaults.
    VSmartPtr<KTAgentSettings> settings = fresh();
    for (const auto& [key, value] : props)
        settings->setValueForKey(value, key);
    return settings;
}

// Each name selects both a branch of goldenSettings() and a file in the golden folder. A new name
// needs both; without a branch it would silently get the values of the last one.
const char* const kGoldenNames[] = { "custom-code-custom-proxy", "auto-six-hours", "disabled-password-lock" };

// Exports to a real file and returns what was read back from disk, so callers check the stored
// bytes. Calls that keep the default name overwrite the same file, so a caller must use the
// returned text and not the path.
std::string exportToText(const KTAgentSettings* settings, const std::string& name = "export.ktasettings")
{
    std::string path = hostPath("/tmp/" + name);
    // The result is ignored on purpose, since the folder usually exists already from an earlier
    // call or test.
    mkdir(hostPath("/tmp").c_str(), 0700);
    // The export schema is derived from the settings being written, whereas importText() uses the
    // general one, which has to accept whatever names a file may bring.
    VSmartPtr<VArray> schema = KTAgentSettings::schemaForSettings(settings, false, true);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_EQ(newObject<KTASettingsManager>()->exportSettings(schema.get(), settings, str(path)), 0);
    return readTestFile(path);
}

// What one import leaves behind. The error is "(null)" when there was none, and the line is -1
// when no line is to blame. The digest is null if the text could not be parsed, but is present
// when the text parsed and a value was then refused.
struct ImportResult {
    bool ok;
    std::string error;
    int64_t line;
    VSmartPtr<VData> digest;
};

ImportResult importText(const std::string& contents, KTAgentSettings* settings)
{
    // A new manager for each import, since a manager keeps its last error line across calls and
    // would otherwise carry it over from an earlier case.
    VSmartPtr<KTASettingsManager> manager = newObject<KTASettingsManager>();
    ImportResult result;
    result.ok = manager->parseINI(KTAgentSettings::schema(false, true).get(), bytes(contents), settings, &result.digest);
    // Error and line are read after the parse, as they describe the manager's latest failure and
    // are not returned by the call itself.
    result.error = text(manager->lastError().get());
    result.line = manager->lastErrorLine();
    return result;
}

}

// The three golden files, written by hand from the file layout, byte for
// byte; each reads back into fresh settings as the same props.
TEST(KTASettingsManager, GoldenFilesRoundTrip)
{
    for (const char* name : kGoldenNames) {
        VSmartPtr<KTAgentSettings> settings = goldenSettings(name);
        std::string written = exportToText(settings.get(), std::string(name) + ".ktasettings");
        // Comparing whole files also pins the order of lines and the wording of the comments in
        // them, so a change to either needs new golden files.
        EXPECT_EQ(written, golden(name)) << name;

        // The import starts from empty settings, so a value that the export left out shows up as a
        // difference instead of being hidden by what was there before.
        VSmartPtr<KTAgentSettings> back = fresh();
        ImportResult result = importText(written, back.get());
        EXPECT_TRUE(result.ok) << name << ": " << result.error;
        EXPECT_TRUE(back->isEqual(settings.get())) << name << "\n" << text(back->props()) << "\n" << text(settings->props());
        // The two secrets are also read through their getters, which checks the plain text a
        // caller would get and not just that the two settings compare equal.
        EXPECT_EQ(text(back->accessCode().get()), text(settings->accessCode().get()));
        EXPECT_EQ(text(back->stringForKey(kKTAgentKey_proxy_password).get()),
            text(settings->stringForKey(kKTAgentKey_proxy_password).get()));
    }
}

// An exported file holds secrets: mode 0600, and a link at the target is
// replaced, never written through.
TEST(KTASettingsManager, ExportIsPrivateAndReplacesLinks)
{
    mkdir(hostPath("/tmp").c_str(), 0700);
    std::string victim = writeTestFile("victim.txt", "keep me\n");
    std::string target = hostPath("/tmp/linked.ktasettings");
    // A link left by an earlier run would make symlink() fail with EEXIST.
    unlink(target.c_str());
    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    VSmartPtr<KTAgentSettings> settings = goldenSettings("custom-code-custom-proxy");
    VSmartPtr<VArray> schema = KTAgentSettings::schemaForSettings(settings.get(), false, true);
    ASSERT_EQ(newObject<KTASettingsManager>()->exportSettings(schema.get(), settings.get(), str(target)), 0);
    // lstat() describes the name itself. With stat(), a surviving link would be followed and the
    // check for a regular file would pass on the victim.
    struct stat info {};
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type bits and keeps the permission bits, so the comparison is with
    // exactly 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readTestFile(victim), "keep me\n");
    EXPECT_EQ(readTestFile(target), golden("custom-code-custom-proxy"));

    // Nothing is left beside the target, and a folder that does not exist
    // fails with a negative result.
    std::string listing;
    // The search text ends in a dot, so the target's own name does not match, while a leftover
    // with a further suffix after the target's name does.
    ASSERT_EQ(runTestCommand({ "/bin/ls", "-a", hostPath("/tmp") }, &listing), 0);
    EXPECT_EQ(listing.find("linked.ktasettings."), std::string::npos) << listing;
    // The cast gives the result a signed reading before the comparison with zero.
    EXPECT_LT(int32_t(newObject<KTASettingsManager>()->exportSettings(schema.get(), settings.get(),
                  str(hostPath("/no/such/folder/x.ktasettings")))),
        0);
}

// Starts from settings that hold values which must stay out of the file, then moves the same
// settings through the access code modes, and last checks the wording of each lifetime.
TEST(KTASettingsManager, ExportEdgeCases)
{
    VSmartPtr<KTAgentSettings> settings = fresh();
    // 7200 seconds is two hours, for which the file format has no word, so no lifetime line is
    // written although the mode is automatic.
    settings->setIntForKey(7200, kKTAgentAccessCodeExpirationTimeout);
    // The code is stored while the mode is automatic, so neither its name as a setting nor its
    // text may appear. The mode 1 part below reuses it.
    settings->setValueForKey(VSTR("code-in-store"), kKTAgentAccessCode);
    settings->setValueForKey(VNumber::trueValue(), kKTAgentSettingRemoteConsole);
    // This key and the next hold state that does not belong in an exported file, whatever their
    // value; the odd "x" would be easy to spot.
    settings->setValueForKey(VData::dataWithBytes("abc", 3), kKTAgentKey_lastImportedDigest);
    settings->setValueForKey(VSTR("x"), kKTAgentKey_allow_hub_settings_update);
    std::string written = exportToText(settings.get());
    // A leading newline ties the match to the start of a line, so a name that is merely mentioned
    // in a comment of the file does not count. Entries without it must not occur anywhere,
    // comments included.
    for (const char* absent : { "\naccess_code_expiration_time=", "\naccess_code_value=", "enable_remote_console",
             "appcast", "help_url", "feedback_url", "create_account_url", "lastImportedDigest",
             "kKTAgentAccessCodeCrypted", "accessCodeLastUpdateTS", "allow_hub_settings_update", "\nproxy_host=",
             "code-in-store", "\nsettings_password_hash=", "\n; Disables Desktop", "\n; Disables DemoForge" })
        EXPECT_EQ(written.find(absent), std::string::npos) << absent;
    // No mode has been set at this point, so "auto" comes from the defaults: an export writes
    // effective values and not just the explicit ones.
    EXPECT_NE(written.find("\naccess_code_type=auto\n"), std::string::npos);

    // Mode 1 writes the code and no time, mode 2 neither.
    settings->setIntForKey(1, kKTAgentAccessCodeMode);
    // One hour does have a word, unlike the 7200 above, so the missing line below is due to the
    // mode and not to the number.
    settings->setIntForKey(3600, kKTAgentAccessCodeExpirationTimeout);
    written = exportToText(settings.get());
    EXPECT_NE(written.find("\naccess_code_type=custom\n"), std::string::npos);
    EXPECT_NE(written.find("\naccess_code_value=code-in-store\n"), std::string::npos);
    EXPECT_EQ(written.find("\naccess_code_expiration_time="), std::string::npos);
    settings->setIntForKey(2, kKTAgentAccessCodeMode);
    written = exportToText(settings.get());
    EXPECT_NE(written.find("\naccess_code_type=disabled\n"), std::string::npos);
    EXPECT_EQ(written.find("\naccess_code_value="), std::string::npos);
    EXPECT_EQ(written.find("\naccess_code_expiration_time="), std::string::npos);
    // A mode outside 0 to 2 has no word. Both the setting and the comment that explains it are
    // left out, so the file still imports without a bad mode value.
    settings->setIntForKey(5, kKTAgentAccessCodeMode);
    written = exportToText(settings.get());
    EXPECT_EQ(written.find("access_code_type"), std::string::npos);
    EXPECT_EQ(written.find("Possible type values are:\n;    auto:"), std::string::npos);

    struct Time {
        int32_t seconds;
        const char* word;
    };
    // The complete set of lifetimes tested: 604800 is 7 * 86400, and -1 stands for a code that
    // does not expire. Import accepts the same words in any letter case.
    for (Time time : { Time { 3600, "1 hour" }, Time { 21600, "6 hours" }, Time { 86400, "1 day" },
             Time { 604800, "1 week" }, Time { -1, "never" } }) {
        VSmartPtr<KTAgentSettings> timed = fresh();
        timed->setIntForKey(time.seconds, kKTAgentAccessCodeExpirationTimeout);
        // The newline after the word makes the match cover the whole value, so "1 hour" would not
        // be satisfied by a longer text.
        EXPECT_NE(exportToText(timed.get()).find(std::string("\naccess_code_expiration_time=") + time.word + "\n"),
            std::string::npos)
            << time.word;
    }
}

// python3's configparser reads each exported file to the same names and
// values as our reader; files that configparser writes import to the same
// settings.
TEST(KTASettingsManager, AgreesWithPythonConfigParser)
{
    // configparser refuses settings outside a section, so a "[s]" line is put in front. The
    // options bring it to the rules of our format: only "=" separates, only ";" starts a comment,
    // names keep their letter case and "%" has no meaning. The output is one line per setting,
    // name and value split by a tab, sorted by name.
    const std::string readScript = "import configparser, sys\n"
                                   "p = configparser.ConfigParser(delimiters=('=',), comment_prefixes=(';',),"
                                   " interpolation=None, strict=False)\n"
                                   "p.optionxform = str\n"
                                   "p.read_string('[s]\\n' + open(sys.argv[1], encoding='utf-8').read())\n"
                                   "for k, v in sorted(p['s'].items()):\n"
                                   "    sys.stdout.buffer.write((k + '\\t' + v + '\\n').encode())\n";
    // Writes the settings back in configparser's own style, without comments and with spaces
    // around "=", so the import has to trim both sides. The last two steps cut off the "[s]" line
    // again, because our reader treats a section line as an error.
    const std::string writeScript = "import configparser, sys\n"
                                    "p = configparser.ConfigParser(delimiters=('=',), comment_prefixes=(';',),"
                                    " interpolation=None, strict=False)\n"
                                    "p.optionxform = str\n"
                                    "p.read_string('[s]\\n' + open(sys.argv[1], encoding='utf-8').read())\n"
                                    "with open(sys.argv[2], 'w', encoding='utf-8') as f:\n"
                                    "    p.write(f)\n"
                                    "t = open(sys.argv[2], encoding='utf-8').read()\n"
                                    "open(sys.argv[2], 'w', encoding='utf-8').write(t.split('\\n', 1)[1])\n";
    for (const char* name : kGoldenNames) {
        VSmartPtr<KTAgentSettings> settings = goldenSettings(name);
        // Called for the file it leaves behind; the returned text is not needed.
        exportToText(settings.get(), "python.ktasettings");
        std::string path = hostPath("/tmp/python.ktasettings");
        std::string output;
        ASSERT_EQ(runTestCommand({ testPython(), "-c", readScript, path }, &output), 0);
        VSmartPtr<VDictionary> ours = VPropertyListINIReader::propertyListFromData(bytes(readTestFile(path)), nullptr);
        ASSERT_TRUE(ours);
        // The map sorts names by their bytes, which for UTF-8 is the same order as Python's sort
        // by code point. Without it the two listings could differ in order alone.
        std::map<std::string, std::string> pairs;
        VSmartPtr<VMutableArray> keys = ours->allKeys();
        for (int64_t i = 0; i < keys->count(); ++i)
            pairs[text(keys->rawObjectAtIndex(i))] = text(ours->objectForKey(keys->rawObjectAtIndex(i)).get());
        std::string wanted;
        for (const auto& [key, value] : pairs)
            wanted += key + "\t" + value + "\n";
        EXPECT_EQ(output, wanted) << name;

        std::string rewritten = hostPath("/tmp/python-written.ktasettings");
        ASSERT_EQ(runTestCommand({ testPython(), "-c", writeScript, path, rewritten }), 0);
        VSmartPtr<KTAgentSettings> back = fresh();
        VSmartPtr<VData> digest;
        VSmartPtr<KTASettingsManager> manager = newObject<KTASettingsManager>();
        // Goes through importFile() and not parseINI(), so reading from disk is covered and the
        // digest below can be compared with one taken from the same file.
        EXPECT_TRUE(manager->importFile(KTAgentSettings::schema(false, true).get(), str(rewritten), back.get(), &digest))
            << name << ": " << text(manager->lastError().get());
        EXPECT_TRUE(back->isEqual(settings.get())) << name;

        // The digest is SHA-256 of the file's bytes, as python3's hashlib has it.
        std::string sum;
        ASSERT_EQ(runTestCommand({ testPython(), "-c",
                      "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
                      rewritten },
                      &sum),
            0);
        // print() ends its output with a newline, which is added to our side here.
        EXPECT_EQ(hex(digest.get()) + "\n", sum) << name;
    }
}

// Conversions and checks: the file's lines after a valid base, the message
// on failure (empty when the import passes) and a value to read back.
TEST(KTASettingsManager, ConversionsAndChecks)
{
    // An empty error means the import must pass. A null key means there is no value to read back,
    // as in each case that must fail.
    struct Case {
        std::string lines;
        std::string error;
        VString* key;
        std::string value;
    };
    // Number syntax and range are separate checks: 4294967296 is 2^32 and is refused as not an
    // integer instead of wrapping to 0, while -5 parses and fails only as a port. The port matters
    // only while its feature is on, so "enable_vnc=false" lets -5 through; with no such line the
    // default has VNC on. Words such as modes match in any letter case, but names do not: in the
    // last case "Enable_VNC" is an unknown name, so its bad value is ignored.
    const std::vector<Case> cases = {
        { "access_code_type=Custom\naccess_code_value=abcd", "", kKTAgentAccessCodeMode, "1" },
        { "access_code_type=Custom\naccess_code_value=abc", "Bad or missing access code value", nullptr, "" },
        { "access_code_type=custom", "Bad or missing access code value", nullptr, "" },
        { "access_code_type=DISABLED", "", kKTAgentAccessCodeMode, "2" },
        { "access_code_type=manual", "Bad access code mode value", nullptr, "" },
        { "access_code_expiration_time=1 Week", "", kKTAgentAccessCodeExpirationTimeout, "604800" },
        { "access_code_expiration_time=Never", "", kKTAgentAccessCodeExpirationTimeout, "-1" },
        { "access_code_expiration_time=2 hours", "Bad access code expiration timer value", nullptr, "" },
        { "access_code_value=  spaced  code ", "", kKTAgentAccessCode, "spaced  code" },
        { "enable_vnc=TRUE", "", kKTAgentKey_enableVNC, "true" },
        { "enable_vnc=yes", "enable_vnc can be true or false", nullptr, "" },
        { "enable_vnc=true\nvnc_port=0", "Bad or missing VNC port value", nullptr, "" },
        { "vnc_port=12ab", "vnc_port must be integer", nullptr, "" },
        { "vnc_port=4294967296", "vnc_port must be integer", nullptr, "" },
        { "vnc_port= -5", "Bad or missing VNC port value", nullptr, "" },
        { "enable_vnc=false\nvnc_port=-5", "", kKTAgentKey_vncPort, "-5" },
        { "enable_rdp=true", "Bad or missing RDP port value", nullptr, "" },
        { "enable_rdp=true\nrdp_port=3389", "", kKTAgentKey_rdpPort, "3389" },
        { "proxy_mode=System", "", kKTAgentKey_proxy_mode, "none" },
        { "proxy_mode=socks", "Please specify 'none' or 'custom' as proxy", nullptr, "" },
        { "proxy_mode=Custom", "Missing proxy host value", nullptr, "" },
        { "proxy_mode=custom\nproxy_host=h", "Bad or missing proxy port value", nullptr, "" },
        { "proxy_mode=custom\nproxy_host=h\nproxy_port=70000", "Bad or missing proxy port value", nullptr, "" },
        { "proxy_mode=custom\nproxy_host=Host\nproxy_port=1080", "", kKTAgentKey_proxy_host, "Host" },
        { "listen_udp_ports=5000,0", "Bad UDP port list", nullptr, "" },
        { "listen_udp_ports=5000,x", "Bad UDP port list", nullptr, "" },
        { "listen_tcp_ports=5000,65535", "", kKTAgentKey_listen_tcp_ports, "[5000, 65535]" },
        { "listen_tcp_ports=65536", "Bad TCP port list", nullptr, "" },
        { "trusted_users=Alice@Example.invalid,TEAM-7", "", kKTAgentACL, "[alice@example.invalid, team-7]" },
        { "gs_url=HTTPS://GW.Example.invalid/GS", "", kKTAgentSettingGSURL1New, "https://gw.example.invalid/gs" },
        { "gs_url=http://[bad", "Bad gateway url value", nullptr, "" },
        { "additional_candidates=tcp://A:1, vudp://b:2", "", kKTAgentKey_additional_candidates,
            "[tcp://a:1, vudp://b:2]" },
        { "additional_candidates=tcp://a:1,tcp://b:99999", "Bad candidates list", nullptr, "" },
        { "direct_whitelist_addrs=10.0.0.1 , HOST", "", kKTAgentKey_direct_whitelist_addrs,
            "[10.0.0.1, host]" },
        { "settings_password_type=NONE", "", kKTAgentKey_settings_password_type, "none" },
        { "settings_password_type=Password", "Missing settings password hash value", nullptr, "" },
        { "settings_password_type=password\nsettings_password_hash=ab", "", kKTAgentKey_settings_password_hash, "ab" },
        { "settings_password_type=secret", "Please specify 'none', 'admin' or 'password' as settings password type",
            nullptr, "" },
        { "enable_direct_connections=true\ndirect_port=0", "Bad or missing direct ZIRA port value", nullptr, "" },
        { "enable_direct_connections=true", "", kKTAgentKey_direct_port, "5850" },
        { "allow_trusted_without_auth=True", "", kKTAgentKey_allow_trusted_without_auth, "true" },
        { "Enable_VNC=maybe\nenable_remote_console=true\nappcast_url=x", "", kKTAgentSettingRemoteConsole, "false" },
    };
    for (const Case& c : cases) {
        VSmartPtr<KTAgentSettings> settings = fresh();
        // A value that none of the cases mentions. It must survive both accepted and refused
        // imports, which shows that an import changes just what the file names.
        settings->setValueForKey(VSTR("kept"), kKTAgentKey_proxy_username);
        // The copy must be taken before the import, as it is what a refused import is compared
        // with.
        VSmartPtr<KTAgentSettings> before = settings->copySettings();
        ImportResult result = importText("; test\n" + c.lines + "\n", settings.get());
        EXPECT_EQ(result.ok, c.error.empty()) << c.lines;
        EXPECT_EQ(result.ok ? std::string() : result.error, c.error) << c.lines;
        // These files are well formed, so a refusal concerns a value and names no line.
        EXPECT_EQ(result.line, -1) << c.lines;
        // A SHA-256 digest has 32 bytes. It is expected for refused files too, since the text was
        // parsed before the values were checked; a missing digest counts as length 0.
        EXPECT_EQ(result.digest ? result.digest->length() : 0u, 32u) << c.lines;
        if (result.ok && c.key) {
            // This lookup includes the defaults, which is why turning on direct connections alone
            // reads back port 5850 although the file has no port.
            EXPECT_EQ(text(settings->valueForSchemaKey(c.key).get()), c.value) << c.lines;
        }
        // A rejected file leaves the settings as they were.
        if (!result.ok) {
            EXPECT_TRUE(settings->isEqual(before.get())) << c.lines;
        }
        EXPECT_EQ(text(settings->stringForKey(kKTAgentKey_proxy_username).get()), "kept");
    }
}

TEST(KTASettingsManager, ParseErrorsAndUnknownNames)
{
    const char* const files[] = { "; one\n\na=1\nb=2\n\n; six\n[section]\nc=3\n", "a=1\n\n\n\n\n\n=value\n" };
    for (const char* file : files) {
        VSmartPtr<KTAgentSettings> settings = fresh();
        ImportResult result = importText(file, settings.get());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "Error while parsing .ini file");
        EXPECT_EQ(result.line, 7);
        // Text that cannot be parsed yields no digest, unlike a well-formed file with a refused
        // value.
        EXPECT_FALSE(result.digest);
    }
    // Empty contents and invalid UTF-8 fail as a whole, with the same message but no line to point
    // at.
    for (const std::string& file : { std::string(), std::string("bad \xFF\xFE utf-8=1\n") }) {
        ImportResult result = importText(file, fresh().get());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "Error while parsing .ini file");
        EXPECT_EQ(result.line, -1);
    }

    // A later failure that has no line keeps the line of the earlier one.
    VSmartPtr<KTASettingsManager> manager = newObject<KTASettingsManager>();
    EXPECT_EQ(manager->lastErrorLine(), -1);
    EXPECT_FALSE(manager->lastError());
    VSmartPtr<VArray> schema = KTAgentSettings::schema(false, true);
    VSmartPtr<KTAgentSettings> settings = fresh();
    EXPECT_FALSE(manager->parseINI(schema.get(), bytes("x\n"), settings.get(), nullptr));
    EXPECT_EQ(manager->lastErrorLine(), 1);
    // The message is replaced by the new failure while the line stays at 1, so a caller should not
    // read the line as belonging to the latest message.
    EXPECT_FALSE(manager->parseINI(schema.get(), bytes("enable_vnc=no\n"), settings.get(), nullptr));
    EXPECT_EQ(manager->lastErrorLine(), 1);
    EXPECT_EQ(text(manager->lastError().get()), "enable_vnc can be true or false");
    // A successful import clears the error. It also shows that a caller with no use for the digest
    // may pass null.
    EXPECT_TRUE(manager->parseINI(schema.get(), bytes("enable_vnc=false\n"), settings.get(), nullptr));
    EXPECT_FALSE(manager->lastError());

    // Names that the schema does not hold change nothing; the digest is
    // reported all the same.
    std::string unknown = "; other program\nfoo=bar\nkKTAgentShouldStart=false\nallow_hub_settings_update=false\n";
    VSmartPtr<KTAgentSettings> untouched = fresh();
    ImportResult result = importText(unknown, untouched.get());
    EXPECT_TRUE(result.ok) << result.error;
    // The internal name of a setting is not accepted in place of its exported one, so nothing at
    // all is stored, not even for a known key.
    EXPECT_EQ(untouched->props()->count(), 0);
    std::string sum;
    // The text travels as a command argument instead of a file. It is plain ASCII, so encode()
    // gives back the same bytes that were imported.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest())", unknown },
                  &sum),
        0);
    EXPECT_EQ(hex(result.digest.get()) + "\n", sum);

    // Joining the keys fixes their order as well as their names.
    EXPECT_EQ(text(KTASettingsManager::internalKeys()->componentsJoinedByString(VSTR(",")).get()),
        "kKTAgentSettingRemoteConsole,accessCodeLastUpdateTS,kKTAgentTeams");
}

// Files that cannot be read leave the last error as it was: a missing file,
// a folder, a named pipe (which must not block) and an oversized file.
TEST(KTASettingsManager, UnreadableFiles)
{
    mkdir(hostPath("/tmp").c_str(), 0700);
    std::string pipe = hostPath("/tmp/settings.fifo");
    // mkfifo() fails if the name exists, so a pipe from an earlier run has to go first.
    unlink(pipe.c_str());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // The file would be valid if it were shorter: one good setting and one long comment. It is 17
    // bytes over the limit, 16 for the first line and 1 for the last newline, so only its size can
    // be the cause of the failure.
    std::string big = writeTestFile("big.ktasettings",
        "enable_vnc=true\n" + std::string(KTASettingsManager::kMaximumFileSize, ';') + "\n");
    VSmartPtr<VArray> schema = KTAgentSettings::schema(false, true);
    VSmartPtr<KTASettingsManager> manager = newObject<KTASettingsManager>();
    VSmartPtr<KTAgentSettings> settings = fresh();
    // Plants a known error in the manager, so that the loop can tell an untouched error from a new
    // or cleared one.
    EXPECT_FALSE(manager->parseINI(schema.get(), bytes("enable_vnc=no\n"), settings.get(), nullptr));
    // The same manager is used for all four paths, since the point is what it remembers. Nobody
    // writes to the pipe, so an ordinary blocking open for reading would hang the test here.
    for (const std::string& path : { hostPath("/tmp/missing.ktasettings"), hostPath("/tmp"), pipe, big }) {
        VSmartPtr<VData> digest;
        EXPECT_FALSE(manager->importFile(schema.get(), str(path), settings.get(), &digest)) << path;
        EXPECT_FALSE(digest);
        EXPECT_EQ(text(manager->lastError().get()), "enable_vnc can be true or false");
    }
    EXPECT_EQ(settings->props()->count(), 0);
    std::string fine = writeTestFile("fine.ktasettings", "enable_vnc=false\n");
    // The same manager still imports a readable file after the failures, so they leave nothing
    // behind that gets in its way.
    EXPECT_TRUE(manager->importFile(schema.get(), str(fine), settings.get(), nullptr));
    EXPECT_FALSE(settings->boolForKey(kKTAgentKey_enableVNC));
}

namespace {

// A defaults provider without any default, so that the checks of keys that
// the shared defaults always fill can fail.
class EmptyDefaults : public VObject, public MKTAgentDefaults {
    V_OBJECT(EmptyDefaults, VObject, MKTAgentDefaults)
public:
    // The empty dictionary takes the place of the values that a real provider would fill in, so a
    // lookup with no explicit value finds nothing.
    EmptyDefaults() { m_defaults = VMutableDictionary::dictionary(); }
    VSmartPtr<VArray> capabilities() const override { return VArray::array(); }
};

// Builds one schema entry. Without an export name the entry is matched in the file by its id,
// which is how the "data" entry in the test below is reached.
VSmartPtr<VDictionary> entry(const char* type, VString* id, const char* exportId)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(str(type), VSTR("type"));
    dictionary->setObjectForKey(id, VSTR("id"));
    if (exportId)
        dictionary->setObjectForKey(str(exportId), VSTR("export_id"));
    return dictionary;
}

}

// The messages that the export schema and the shared defaults never let
// through: numbers of "double" entries, entries of another type, and checks
// of keys that have no default here.
TEST(KTASettingsManager, MessagesOfOtherSchemasAndDefaults)
{
    // A schema made by hand, since the regular import schema brings neither of these entry types
    // to the parser.
    VSmartPtr<VMutableArray> schema = VMutableArray::array();
    schema->addObject(entry("double", kKTAgentSettingAppcastCheckInterval, "appcast_check_interval"));
    schema->addObject(entry("data", kKTAgentKey_lastImportedDigest, nullptr));
    struct Case {
        const char* file;
        const char* error;
        const char* value;
    };
    // A fraction is cut off and not rounded: 3600.9 is stored as 3600. A negative number and one
    // beyond the 32-bit range get the same message as text that is no number. The "data" entry
    // fails for its type, whatever the value is.
    const Case cases[] = {
        { "appcast_check_interval=3600.9\n", "", "3600" },
        { "appcast_check_interval=-1\n", "appcast_check_interval must be number", "" },
        { "appcast_check_interval=99999999999\n", "appcast_check_interval must be number", "" },
        { "lastImportedDigest=00\n", "Unknown value type", "" },
    };
    for (const Case& c : cases) {
        VSmartPtr<KTAgentSettings> settings = fresh();
        VSmartPtr<KTASettingsManager> manager = newObject<KTASettingsManager>();
        bool ok = manager->parseINI(schema.get(), bytes(c.file), settings.get(), nullptr);
        EXPECT_EQ(ok, *c.error == 0) << c.file;
        EXPECT_EQ(ok ? std::string() : text(manager->lastError().get()), c.error) << c.file;
        if (ok) {
            // Reads props() directly, so the value must have been stored by the import and cannot
            // come from the defaults.
            EXPECT_EQ(text(settings->props()->objectForKey(kKTAgentSettingAppcastCheckInterval).get()), c.value);
        }
    }

    VSmartPtr<MKTAgentDefaults> empty(newObject<EmptyDefaults>().get());
    VSmartPtr<VArray> importSchema = KTAgentSettings::schema(false, true);
    VSmartPtr<KTASettingsManager> manager = newObject<KTASettingsManager>();
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(empty);
    // With VNC off no port is needed, and with no access code mode set there is no lifetime to
    // check, so the import passes even without defaults.
    EXPECT_TRUE(manager->parseINI(importSchema.get(), bytes("enable_vnc=false\n"), settings.get(), nullptr))
        << text(manager->lastError().get());
    // The automatic mode needs a lifetime, and here neither the file nor the defaults supply one.
    // As the import is refused, the mode stays unset for the next step.
    EXPECT_FALSE(manager->parseINI(importSchema.get(), bytes("access_code_type=auto\n"), settings.get(), nullptr));
    EXPECT_EQ(text(manager->lastError().get()), "Bad or missing access code timeout value");
    // The mode is stored as the string "1" and not as a number, which the check refuses. The file
    // itself has only a valid VNC line, so the checks cover the settings as they would be after
    // the import and not just the lines read.
    settings->setValueForKey(VSTR("1"), kKTAgentAccessCodeMode);
    EXPECT_FALSE(manager->parseINI(importSchema.get(), bytes("enable_vnc=false\n"), settings.get(), nullptr));
    EXPECT_EQ(text(manager->lastError().get()), "Bad access code mode value");
}
