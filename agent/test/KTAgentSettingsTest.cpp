/*
 * Pins how the agent's settings store, read, copy, describe and list their values. A settings
 * object keeps the values set on it in props and turns to a separate defaults object for a key
 * that props lacks. Most tests start with empty props over one defaults object shared by this
 * file, so what a test sets stays within its own settings. The later tests check the forms that
 * leave the object: the redacted description, the props for sending, and the schemas, whose
 * entries depend partly on the settings' current values.
 */
#include "agent/KTAgentSettings.h"

#include "agent/KTAgentBuildConstants.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/KTASettingsManager.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Gives any object a comparable text: null becomes "(null)", a string its own characters, and any
// other object its description, so the number 5900 reads "5900". An expected absence can thus be
// written as plain text.
std::string text(const VObject* object)
{
    if (!object)
        return "(null)";
    if (const VString* string = vCast<VString>(object))
        return string->UTF8String();
    return object->description()->UTF8String();
}

VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithUTF8String(value.c_str());
}

// The function-local static is built on the first call and holds its reference until the program
// ends, so later calls hand out the same defaults object.
VSmartPtr<MKTAgentDefaults> sharedDefaults()
{
    static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    return VSmartPtr<MKTAgentDefaults>(defaults.get());
}

VSmartPtr<KTAgentSettings> fresh()
{
    return newObject<KTAgentSettings>(sharedDefaults());
}

// Keeps the schema's order, so comparing two vectors checks both which entries exist and where
// they stand. The entries have to be dictionaries, as the result of the cast is used directly.
std::vector<std::string> ids(const VArray* schema)
{
    std::vector<std::string> out;
    for (int64_t i = 0; i < schema->count(); ++i)
        out.push_back(text(vCast<VDictionary>(schema->rawObjectAtIndex(i))->objectForKeyAsString(VSTR("id")).get()));
    return out;
}

bool holds(const VArray* schema, const char* id)
{
    std::vector<std::string> all = ids(schema);
    return std::find(all.begin(), all.end(), id) != all.end();
}

}

TEST(KTAgentSettings, Registered)
{
    // A lower bound is enough here: the test asks that each class can be found in the factory, not
    // how many registrations the count covers.
    EXPECT_GE(VClassFactory::count<KTAgentDefaultsAgent>(), 1);
    EXPECT_GE(VClassFactory::count<KTASettingsManager>(), 1);
}

