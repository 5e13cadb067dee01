/*
 * Checks the rows built for the list of trusted users and teams, and the getters that read
 * switches, the gateway address and the access code. The rows join two settings: the access list
 * supplies ids and their order, the team list supplies names and marks an id as a team. Each test
 * works on its own settings over new defaults.
 */
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Covers both a null string and one whose UTF-8 form is null, as a std::string must not be built
// from a null pointer.
std::string text(const VString* string) { return string && string->UTF8String() ? string->UTF8String() : "(null)"; }

VSmartPtr<VDictionary> team(const char* uid, const char* name)
{
    // Each value comes before its key in the arguments.
    return VDictionary::dictionaryWithTwoEntries(VString::stringWithUTF8String(uid), VSTR("uid"),
        VString::stringWithUTF8String(name), VSTR("name"));
}

}

TEST(KTAgentSettingsWindows, TrustedListRowsTellTeamsFromUsers)
{
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(newObject<KTAgentDefaultsAgent>());
    EXPECT_EQ(settings->usersTableRows()->count(), 0);
    VSmartPtr<VMutableArray> acl = VMutableArray::array();
    for (const char* entry : { "ann@example.com", "t1", "t2", "t3" })
        acl->addObject(VString::stringWithUTF8String(entry));
    // A number is no id and gets no row, so these five entries yield four rows.
    acl->addObject(VNumber::numberWithInt(7));
    settings->setACL(acl);
    // A copy is kept: a later change of the caller's list does not show.
    acl->addObject(VSTR("late@example.com"));
    // The first entry for t1 wins over the second. t2 has an empty name, so its id is shown, yet
    // it still counts as a team. t3 is in no entry and is treated as a user.
    VSmartPtr<VMutableArray> teams = VMutableArray::array();
    teams->addObject(team("t1", "Sales"));
    teams->addObject(team("t2", ""));
    teams->addObject(team("t1", "Second"));
    settings->setValueForKey(teams, kKTAgentTeams);

    VSmartPtr<VArray> rows = settings->usersTableRows();
    struct Expect {
        const char* uid;
        const char* name;
        bool team;
    } expected[] = {
        { "ann@example.com", "ann@example.com", false },
        { "t1", "Sales", true },
        { "t2", "t2", true },
        { "t3", "t3", false },
    };
    ASSERT_EQ(rows->count(), int64_t(std::size(expected)));
    for (size_t index = 0; index < std::size(expected); ++index) {
        SCOPED_TRACE(expected[index].uid);
        const VDictionary* row = vCast<VDictionary>(rows->rawObjectAtIndex(int64_t(index)));
        ASSERT_TRUE(row);
        EXPECT_EQ(text(row->stringForKey(kKTAgentSettingUsersDictKeyUID).get()), expected[index].uid);
        EXPECT_EQ(text(row->stringForKey(kKTAgentSettingUsersDictKeyName).get()), expected[index].name);
        // The team mark is tested by presence: a user's row lacks the key altogether.
        EXPECT_EQ(bool(row->objectForKey(kKTAgentSettingUsersDictKeyIsTeam)), expected[index].team);
    }
    settings->setACL(nullptr);
    EXPECT_FALSE(settings->acl());
    EXPECT_EQ(settings->usersTableRows()->count(), 0);
}

TEST(KTAgentSettingsWindows, ReadingsComeFromThePropsThenTheDefaults)
{
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(newObject<KTAgentDefaultsAgent>());
    EXPECT_TRUE(settings->cloudConnectionsEnabled());
    EXPECT_FALSE(settings->directConnectionsEnabled());
    EXPECT_TRUE(settings->cloudZiraEnabled());
    EXPECT_TRUE(settings->directZiraFileTransferAllowed());
    // Direct connections and direct file transfer get the opposite of the defaults read above, so
    // their new readings can only come from props.
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enable_direct_connections);
    settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_allow_direct_zira_ft);
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enable_connection_informer);
    settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentSettingKTPFT);
    settings->setValueForKey(VSTR("https://gs.example/"), kKTAgentSettingGSURL1New);
    EXPECT_TRUE(settings->directConnectionsEnabled());
    EXPECT_FALSE(settings->directZiraFileTransferAllowed());
    EXPECT_TRUE(settings->connectionInformerEnabled());
    EXPECT_FALSE(settings->cloudZiraFileTransferEnabled());
    EXPECT_EQ(text(settings->gatewayURL().get()), "https://gs.example/");

    KTAgentAccessCodeSettings code;
    code.m_mode = 1;
    code.m_expirationTimeout = 3600;
    code.m_accessCode = VSTR("s3cret");
    // The half second has to survive the round trip. The value is exact in binary floating point,
    // so a plain comparison is enough.
    code.m_lastUpdateTS = 795002400.5;
    settings->setAccessCodeSettings(code);
    KTAgentAccessCodeSettings read = settings->accessCodeSettings();
    EXPECT_EQ(read.m_mode, 1);
    EXPECT_EQ(read.m_expirationTimeout, 3600);
    EXPECT_EQ(text(read.m_accessCode.get()), "s3cret");
    EXPECT_EQ(read.m_lastUpdateTS, 795002400.5);
}
