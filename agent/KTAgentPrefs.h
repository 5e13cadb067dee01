#pragma once

#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class KTAgentSettings;
class VAppSettings;
class VString;

// Moves the agent settings between a settings object and the service's
// preference store, one preference per settings key, and migrates the two
// entries that older versions wrote: the access-code record
// (kKTAgentSettingAC) and the local services (kKTAgentServices).
//
// In the store the port lists and the address and candidate lists are texts
// joined by ","; the access code is kept only in its stored form
// kKTAgentAccessCodeCrypted, never under kKTAgentAccessCode. A key that has
// left the schema of the settings being saved (the proxy fields without a
// custom proxy, say) is neither written nor removed.
//
// No state; the caller's thread. The store locks itself.
class KTAgentPrefs {
public:
    KTAgentPrefs() = delete;

    // Fills the settings from the store.
    static void load(bool partial, VAppSettings* store, KTAgentSettings* settings);
    // Writes the settings into the store and synchronises it; a failed
    // synchronisation is logged.
    static void saveOld(bool partial, const KTAgentSettings* settings, VAppSettings* store);
    // Writes every key's value as a binary property list file (mode 0600,
    // renamed into place): 0, or the negative result of the write.
    [[nodiscard]] static VResult saveNew(const KTAgentSettings* settings, const VSmartPtr<VString>& path);
    static void setAccessCodeExpirationTimeout(KTAgentSettings* settings, int32_t seconds);
};
