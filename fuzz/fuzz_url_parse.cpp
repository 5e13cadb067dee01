#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool holdsLineBreak(const VString* text)
{
    for (uint64_t i = 0; text && i < text->length(); ++i) {
        if (text->characterAtIndex(i) == '\r' || text->characterAtIndex(i) == '\n')
            return true;
    }
    return false;
}

}

// Any text parses or is refused without harm. A parsed URL's path never
// carries a line break, in either form, and survives being composed and
// parsed again unchanged whenever the authority and the query do. (They need
// not: a host may hold ":", "?" or "#" and read differently the second time.)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VSmartPtr<VString> text = VString::stringWithBytes(data, size, kVStringEncodingUTF8);
    VSmartPtr<VURL> url = VURL::URLWithString(text);
    if (!url)
        return 0;
    if (holdsLineBreak(url->path().get()))
        abort();
    if (!url->query() && !url->fragment() && holdsLineBreak(url->requestString().get()))
        abort();
    (void)url->description();
    (void)url->hash();
    if (VSmartPtr<VMutableDictionary> parameters = url->queryParameters())
        (void)VURL::queryStringWithParameters(VSmartPtr<VDictionary>(parameters));

    VSmartPtr<VURL> again = VURL::URLWithString(VSmartPtr<VString>(url->absoluteString()));
    if (again && VObject::isEqualObjects(again->host().get(), url->host().get())
        && VObject::isEqualObjects(again->user().get(), url->user().get())
        && VObject::isEqualObjects(again->password().get(), url->password().get())
        && !again->path()->isEqual(url->path().get()))
        abort();
    return 0;
}