// Every default with its type: booleans and integers as numbers of that
// kind, texts as strings.
TEST(KTAgentSettings, DefaultsTable)
{
    struct Case {
        const char* key;
        // Selects the type check in the loop below. "string" and "bool" are matched by name, and
        // any other word is treated as an integer.
        const char* kind;
        const char* value;
    };
    const Case cases[] = {
        { "kKTAgentShouldStart", "bool", "true" }, { "enableVNC", "bool", "true" }, { "vncPort", "int", "5900" },
        { "kKTAgentLocationReporting", "bool", "false" }, { "kKTAgentSystemReporting", "bool", "true" },
        { "kKTAgentSettingSystemActions", "bool", "true" }, { "kKTAgentSettingRemoteConsole", "bool", "false" },
        { "kKTAgentSettingScreenshot", "bool", "false" }, { "kKTAgentSettingAutoUpdate", "bool", "true" },
        { "kKTAgentSettingKTP2", "bool", "true" }, { "kKTAgentSettingKTPFT", "bool", "true" },
        { "publish_bonjour", "bool", "true" }, { "allow_trusted_without_auth", "bool", "false" },
        { "kKTAgentAccessCodeMode", "int", "0" }, { "kKTAgentAccessCodeExpirationTimeout", "int", "21600" },
        { "accessCodeLastUpdateTS", "int", "0" }, { "kKTAgentSettingGSURL1New", "string", kKTAgentDefaultGatewayURL },
        { "proxy_mode", "string", "none" }, { "proxy_port", "int", "0" },
        { "kKTAgentSettingAppcastURL", "string", kKTAgentDefaultAppcastURL },
        { "kKTAgentSettingAppcastURLDevel", "string", kKTAgentDefaultAppcastURLDevel },
        { "kKTAgentSettingAppcastCheckInterval", "int", "21600" }, { "help_url", "string", kKTAgentDefaultHelpURL },
        { "feedback_url", "string", kKTAgentDefaultFeedbackURL },
        { "create_account_url", "string", kKTAgentDefaultCreateAccountURL }, { "disable_dd", "bool", "false" },
        { "disable_demoforge", "bool", "false" }, { "disable_opencl", "bool", "false" },
        { "disable_hw_h264", "bool", "false" }, { "enable_screen_sharing", "bool", "true" },
        { "check_for_updates_automatically", "bool", "true" }, { "check_on_startup_if_CAD_enabled", "bool", "true" },
        { "enable_connection_informer", "bool", "true" }, { "hide_tray_icon_if_not_controlled", "bool", "false" },
        { "settings_password_type", "string", "admin" }, { "force_single_zira_session", "bool", "false" },
        { "zira_session_reconnect_timeout", "int", "60" },
        { "lock_screen_on_console_session_disconnect", "bool", "false" },
        { "allow_ask_for_zira_or_ft", "bool", "true" }, { "allow_zira_session_creation", "bool", "false" },
        { "allow_admin_connect_any_zira_session", "bool", "true" }, { "enable_cloud_connections", "bool", "true" },
        { "enable_direct_connections", "bool", "false" }, { "allow_direct_zira_rc", "bool", "true" },
        { "allow_direct_zira_ft", "bool", "true" }, { "allow_direct_tcp", "bool", "true" },
        { "allow_direct_udp", "bool", "true" }, { "direct_port", "int", "5850" },
        { "direct_publish_bonjour", "bool", "true" }, { "allow_hub_settings_update", "bool", "true" },
    };
    VSmartPtr<MKTAgentDefaults> defaults = sharedDefaults();
    // The two counts close the table from both sides. With 50 defaults and 50 rows of different
    // keys, a default added without a row fails here, and a row without a default fails in the
    // lookup.
    ASSERT_EQ(defaults->defaults()->count(), 50);
    ASSERT_EQ(std::size(cases), 50u);
    for (const Case& c : cases) {
        VSmartPtr<VObject> value = defaults->defaults()->objectForKey(str(c.key).get());
        ASSERT_TRUE(value) << c.key;
        EXPECT_EQ(text(value.get()), c.value) << c.key;
        // Equal text does not prove the type, since a string may read like a number, so the kind
        // is checked as well. A boolean has to equal a boolean number built from its own value and
        // to print as the expected word. The cast gives null for a string, hence the null test
        // before each use.
        const VNumber* number = vCast<VNumber>(value.get());
        if (std::string(c.kind) == "string")
            EXPECT_TRUE(vCast<VString>(value.get())) << c.key;
        else if (std::string(c.kind) == "bool")
            EXPECT_TRUE(number && number->isEqual(VNumber::numberWithBool(number->boolValue()).get())
                && number->stringValue()->compareCString(c.value) == 0)
                << c.key;
        else
            EXPECT_TRUE(number && number->isInt32()) << c.key;
    }
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means that the URL starts with the prefix.
    for (const char* url : { kKTAgentDefaultGatewayURL, kKTAgentDefaultAppcastURL, kKTAgentDefaultHelpURL })
        EXPECT_EQ(std::string(url).rfind("https://", 0), 0u) << url;
    EXPECT_NE(std::string(kKTAgentDefaultAppcastURL).find("/agent-mac/appcast.xml"), std::string::npos);
    EXPECT_NE(std::string(kKTAgentDefaultAppcastURLDevel).find("/agent-mac/appcast.xml"), std::string::npos);
    EXPECT_EQ(std::string(kKTAgentExampleAccessCode).size(), 16u);
    EXPECT_EQ(std::string(kKTAgentExampleProxyPassword).size(), 8u);
}

