/*
 * Wraps handles of the shared host I/O registry in counted objects and converts registry values
 * into foundation objects. The factories and tree walks go through entryWithObject, which turns
 * handle 0 into null. A property read fetches a VHostIOValue, then either passes it through
 * convert, which recurses into arrays and dictionaries, or checks its kind first and answers null
 * on a mismatch. For raw data, convert asks isPrintableTextData whether it is text and, if so,
 * splits it with stringsFromTextData.
 */
#include "platform/mac/SystemReport/VIORegistryEntry.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/runtime/crypto/VSHA.h"
#include "foundation/text/VString.h"

#include <cctype>
#include <string>

namespace {

VHostIORegistry* registry()
{
    return VHostIORegistry::shared();
}

std::string utf8(const VString* text)
{
    return text ? std::string(text->UTF8String()) : std::string();
}

VSmartPtr<VString> stringOf(const std::string& text)
{
    return VString::stringWithBytes(text.data(), text.size(), kVStringEncodingUTF8);
}

// The outermost value has depth 1, so 64 levels are converted; a value at level 65 becomes null
// and its container leaves it out. This bounds the recursion.
VSmartPtr<VObject> convert(const VHostIOValue& value, int depth)
{
    if (depth > kMaximumValueDepth)
        return nullptr;
    switch (value.kind()) {
    case VHostIOValue::Kind::Boolean:
        return VNumber::numberWithBool(value.boolValue());
    case VHostIOValue::Kind::String: {
        VSmartPtr<VString> text = stringOf(value.stringValue());
        return text ? VSmartPtr<VObject>(text->stringByTrimmingWhitespace()) : nullptr;
    }
    case VHostIOValue::Kind::Number:
        switch (value.numberType()) {
        // The three narrow integer types share one 32-bit number; only SInt64 needs the wide one.
        case VHostIOValue::NumberType::SInt8:
        case VHostIOValue::NumberType::SInt16:
        case VHostIOValue::NumberType::SInt32:
            return VNumber::numberWithInt(int32_t(value.integerValue()));
        case VHostIOValue::NumberType::SInt64:
            return VNumber::numberWithLongLong(value.integerValue());
        case VHostIOValue::NumberType::Float32:
            return VNumber::numberWithFloat(float(value.realValue()));
        case VHostIOValue::NumberType::Float64:
            return VNumber::numberWithDouble(value.realValue());
        }
        return nullptr;
    case VHostIOValue::Kind::Array: {
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        for (const VHostIOValue& element : value.elements()) {
            if (VSmartPtr<VObject> converted = convert(element, depth + 1))
                array->addObject(converted.get());
        }
        return array;
    }
    case VHostIOValue::Kind::Dictionary: {
        VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
        for (const auto& entry : value.entries()) {
            VSmartPtr<VString> key = stringOf(entry.first);
            VSmartPtr<VObject> converted = convert(entry.second, depth + 1);
            if (key && converted)
                dictionary->setObjectForKey(converted, key);
        }
        return dictionary;
    }
    case VHostIOValue::Kind::Data: {
        const std::vector<uint8_t>& bytes = value.dataValue();
        // Device tree properties often store texts as raw bytes. One text comes back as a string,
        // several as an array: "ab", NUL, "cd", NUL gives an array of two. Callers must therefore
        // be ready for a string, an array or data.
        if (isPrintableTextData(bytes.data(), bytes.size())) {
            VSmartPtr<VMutableArray> pieces = stringsFromTextData(bytes.data(), bytes.size());
            if (pieces->count() == 1)
                return pieces->objectAtIndex(0);
            return pieces;
        }
        return VData::dataWithBytes(bytes.data(), bytes.size());
    }
    case VHostIOValue::Kind::None:
        break;
    }
    return nullptr;
}

}

VSmartPtr<VObject> objectFromCFType(const VHostIOValue& value)
{
    return convert(value, 1);
}

bool isPrintableTextData(const uint8_t* bytes, uint64_t length)
{
    // normal counts printable ASCII, symbol counts bytes 128 to 254, such as parts of UTF-8
    // sequences. at has to reach length for a yes, so a byte that stops the scan early marks the
    // data as binary.
    uint64_t normal = 0;
    uint64_t symbol = 0;
    uint64_t at = 0;
    while (at < length) {
        // An empty piece is accepted only as padding at the end: the run of NULs is skipped and
        // the scan stops, so anything after it leaves at short of length.
        if (bytes[at] == 0) {
            while (at < length && bytes[at] == 0)
                ++at;
            break;
        }
        while (at < length) {
            // Apart from NUL, a control character such as a newline, or the byte 255, fits neither
            // count and ends the scan.
            uint8_t c = bytes[at];
            if (c < 128 && std::isprint(c))
                ++normal;
            else if (c >= 128 && c <= 254)
                ++symbol;
            else
                break;
            ++at;
        }
        if (at < length && bytes[at] == 0) {
            ++at;
            continue;
        }
        break;
    }
    // Each high byte needs four printable characters, in whole division: 7 and 1 pass since 7 / 4
    // is 1, while 3 and 1 fail. A single byte or nothing but NULs is not text.
    return normal / 4 >= symbol && length > 1 && at == length && normal != 0;
}

