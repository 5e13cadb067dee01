#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "host/IOKit/VHostIORegistry.h"

#include <cstdint>

class VArray;
class VData;
class VDictionary;
class VMutableArray;
class VMutableDictionary;
class VNumber;
class VString;

// One I/O registry entry with typed property access. It retains its handle
// for its lifetime and releases it when it goes; a handle of 0 never makes
// an entry. Every answer is a new object or null (null on every registry
// failure). No shared state: any thread, one at a time per entry.
class VIORegistryEntry : public VObject {
    V_OBJECT(VIORegistryEntry, VObject)
public:
    explicit VIORegistryEntry(VHostIOHandle handle);
    ~VIORegistryEntry() override;

    static VSmartPtr<VIORegistryEntry> rootEntry();
    static VSmartPtr<VIORegistryEntry> entryWithObject(VHostIOHandle handle);
    static VSmartPtr<VIORegistryEntry> entryFromPath(const VString* path);

    // The wrapped handle (the object of the registry; "object" itself is the
    // root class's cast to VObject).
    VHostIOHandle ioObject() const { return m_handle; }
    VSmartPtr<VString> name() const;
    VSmartPtr<VString> pathInPlane(const VString* plane) const;

    // The property converted by objectFromCFType.
    VSmartPtr<VObject> property(const VString* key) const;
    // The property only when the registry holds it as that type; texts are
    // not trimmed.
    VSmartPtr<VData> dataProperty(const VString* key) const;
    VSmartPtr<VNumber> boolProperty(const VString* key) const;
    VSmartPtr<VNumber> numberProperty(const VString* key) const;
    VSmartPtr<VString> stringProperty(const VString* key) const;
    VSmartPtr<VArray> arrayProperty(const VString* key) const;
    VSmartPtr<VDictionary> dictionaryProperty(const VString* key) const;

    VSmartPtr<VIORegistryEntry> parentInPlane(const VString* plane) const;
    VSmartPtr<VMutableArray> childrenInPlane(const VString* plane) const;
    // Every property and the name under "entry_name"; empty unless both could
    // be read.
    VSmartPtr<VMutableDictionary> properties() const;
    // properties, and under "children" those of each child in the plane
    // (one level, only when there is a child).
    VSmartPtr<VMutableDictionary> propertyTree(const VString* plane) const;
    bool conformsTo(const VString* className) const;
    // This entry when it conforms, then the matches below each child in
    // iterator order, depth first; empty when an argument is missing.
    VSmartPtr<VMutableArray> findEntries(const VString* plane, const VString* className) const;

private:
    void appendEntries(VMutableArray* result, const VString* plane, const VString* className, int depth) const;

    VHostIOHandle m_handle;
};

// The foundation object of a registry value: booleans as the shared numbers
// ("0" false), texts trimmed, numbers of their own width, arrays and
// dictionaries converted element by element (null elements skipped), data
// as texts when it holds printable NUL-terminated texts. Null for a missing
// value or one nested deeper than kMaximumValueDepth.
constexpr int kMaximumValueDepth = 64;
VSmartPtr<VObject> objectFromCFType(const VHostIOValue& value);

// Whether bytes hold one or more NUL-terminated printable texts.
bool isPrintableTextData(const uint8_t* bytes, uint64_t length);
// The texts between NULs, trimmed; bytes after the last NUL are dropped.
VSmartPtr<VMutableArray> stringsFromTextData(const uint8_t* bytes, uint64_t length);

// The stable uid of a report item: the SHA-256 of the text's UTF-8 bytes as
// 64 lower-case hexadecimal digits; null for a missing text.
VSmartPtr<VString> reportUIDForString(const VString* text);