TEST(KTAgentSettings, CapabilitiesAndCasts)
{
    VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    EXPECT_EQ(text(defaults->capabilities()->componentsJoinedByString(VSTR(",")).get()),
        "rc,ft,system_reporting,system_actions,location_reporting,screenshot,chat,auto_update");
    // The casts start from a base pointer, as a caller holding a plain object would. With several
    // bases the interface part may lie at another address than the object, so the result is
    // compared with what static_cast computes.
    VObject* object = defaults.get();
    EXPECT_EQ(vCast<KTAgentDefaultsAgent>(object), defaults.get());
    EXPECT_EQ(vCast<MKTAgentDefaults>(object), static_cast<MKTAgentDefaults*>(defaults.get()));
    EXPECT_NE(vCast<MObject>(object), nullptr);
    EXPECT_EQ(vCast<MKTAgentDefaults>(object)->defaults(), defaults->defaults());
}

TEST(KTAgentSettings, GettersFallBackToDefaults)
{
    VSmartPtr<KTAgentSettings> settings = fresh();
    EXPECT_EQ(settings->intForKey(kKTAgentKey_vncPort), 5900);
    EXPECT_TRUE(settings->boolForKey(kKTAgentShouldStart));
    // The RDP keys, the access code and the access list have no row in the table of defaults. With
    // nothing set either, a getter ends at the empty value of its type: false, 0 or null.
    EXPECT_FALSE(settings->boolForKey(kKTAgentKey_enableRDP));
    EXPECT_FALSE(settings->accessCode());
    EXPECT_EQ(settings->intForKey(kKTAgentKey_rdpPort), 0);
    EXPECT_EQ(settings->doubleForKey(kKTAgentKey_rdpPort), 0);
    EXPECT_FALSE(settings->arrayForKey(kKTAgentACL));
    EXPECT_EQ(text(settings->proxyMode().get()), "none");
    EXPECT_EQ(settings->accessCodeExpirationTimeout(), 21600);
    EXPECT_EQ(settings->appcastCheckInterval(), 21600);

    settings->setIntForKey(5901, kKTAgentKey_vncPort);
    EXPECT_EQ(settings->intForKey(kKTAgentKey_vncPort), 5901);
    // Setting null removes the entry instead of storing a null. The port goes from 5901 back to
    // the default 5900, and props is empty again.
    settings->setValueForKey(nullptr, kKTAgentKey_vncPort);
    EXPECT_EQ(settings->intForKey(kKTAgentKey_vncPort), 5900);
    EXPECT_EQ(settings->props()->count(), 0);

    // Values of the wrong type read as the default, not as absent.
    settings->setValueForKey(VSTR("5901"), kKTAgentKey_vncPort);
    settings->setValueForKey(VSTR("yes"), kKTAgentShouldStart);
    settings->setValueForKey(VNumber::numberWithInt(3), kKTAgentKey_proxy_mode);
    settings->setValueForKey(VSTR("x"), kKTAgentACL);
    EXPECT_EQ(settings->intForKey(kKTAgentKey_vncPort), 5900);
    EXPECT_TRUE(settings->boolForKey(kKTAgentShouldStart));
    EXPECT_EQ(text(settings->proxyMode().get()), "none");
    // The access list has no default to fall back on, so a string stored in its place reads as
    // null.
    EXPECT_FALSE(settings->acl());
    // The unsuitable value is still held in props. The typed getter passes over it and returns
    // 5900, while the schema value hands out the stored text "5901".
    EXPECT_EQ(text(settings->valueForSchemaKey(kKTAgentKey_vncPort).get()), "5901");

    // One record writes four settings, which are then read back one by one. The timeout of -1 is
    // not clamped or replaced by the default 21600, and the time keeps its fraction although its
    // default is the integer 0.
    KTAgentAccessCodeSettings record;
    record.m_mode = 1;
    record.m_expirationTimeout = -1;
    record.m_accessCode = VSTR("abcd");
    record.m_lastUpdateTS = 12.5;
    settings->setAccessCodeSettings(record);
    EXPECT_EQ(settings->accessCodeMode(), 1);
    EXPECT_EQ(settings->accessCodeExpirationTimeout(), -1);
    EXPECT_EQ(text(settings->accessCode().get()), "abcd");
    EXPECT_EQ(settings->accessCodeLastUpdateTS(), 12.5);
    // A null code in the record must clear the entry. If it were skipped, the earlier "abcd" would
    // stay in force.
    record.m_accessCode = nullptr;
    settings->setAccessCodeSettings(record);
    EXPECT_FALSE(settings->props()->objectForKey(kKTAgentAccessCode));
}

