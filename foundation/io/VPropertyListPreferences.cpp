// The host layer keeps the preference domains as files; their bytes are the
// foundation's binary property lists. This file installs the coder at start.

#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/threads/VCocoaBridge.h"
#include "host/CoreFoundation/VHostPreferences.h"
#include "host/Foundation/NSDictionary.h"

namespace {

// Leaves bytes untouched when the writer fails; on success the old contents are replaced.
bool encodeDomain(const NSDictionary* dictionary, std::vector<uint8_t>* bytes)
{
    // When the bridge gives no dictionary, an empty one is written, so the domain still gets a
    // list.
    VSmartPtr<VDictionary> values = VCocoaBridge::dictionaryWithNSDictionary(dictionary);
    if (!values)
        values = VDictionary::dictionary();
    VSmartPtr<VMutableData> data = VPropertyListWriter::dataWithPropertyList(values.get());
    if (!data)
        return false;
    const uint8_t* start = static_cast<const uint8_t*>(data->bytes());
    bytes->assign(start, start + data->length());
    return true;
}

NSDictionary* decodeDomain(const uint8_t* bytes, uint64_t length)
{
    VSmartPtr<VObject> root = VPropertyList::propertyListWithBytes(bytes, length);
    // A list may have another kind of object at its root; an array or a string there gives null,
    // just as malformed bytes do.
    VDictionary* dictionary = vCast<VDictionary>(root.get());
    if (!dictionary)
        return nullptr;
    return static_cast<NSDictionary*>(dictionary->toNSObject());
}

// The constant is there for its initialiser, which registers the two functions during static
// initialisation.
[[maybe_unused]] const bool gCoderInstalled = [] {
    VHostPreferences::setPropertyListCoder(encodeDomain, decodeDomain);
    return true;
}();

}
