#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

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

// A form body (and, up to its first line feed, a query) from any bytes: the
// parameters of a POST are always a dictionary, and decoding a component
// never fails other than by answering null.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t split = 0;
    while (split < size && data[split] != '\n')
        ++split;
    VSmartPtr<VString> query = VString::stringWithBytes(data, split, kVStringEncodingUTF8);
    VSmartPtr<VURL> url;
    if (query)
        url = VURL::URLWithString(VSTR("http://h/p?")->stringByAppendingString(query));
    if (!url)
        url = VURL::URLWithString(VSTR("http://h/p"));
    VSmartPtr<VMutableHTTPRequest> request = VMutableHTTPRequest::requestWithURL(url);
    request->setMethod(VSTR("POST"));
    size_t bodyStart = split < size ? split + 1 : size;
    request->setBody(VData::dataWithBytes(data + bodyStart, size - bodyStart));
    VSmartPtr<VMutableDictionary> parameters = request->parameters();
    check(parameters != nullptr);
    if (query)
        (void)VHTTPRequest::decodeFormComponent(query);
    return 0;
}