// The stored form of the access code, both ways, checked against python3's
// base64 for an ASCII and a non-ASCII code.
TEST(KTAgentSettings, StoredAccessCodeForm)
{
    // The second code contains UTF-8 sequences of two, three and four bytes, so a conversion that
    // treats each character as one byte would not match.
    const std::vector<std::string> codes = { "Secret-42", "\xC3\xA9t\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80" };
    // Python receives the codes as arguments and prints one line for each in the same order, so a
    // single run serves the whole loop below.
    std::string script = "import base64,sys\nfor c in sys.argv[1:]:\n    print(base64.b64encode(c.encode()).decode())\n";
    std::vector<std::string> arguments = { testPython(), "-c", script };
    arguments.insert(arguments.end(), codes.begin(), codes.end());
    std::string output;
    ASSERT_EQ(runTestCommand(arguments, &output), 0);
    for (const std::string& code : codes) {
        // Takes the first line of the output and then cuts it off together with its newline, which
        // leaves the next code's line in front. The loop therefore has to visit the codes in the
        // order in which they were passed.
        std::string expected = output.substr(0, output.find('\n'));
        output.erase(0, output.find('\n') + 1);
        VSmartPtr<KTAgentSettings> settings = fresh();
        settings->setValueForKey(str(code), kKTAgentAccessCode);
        EXPECT_EQ(text(settings->valueForSchemaKey(kKTAgentAccessCodeCrypted).get()), expected);

        VSmartPtr<KTAgentSettings> other = fresh();
        other->setValueForKey(str(expected), kKTAgentAccessCodeCrypted);
        EXPECT_EQ(text(other->accessCode().get()), code);
        // Writing the Base64 key stores the decoded code under the plain key and keeps no entry of
        // its own, hence one entry in props. Reading the Base64 key encodes that code again.
        EXPECT_FALSE(other->props()->objectForKey(kKTAgentAccessCodeCrypted));
        EXPECT_EQ(other->props()->count(), 1);
        EXPECT_EQ(text(other->valueForSchemaKey(kKTAgentAccessCodeCrypted).get()), expected);
    }
    EXPECT_FALSE(fresh()->valueForSchemaKey(kKTAgentAccessCodeCrypted));

    // Text that is no Base64, bytes that are no UTF-8 and values that are no
    // text all remove the code.
    for (VObject* bad : { static_cast<VObject*>(VSTR("not base64!")), static_cast<VObject*>(VSTR("/w==")),
             static_cast<VObject*>(VNumber::numberWithInt(7).get()) }) {
        VSmartPtr<KTAgentSettings> settings = fresh();
        // A code is set first, so that the empty props at the end prove a removal. Without it, a
        // write that was merely ignored would pass too.
        settings->setValueForKey(VSTR("code"), kKTAgentAccessCode);
        settings->setValueForKey(bad, kKTAgentAccessCodeCrypted);
        EXPECT_FALSE(settings->accessCode()) << text(bad);
        EXPECT_EQ(settings->props()->count(), 0);
    }
}

