#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VArray;
class VData;
class VDictionary;
class VMutableDictionary;
class VString;

// Where a parse failed: the 1-based line and that line trimmed, or line -1
// and no text when the failure is not tied to a line.
struct VPropertyListINIError {
    int64_t line = -1;
    VSmartPtr<VString> text;
};

// Reads and writes settings files: UTF-8 lines of a key, "=" and a value,
// with ";" comment lines and without sections. Every value read is a string.
// Entries whose key or value could not be read back as written (a key with
// "=", a line break or a leading ";", a value with a line break) are left
// out of a written file, as are values of kinds the format cannot hold.
class VPropertyListINIReader : public VObject {
    V_OBJECT(VPropertyListINIReader, VObject)
public:
    VPropertyListINIReader() = default;
    ~VPropertyListINIReader() override = default;

    static VSmartPtr<VPropertyListINIReader> initWithData(const VSmartPtr<VData>& data);

    // The dictionary of the reader's data, or null; error, when given, says
    // where it failed.
    VSmartPtr<VDictionary> parse(VPropertyListINIError* error);

    static VSmartPtr<VDictionary> propertyListFromData(const VSmartPtr<VData>& data, VPropertyListINIError* error);
    static VSmartPtr<VDictionary> propertyListFromFile(const VSmartPtr<VString>& path);

    // The text of a file for the dictionary (see writeToFile); null when the
    // argument is no dictionary.
    static VSmartPtr<VString> textForPropertyList(const VObject* dictionary, const VArray* keyOrder,
        const VString* header, const VDictionary* keyComments, bool useCRLF);
    // Writes that text to the path (created or truncated, mode 0644).
    [[nodiscard]] static VResult writeToFile(const VObject* dictionary, const VArray* keyOrder,
        const VString* header, const VDictionary* keyComments, const VSmartPtr<VString>& path, bool useCRLF);

private:
    VSmartPtr<VMutableDictionary> m_result;
    VSmartPtr<VData> m_data;
};
