// The readings of the agent settings that the agent application's windows
// share: the access-code record, the offered services and the trusted list.
#include "agent/KTAgentSettings.h"

#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"

// Turns single stored values into the record and table rows that windows show. Each call reads the
// settings again and keeps no result of its own. The table joins two stored lists: the access list
// decides which rows exist and their order, while the team list only adds a name and a mark to ids
// it knows.
KTAgentAccessCodeSettings KTAgentSettings::accessCodeSettings() const
{
    KTAgentAccessCodeSettings settings;
    settings.m_mode = accessCodeMode();
    settings.m_expirationTimeout = accessCodeExpirationTimeout();
    settings.m_accessCode = accessCode();
    settings.m_lastUpdateTS = accessCodeLastUpdateTS();
    return settings;
}

bool KTAgentSettings::cloudZiraEnabled() const { return boolForKey(kKTAgentSettingKTP2); }
bool KTAgentSettings::cloudZiraFileTransferEnabled() const { return boolForKey(kKTAgentSettingKTPFT); }
bool KTAgentSettings::cloudConnectionsEnabled() const { return boolForKey(kKTAgentKey_enable_cloud_connections); }
bool KTAgentSettings::directConnectionsEnabled() const { return boolForKey(kKTAgentKey_enable_direct_connections); }
bool KTAgentSettings::directZiraFileTransferAllowed() const { return boolForKey(kKTAgentKey_allow_direct_zira_ft); }
bool KTAgentSettings::connectionInformerEnabled() const
{
    return boolForKey(kKTAgentKey_enable_connection_informer);
}
VSmartPtr<VString> KTAgentSettings::gatewayURL() const { return stringForKey(kKTAgentSettingGSURL1New); }

void KTAgentSettings::setACL(const VSmartPtr<VArray>& acl)
{
    // The copy keeps later changes to the caller's array out of the settings; a null list is
    // passed on as null, not as an empty array.
    VSmartPtr<VArray> copy = acl ? VArray::arrayWithArray(acl.get()) : VSmartPtr<VArray>();
    setValueForKey(copy, kKTAgentACL);
}

VSmartPtr<VArray> KTAgentSettings::usersTableRows() const
{
    VSmartPtr<VMutableArray> rows = VMutableArray::array();
    VSmartPtr<VArray> entries = acl();
    if (!entries)
        return rows;
    VSmartPtr<VArray> teams = arrayForKey(kKTAgentTeams);
    for (int64_t index = 0; index < entries->count(); ++index) {
        // Entries that are not strings give no row, so a row's index can be lower than its entry's
        // index in the list.
        VString* entry = vCast<VString>(entries->rawObjectAtIndex(index));
        if (!entry)
            continue;
        VSmartPtr<VMutableDictionary> row = VMutableDictionary::dictionary();
        row->setObjectForKey(entry, kKTAgentSettingUsersDictKeyUID);
        // The id is the fallback name. With entries "u1" and "t1" and a team "t1" named "Support",
        // the rows are named "u1" and "Support".
        VSmartPtr<VString> name(entry);
        for (int64_t teamIndex = 0; teams && teamIndex < teams->count(); ++teamIndex) {
            const VDictionary* team = vCast<VDictionary>(teams->rawObjectAtIndex(teamIndex));
            VSmartPtr<VString> uid = team ? team->stringForKey(VSTR("uid")) : nullptr;
            if (!uid || !uid->isEqual(entry))
                continue;
            // Only team rows get this key, so readers must take its absence as false.
            row->setBoolForKey(true, kKTAgentSettingUsersDictKeyIsTeam);
            VSmartPtr<VString> teamName = team->stringForKey(VSTR("name"));
            if (teamName && teamName->length() > 0)
                name = teamName;
            // The first team with this uid wins, even when it has no name.
            break;
        }
        row->setObjectForKey(name, kKTAgentSettingUsersDictKeyName);
        rows->addObject(row);
    }
    return rows;
}