TEST(KTAgentSettings, SystemProxyBecomesNone)
{
    VSmartPtr<VMutableDictionary> props = VMutableDictionary::dictionary();
    props->setObjectForKey(VSTR("system"), kKTAgentKey_proxy_mode);
    VSmartPtr<KTAgentSettings> built = newObject<KTAgentSettings>(props.get(), sharedDefaults());
    EXPECT_EQ(text(built->props()->objectForKey(kKTAgentKey_proxy_mode).get()), "none");
    // The caller's dictionary still says "system", so the replacement must happen in the settings'
    // own props and not in the dictionary passed in.
    EXPECT_EQ(text(props->objectForKey(kKTAgentKey_proxy_mode).get()), "system");

    VSmartPtr<KTAgentSettings> merged = fresh();
    merged->addEntriesFromDictionary(props.get());
    EXPECT_EQ(text(merged->proxyMode().get()), "none");

    // After the plain setter only the copies are examined. The test fixes that neither way of
    // copying carries "system" on, and leaves open what the original reads in between.
    VSmartPtr<KTAgentSettings> set = fresh();
    set->setValueForKey(VSTR("system"), kKTAgentKey_proxy_mode);
    EXPECT_EQ(text(set->copySettings()->proxyMode().get()), "none");
    VSmartPtr<KTAgentSettings> copied = set->copyAs<KTAgentSettings>();
    ASSERT_TRUE(copied);
    EXPECT_EQ(text(copied->proxyMode().get()), "none");
    // A copy has props of its own but refers to the same defaults object, not to a duplicate of
    // it.
    EXPECT_EQ(copied->defaults().get(), set->defaults().get());
}

TEST(KTAgentSettings, EqualityComparesProps)
{
    VSmartPtr<KTAgentSettings> a = fresh();
    // The second object gets separate defaults, so equality cannot come from sharing them. From
    // here on only a difference in props, such as the direct port set to 1 on one side, makes the
    // two unequal.
    VSmartPtr<KTAgentSettings> b = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>().get()));
    EXPECT_TRUE(a->isEqual(b.get()));
    a->setIntForKey(1, kKTAgentKey_direct_port);
    EXPECT_FALSE(a->isEqual(b.get()));
    b->setIntForKey(1, kKTAgentKey_direct_port);
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_TRUE(a->isEqual(a->copySettings().get()));
    // Settings are not equal to their own props dictionary, although the comparison of two
    // settings rests on just those props.
    EXPECT_FALSE(a->isEqual(a->props()));
    EXPECT_FALSE(a->isEqual(nullptr));
}