VSmartPtr<VMutableArray> stringsFromTextData(const uint8_t* bytes, uint64_t length)
{
    VSmartPtr<VMutableArray> pieces = VMutableArray::array();
    uint64_t start = 0;
    // Each NUL closes a piece, even an empty one, so padding adds empty texts: "ab" and three NULs
    // give "ab", "" and "".
    for (uint64_t at = 0; at < length; ++at) {
        if (bytes[at] != 0)
            continue;
        VSmartPtr<VString> piece = VString::stringWithBytes(bytes + start, at - start, kVStringEncodingUTF8);
        // A piece that cannot be made into a string still takes its place as an empty text, so
        // later pieces keep their index.
        pieces->addObject(piece ? VSmartPtr<VObject>(piece->stringByTrimmingWhitespace()) : VSmartPtr<VObject>(VString::string()));
        start = at + 1;
    }
    return pieces;
}

VSmartPtr<VString> reportUIDForString(const VString* text)
{
    if (!text)
        return nullptr;
    const char* bytes = text->UTF8String();
    if (!bytes)
        return nullptr;
    VSmartPtr<VData> digest = VSHA::sha256OfBytes(bytes, std::char_traits<char>::length(bytes));
    if (!digest)
        return nullptr;
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint64_t i = 0; i < digest->length(); ++i) {
        // The high half goes first: byte 0x3f adds "3f", and the 32 bytes of a SHA-256 digest give
        // 64 digits.
        hex += kHex[digest->bytes()[i] >> 4];
        hex += kHex[digest->bytes()[i] & 15];
    }
    return VString::stringWithUTF8String(hex.c_str());
}

// Takes a reference of its own, which the destructor gives back; the two must stay paired. Handle
// 0 is not checked here, so new entries should come through entryWithObject.
VIORegistryEntry::VIORegistryEntry(VHostIOHandle handle) : m_handle(handle)
{
    registry()->retain(m_handle);
}

VIORegistryEntry::~VIORegistryEntry()
{
    registry()->release(m_handle);
}

VSmartPtr<VIORegistryEntry> VIORegistryEntry::rootEntry()
{
    return entryWithObject(registry()->rootEntry());
}

VSmartPtr<VIORegistryEntry> VIORegistryEntry::entryWithObject(VHostIOHandle handle)
{
    if (handle == 0)
        return nullptr;
    return VSmartPtr<VIORegistryEntry>(new VIORegistryEntry(handle));
}

VSmartPtr<VIORegistryEntry> VIORegistryEntry::entryFromPath(const VString* path)
{
    if (!path)
        return nullptr;
    return entryWithObject(registry()->entryFromPath(utf8(path)));
}

VSmartPtr<VString> VIORegistryEntry::name() const
{
    std::string name;
    if (!registry()->name(m_handle, &name))
        return nullptr;
    // The registry gives at most 127 bytes of a name.
    if (name.size() > 127)
        name.resize(127);
    return stringOf(name);
}

VSmartPtr<VString> VIORegistryEntry::pathInPlane(const VString* plane) const
{
    std::string path;
    // A path of 512 bytes or more is refused rather than cut, as a shortened path would not lead
    // to this entry; 511 bytes is the longest returned.
    if (!plane || !registry()->path(m_handle, utf8(plane), &path) || path.size() >= 512)
        return nullptr;
    return stringOf(path);
}

VSmartPtr<VObject> VIORegistryEntry::property(const VString* key) const
{
    VHostIOValue value;
    if (!key || !registry()->property(m_handle, utf8(key), &value))
        return nullptr;
    return objectFromCFType(value);
}

VSmartPtr<VData> VIORegistryEntry::dataProperty(const VString* key) const
{
    VHostIOValue value;
    if (!key || !registry()->property(m_handle, utf8(key), &value) || value.kind() != VHostIOValue::Kind::Data)
        return nullptr;
    return VData::dataWithBytes(value.dataValue().data(), value.dataValue().size());
}

