#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

#include <cstdint>

class KTAgentSettings;
class VArray;
class VData;

// Writes the agent settings to a settings file (".ktasettings": UTF-8 lines
// of a name, "=" and a value, with ";" comments) and reads such a file back
// into settings. The names, their order and their types come from the
// settings schema built for export. One manager serves one export or one
// import on the caller's thread; callers make a new one each time.
//
// An exported file holds the access code and the proxy password as they are
// (the format has no other form), so it is written with mode 0600 to a new
// file beside the target and renamed over it.
class KTASettingsManager : public VObject {
    V_OBJECT(KTASettingsManager, VObject)
public:
    KTASettingsManager();
    ~KTASettingsManager() override;

    // The largest settings file that is read.
    static constexpr uint64_t kMaximumFileSize = 1024 * 1024;

    // 0, or the negative result of the failed write.
    [[nodiscard]] VResult exportSettings(const VArray* schema, const KTAgentSettings* settings,
        const VSmartPtr<VString>& path);
    // False when the file cannot be read (lastError unchanged) or its import
    // fails.
    bool importFile(const VArray* schema, const VSmartPtr<VString>& path, KTAgentSettings* settings,
        VSmartPtr<VData>* digest);
    // Parses, converts, merges and checks. The settings take the file's
    // values only when the import succeeds; the digest (SHA-256 of the data)
    // is reported whenever the data parse, also when a later step fails.
    bool parseINI(const VArray* schema, const VSmartPtr<VData>& data, KTAgentSettings* settings,
        VSmartPtr<VData>* digest);

    // The value of a settings key from its text as a settings file holds it
    // (port lists, address and URL lists, the named values); false when the
    // text does not convert.
    bool convertText(const VString* id, const VString* type, const VString* text, VSmartPtr<VObject>* value);
    // Writes the bytes to a new file of mode 0600 beside the path and renames
    // it over the path: 0, or the negative result of the failed step.
    [[nodiscard]] static VResult writePrivateFileAtPath(const VSmartPtr<VString>& path, const VData* data);

    // The settings keys that only the programs themselves set.
    static VSmartPtr<VArray> internalKeys();

    const VSmartPtr<VString>& lastError() const { return m_lastError; }
    int64_t lastErrorLine() const { return m_lastErrorLine; }
    const VDictionary* comments() const { return m_comments.get(); }

private:
    bool convertValue(const VString* id, const VString* name, const VString* type, const VString* text,
        VSmartPtr<VObject>& value);
    bool checkSettings(const KTAgentSettings* settings);
    void fail(const char* message);

    VSmartPtr<VMutableDictionary> m_comments;
    VSmartPtr<VString> m_lastError;
    int64_t m_lastErrorLine = -1;
};