// No secret reaches a description (and so no log line or crash report).
TEST(KTAgentSettings, DescriptionRedactsSecrets)
{
    VSmartPtr<KTAgentSettings> settings = fresh();
    std::string empty = text(settings->description().get());
    EXPECT_EQ(empty.rfind("<KTAgentSettings:\ndefaults: ", 0), 0u);
    EXPECT_NE(empty.find("\nprops: "), std::string::npos);
    // The marker is there even with nothing set, so its mere presence does not tell a reader
    // whether a secret exists.
    EXPECT_NE(empty.find("<REDACTED>"), std::string::npos);
    EXPECT_EQ(empty.substr(empty.size() - 2), "\n>");

    // The hash repeats one group of 16 digits four times, and the search below looks for a single
    // group. A shortened hash in the description would be found as well.
    settings->setValueForKey(VSTR("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
        kKTAgentKey_settings_password_hash);
    settings->setValueForKey(VSTR("Access-Secret-1"), kKTAgentAccessCode);
    settings->setValueForKey(VSTR("Proxy-Secret-2"), kKTAgentKey_proxy_password);
    settings->setValueForKey(VSTR("custom"), kKTAgentKey_proxy_mode);
    std::string shown = text(settings->description().get());
    for (const char* secret : { "0123456789abcdef", "Access-Secret-1", "Proxy-Secret-2" })
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    // An ordinary value has to stay readable, so hiding all of props would fail here.
    EXPECT_NE(shown.find("custom"), std::string::npos);
    size_t count = 0;
    // Each search starts one character after the last hit. The marker cannot overlap itself, so
    // every occurrence is counted once, and the three secrets must give exactly three.
    for (size_t at = shown.find("<REDACTED>"); at != std::string::npos; at = shown.find("<REDACTED>", at + 1))
        ++count;
    EXPECT_EQ(count, 3u);
    // Redaction concerns the description alone: the getter still returns the real code, so the
    // stored value was not overwritten.
    EXPECT_EQ(text(settings->accessCode().get()), "Access-Secret-1");
}

TEST(KTAgentSettings, PortsAndSending)
{
    struct Case {
        VSmartPtr<VObject> value;
        bool valid;
    };
    // Valid ports run from 1 to 65535. 4294967297 is 2^32 + 1 and would become 1 if cut to 32
    // bits, so the check must look at the full number. 80.9 passes, so a fraction is no reason to
    // refuse. The null removes the key, and this port has no default to stand in.
    const Case cases[] = {
        { VNumber::numberWithInt(0), false }, { VNumber::numberWithInt(-1), false },
        { VNumber::numberWithInt(65536), false }, { nullptr, false }, { VNumber::numberWithInt(1), true },
        { VNumber::numberWithInt(65535), true }, { VNumber::numberWithLongLong(4294967297LL), false },
        { VNumber::numberWithDouble(80.9), true },
    };
    for (const Case& c : cases) {
        VSmartPtr<KTAgentSettings> settings = fresh();
        settings->setValueForKey(c.value, kKTAgentKey_rdpPort);
        EXPECT_EQ(settings->isValidPortForKey(kKTAgentKey_rdpPort), c.valid) << text(c.value.get());
    }
    // With nothing set the check judges the default: 5900 is a valid port, while the proxy port's
    // default of 0 is not.
    EXPECT_TRUE(fresh()->isValidPortForKey(kKTAgentKey_vncPort));
    EXPECT_FALSE(fresh()->isValidPortForKey(kKTAgentKey_proxy_port));

    VSmartPtr<KTAgentSettings> settings = fresh();
    // Four texts, the proxy port and the proxy mode make six entries. While the mode is "none",
    // the proxy's host, port, user name and password are held back, which leaves the mode and the
    // access code, or the mode alone when the code is left out too. With "custom" the counts rise
    // to six and five.
    for (VString* key : { kKTAgentKey_proxy_host, kKTAgentKey_proxy_username, kKTAgentKey_proxy_password,
             kKTAgentAccessCode })
        settings->setValueForKey(VSTR("value"), key);
    settings->setIntForKey(1080, kKTAgentKey_proxy_port);
    settings->setValueForKey(VSTR("none"), kKTAgentKey_proxy_mode);
    VSmartPtr<VMutableDictionary> sent = settings->propsForSending();
    EXPECT_EQ(sent->count(), 2);
    EXPECT_FALSE(sent->objectForKey(kKTAgentKey_proxy_password));
    EXPECT_TRUE(sent->objectForKey(kKTAgentAccessCode));
    EXPECT_EQ(settings->propsWithoutAccessCode()->count(), 1);
    settings->setValueForKey(VSTR("custom"), kKTAgentKey_proxy_mode);
    EXPECT_EQ(settings->propsForSending()->count(), 6);
    EXPECT_EQ(settings->propsWithoutAccessCode()->count(), 5);
    // All six entries are still in props, so the reduced dictionaries are built apart from it and
    // nothing is lost when settings are sent.
    EXPECT_EQ(settings->props()->count(), 6);
}

TEST(KTAgentSettings, FullSchemaOrder)
{
    // The order is part of the expectation, so an entry inserted into the schema has to be added
    // here at the same place.
    const std::vector<std::string> expected = { "kKTAgentShouldStart", "enableVNC", "vncPort", "enableRDP", "rdpPort",
        "kKTAgentLocationReporting", "kKTAgentSystemReporting", "kKTAgentSettingSystemActions",
        "kKTAgentSettingRemoteConsole", "kKTAgentSettingScreenshot", "kKTAgentSettingAutoUpdate",
        "kKTAgentSettingKTP2", "kKTAgentSettingKTPFT", "publish_bonjour", "allow_trusted_without_auth",
        "kKTAgentAccessCodeMode", "kKTAgentAccessCode", "kKTAgentAccessCodeExpirationTimeout",
        "kKTAgentAccessCodeCrypted", "accessCodeLastUpdateTS", "kKTAgentSettingGSURL1New", "proxy_mode",
        "proxy_host", "proxy_port", "proxy_username", "proxy_password", "kKTAgentSettingAppcastURL",
        "kKTAgentSettingAppcastCheckInterval", "help_url", "feedback_url", "create_account_url",
        "lastImportedDigest", "disable_opencl", "disable_hw_h264", "enable_screen_sharing",
        "check_for_updates_automatically", "enable_connection_informer", "hide_tray_icon_if_not_controlled",
        "settings_password_type", "settings_password_hash", "disable_udp", "disable_local_tcp", "listen_udp_ports",
        "listen_tcp_ports", "additional_candidates", "force_single_zira_session",
        "lock_screen_on_console_session_disconnect", "allow_ask_for_zira_or_ft", "allow_zira_session_creation",
        "allow_admin_connect_any_zira_session", "enable_cloud_connections", "enable_direct_connections",
        "allow_direct_zira_rc", "allow_direct_zira_ft", "allow_direct_tcp", "allow_direct_udp", "direct_port",
        "direct_publish_bonjour", "direct_whitelist_addrs", "direct_blacklist_addrs" };
    VSmartPtr<VArray> schema = KTAgentSettings::schema(false, false);
    ASSERT_EQ(schema->count(), 60);
    EXPECT_EQ(ids(schema.get()), expected);

    // Types and export ids of entries whose external form differs.
    struct Entry {
        const char* id;
        const char* type;
        // Null stands for an entry without an export id. Its lookup then reads "(null)", and the
        // entry has two keys, id and type, instead of three.
        const char* exportId;
    };
    // The schema's type can differ from the type of the default: the access code mode is listed as
    // "string" and its expiration as "double", though both defaults are integers.
    const Entry entries[] = {
        { "kKTAgentShouldStart", "bool", "should_connect_after_start" },
        { "kKTAgentAccessCodeMode", "string", "access_code_type" },
        { "kKTAgentAccessCodeExpirationTimeout", "double", "access_code_expiration_time" },
        { "kKTAgentSettingRemoteConsole", "bool", "enable_remote_console" },
        { "kKTAgentSettingAppcastCheckInterval", "double", "appcast_check_interval" },
        { "accessCodeLastUpdateTS", "int", nullptr }, { "lastImportedDigest", "data", nullptr },
        { "listen_udp_ports", "string", nullptr }, { "direct_port", "int", nullptr },
        { "publish_bonjour", "bool", "ktp_publish_bonjour" }, { "kKTAgentSettingGSURL1New", "string", "gs_url" },
    };
    for (const Entry& e : entries) {
        // The id's position in the expected list serves as index into the schema, which works only
        // while both have the same order. An id missing from that list would give index 60, one
        // past the last entry.
        const VDictionary* entry
            = vCast<VDictionary>(schema->rawObjectAtIndex(std::find(expected.begin(), expected.end(), e.id) - expected.begin()));
        EXPECT_EQ(text(entry->objectForKeyAsString(VSTR("type")).get()), e.type) << e.id;
        EXPECT_EQ(text(entry->objectForKeyAsString(VSTR("export_id")).get()), e.exportId ? e.exportId : "(null)") << e.id;
        EXPECT_EQ(entry->count(), e.exportId ? 3 : 2);
    }

    VSmartPtr<VArray> import = KTAgentSettings::schema(false, true);
    EXPECT_EQ(import->count(), 52);
    // The import schema is no mere subset of the full one: its second entry, the access list, does
    // not occur among the 60 ids above.
    EXPECT_EQ(ids(import.get())[1], "kKTAgentACL");
    VSmartPtr<VArray> partial = KTAgentSettings::schema(true, false);
    // Leaves 30 entries. Fifteen ids precede kKTAgentAccessCodeMode, with which the partial schema
    // starts, and another fifteen run from force_single_zira_session to the end of the full list,
    // direct_port among them.
    EXPECT_EQ(partial->count(), 60 - 15 - 15);
    EXPECT_EQ(ids(partial.get())[0], "kKTAgentAccessCodeMode");
    EXPECT_FALSE(holds(partial.get(), "direct_port"));
}

TEST(KTAgentSettings, ConditionalSchemaEntries)
{
    struct Case {
        int32_t mode;
        bool forExport;
        bool code;
        bool expiration;
    };
    // For export the mode decides: 0 lists the expiration, 1 the code itself, 2 neither of them.
    // In the store's schema modes 1 and 2 give the same result: the expiration stays, and the code
    // appears only under its Base64 key.
    const Case cases[] = { { 0, true, false, true }, { 1, true, true, false }, { 2, true, false, false },
        { 1, false, false, true }, { 2, false, false, true } };
    for (const Case& c : cases) {
        VSmartPtr<KTAgentSettings> settings = fresh();
        settings->setIntForKey(c.mode, kKTAgentAccessCodeMode);
        VSmartPtr<VArray> schema = KTAgentSettings::schemaForSettings(settings.get(), false, c.forExport);
        EXPECT_EQ(holds(schema.get(), "kKTAgentAccessCode"), c.code) << c.mode << c.forExport;
        EXPECT_EQ(holds(schema.get(), "kKTAgentAccessCodeExpirationTimeout"), c.expiration) << c.mode << c.forExport;
        EXPECT_EQ(holds(schema.get(), "kKTAgentAccessCodeCrypted"), !c.forExport);
    }

    VSmartPtr<KTAgentSettings> settings = fresh();
    VSmartPtr<VArray> schema = KTAgentSettings::schemaForSettings(settings.get(), false, true);
    // The first five ids are absent because of the current values, proxy mode "none" and password
    // type "admin", and return once these change below. The others are checked only for being
    // absent from this export.
    for (const char* absent : { "proxy_host", "proxy_port", "proxy_username", "proxy_password",
             "settings_password_hash", "kKTAgentSettingRemoteConsole", "kKTAgentAccessCodeCrypted",
             "accessCodeLastUpdateTS", "kKTAgentSettingAppcastURL", "kKTAgentSettingAppcastCheckInterval", "help_url",
             "feedback_url", "create_account_url", "lastImportedDigest", "allow_hub_settings_update", "disable_dd",
             "disable_demoforge", "kKTAgentTeams", "zira_session_reconnect_timeout" })
        EXPECT_FALSE(holds(schema.get(), absent)) << absent;
    settings->setValueForKey(VSTR("custom"), kKTAgentKey_proxy_mode);
    settings->setValueForKey(VSTR("password"), kKTAgentKey_settings_password_type);
    // A schema reflects the settings at the time of the call, so it has to be requested again
    // after the two changes.
    schema = KTAgentSettings::schemaForSettings(settings.get(), false, true);
    for (const char* present : { "proxy_host", "proxy_port", "proxy_username", "proxy_password", "settings_password_hash" })
        EXPECT_TRUE(holds(schema.get(), present)) << present;

    // The appcast interval follows the appcast URL in the store's schema.
    VSmartPtr<VArray> store = KTAgentSettings::schemaForSettings(fresh().get(), false, false);
    EXPECT_TRUE(holds(store.get(), "kKTAgentSettingAppcastCheckInterval"));
    EXPECT_FALSE(holds(store.get(), "kKTAgentAccessCode"));
    // Gives 54. The six missing entries fit the plain access code, the four proxy details and the
    // settings password hash, none of which applies to settings without values of their own.
    EXPECT_EQ(store->count(), 60 - 1 - 4 - 1);
}