VSmartPtr<VNumber> VIORegistryEntry::boolProperty(const VString* key) const
{
    VHostIOValue value;
    // The kind is checked on the raw value because booleans and numbers both convert to VNumber,
    // so the class alone would not tell them apart.
    if (!key || !registry()->property(m_handle, utf8(key), &value) || value.kind() != VHostIOValue::Kind::Boolean)
        return nullptr;
    return VNumber::numberWithBool(value.boolValue());
}

VSmartPtr<VNumber> VIORegistryEntry::numberProperty(const VString* key) const
{
    VHostIOValue value;
    if (!key || !registry()->property(m_handle, utf8(key), &value) || value.kind() != VHostIOValue::Kind::Number)
        return nullptr;
    return objectFromCFType(value).cast<VNumber>();
}

VSmartPtr<VString> VIORegistryEntry::stringProperty(const VString* key) const
{
    VHostIOValue value;
    if (!key || !registry()->property(m_handle, utf8(key), &value) || value.kind() != VHostIOValue::Kind::String)
        return nullptr;
    return stringOf(value.stringValue());
}

VSmartPtr<VArray> VIORegistryEntry::arrayProperty(const VString* key) const
{
    // Goes through the full conversion, so data holding several NUL-terminated texts also counts
    // as an array here. A device tree list such as "slot-names" can be read this way.
    return property(key).cast<VArray>();
}

VSmartPtr<VDictionary> VIORegistryEntry::dictionaryProperty(const VString* key) const
{
    return property(key).cast<VDictionary>();
}

VSmartPtr<VIORegistryEntry> VIORegistryEntry::parentInPlane(const VString* plane) const
{
    if (!plane)
        return nullptr;
    return entryWithObject(registry()->parent(m_handle, utf8(plane)));
}

VSmartPtr<VMutableArray> VIORegistryEntry::childrenInPlane(const VString* plane) const
{
    VSmartPtr<VMutableArray> children = VMutableArray::array();
    if (!plane)
        return children;
    for (VHostIOHandle child : registry()->children(m_handle, utf8(plane))) {
        if (VSmartPtr<VIORegistryEntry> entry = entryWithObject(child))
            children->addObject(entry.get());
    }
    return children;
}

VSmartPtr<VMutableDictionary> VIORegistryEntry::properties() const
{
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    VSmartPtr<VString> entryName = name();
    VHostIOValue values;
    if (!entryName || !registry()->properties(m_handle, &values))
        return result;
    VSmartPtr<VObject> converted = objectFromCFType(values);
    if (const VDictionary* dictionary = vCast<VDictionary>(converted.get()))
        result->addEntriesFromDictionary(dictionary);
    // Stored after the merge so that the entry's name replaces any property that is itself called
    // "entry_name".
    result->setObjectForKey(entryName, VSTR("entry_name"));
    return result;
}

VSmartPtr<VMutableDictionary> VIORegistryEntry::propertyTree(const VString* plane) const
{
    VSmartPtr<VMutableDictionary> tree = properties();
    VSmartPtr<VMutableArray> children = VMutableArray::array();
    VSmartPtr<VMutableArray> entries = childrenInPlane(plane);
    // The cast needs no null check because childrenInPlane adds nothing but registry entries.
    // Calling properties on each child, not propertyTree, keeps the result to one level.
    for (int64_t i = 0; i < entries->count(); ++i)
        children->addObject(vCast<VIORegistryEntry>(entries->rawObjectAtIndex(i))->properties());
    if (children->count() > 0)
        tree->setObjectForKey(children, VSTR("children"));
    return tree;
}

bool VIORegistryEntry::conformsTo(const VString* className) const
{
    return className && registry()->conformsTo(m_handle, utf8(className));
}

VSmartPtr<VMutableArray> VIORegistryEntry::findEntries(const VString* plane, const VString* className) const
{
    VSmartPtr<VMutableArray> result = VMutableArray::array();
    if (!plane || !className)
        return result;
    appendEntries(result.get(), plane, className, 0);
    return result;
}

// Walks the plane with one shared result array. Each call adds its own entry before visiting the
// children, so a parent precedes its descendants, and a match does not end the descent: matches
// nested below it are found too.
void VIORegistryEntry::appendEntries(VMutableArray* result, const VString* plane, const VString* className,
    int depth) const
{
    // The registry is a tree; the bound only guards against a malformed one.
    if (depth > 256)
        return;
    if (conformsTo(className))
        result->addObject(VSmartPtr<VIORegistryEntry>(const_cast<VIORegistryEntry*>(this)));
    for (VHostIOHandle child : registry()->children(m_handle, utf8(plane))) {
        // Unless the result array kept it, the child's wrapper goes at the end of this step and
        // releases its handle as the walk moves on.
        if (VSmartPtr<VIORegistryEntry> entry = entryWithObject(child))
            entry->appendEntries(result, plane, className, depth + 1);
    }
}
