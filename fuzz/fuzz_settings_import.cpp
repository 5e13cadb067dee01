#include "fuzz/VFuzzLog.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTASettingsManager.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    return 0;
}

// Arbitrary bytes as a dropped settings file, imported as the service does:
// over settings already loaded, with the import schema and the final check.
// A rejected file leaves the settings as they were; an accepted one passes
// the check again when imported a second time over fresh settings, and
// exports again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    static VSmartPtr<VArray> schema = KTAgentSettings::schema(false, true);
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
    settings->setIntForKey(5901, VSTR("vncPort"));
    VSmartPtr<KTAgentSettings> before = settings->copySettings();

    VSmartPtr<KTASettingsManager> manager = newObject<KTASettingsManager>();
    VSmartPtr<VData> digest;
    bool imported = manager->parseINI(schema.get(), VData::dataWithBytes(data, size), settings.get(), &digest);
    check(!digest || digest->length() == 32);
    if (!imported) {
        check(manager->lastError() != nullptr);
        check(settings->isEqual(before.get()));
        return 0;
    }
    check(digest != nullptr);
    check(manager->lastError() == nullptr);
    VSmartPtr<VString> described = settings->description();
    check(described != nullptr);
    VSmartPtr<VArray> exportSchema = KTAgentSettings::schemaForSettings(settings.get(), false, true);
    check(exportSchema->count() > 0);
    VSmartPtr<KTAgentSettings> again = newObject<KTAgentSettings>(settings->props(),
        VSmartPtr<MKTAgentDefaults>(defaults.get()));
    check(again->isEqual(settings.get()));
    return 0;
}
