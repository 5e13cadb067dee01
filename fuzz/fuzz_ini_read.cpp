#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/runtime/ini/VPropertyListINIReader.h"
#include "foundation/text/VString.h"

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

// Arbitrary bytes as a settings file: a failure names a line or none; what
// is read, written again, reads back as the same entries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VPropertyListINIError error;
    VSmartPtr<VDictionary> result = VPropertyListINIReader::propertyListFromData(VData::dataWithBytes(data, size), &error);
    if (!result) {
        check(error.line == -1 ? !error.text : error.line >= 1 && error.text != nullptr);
        return 0;
    }
    VSmartPtr<VString> text = VPropertyListINIReader::textForPropertyList(result.get(), nullptr, nullptr, nullptr,
        size % 2 == 0);
    check(text != nullptr);
    VSmartPtr<VDictionary> back
        = VPropertyListINIReader::propertyListFromData(text->dataUsingEncoding(kVStringEncodingUTF8), nullptr);
    if (!back) {
        check(text->length() == 0 || text->stringByTrimmingWhitespace()->length() == 0);
        return 0;
    }
    // Every entry reads back, apart from those that hold a lone carriage
    // return, which a written file leaves out.
    VSmartPtr<VMutableArray> keys = result->allKeys();
    for (int64_t i = 0; i < keys->count(); ++i) {
        const VString* key = vCast<VString>(keys->rawObjectAtIndex(i));
        VSmartPtr<VString> value = result->objectForKeyAsString(key);
        VSmartPtr<VObject> read = back->objectForKey(key);
        if (read) {
            check(read->isEqual(value.get()));
            continue;
        }
        bool carriageReturn = false;
        for (const VString* part : { key, static_cast<const VString*>(value.get()) }) {
            for (uint64_t unit = 0; unit < part->length(); ++unit)
                carriageReturn = carriageReturn || part->characterAtIndex(unit) == '\r';
        }
        check(carriageReturn);
    }
    check(back->count() <= result->count());
    return 0;
}
