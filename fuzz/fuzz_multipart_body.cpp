#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VMIMENode.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

}

// A multipart body from any bytes, the boundary in its first byte's count of
// following bytes: splitting never fails other than by refusing, every part
// lies inside the body, and parts that can be written again split into the
// same number of parts with the same data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t boundaryLength = data[0] % 72;
    if (size < 1 + boundaryLength)
        return 0;
    VSmartPtr<VString> boundary = VString::stringWithBytes(data + 1, boundaryLength, kVStringEncodingASCII);
    if (!boundary)
        return 0;
    VSmartPtr<VData> body = VData::dataWithBytes(data + 1 + boundaryLength, size - 1 - boundaryLength);
    VSmartPtr<VMutableArray> parts = parseMultipartBody(body.get(), boundary.get());
    if (!parts)
        return 0;
    uint64_t total = 0;
    for (int64_t i = 0; i < parts->count(); ++i) {
        VMIMENode* part = vCast<VMIMENode>(parts->rawObjectAtIndex(i));
        check(part && part->data());
        total += part->data()->length();
        (void)part->dispositionParameter(VSTR("name"));
        (void)part->contentType();
    }
    check(total <= body->length());
    VSmartPtr<VString> written;
    VSmartPtr<VMutableData> again = writeMultipartBody(parts.get(), &written);
    if (!again)
        return 0;
    VSmartPtr<VMutableArray> reparsed = parseMultipartBody(again.get(), written.get());
    check(reparsed && reparsed->count() == parts->count());
    for (int64_t i = 0; i < parts->count(); ++i) {
        VData* before = vCast<VMIMENode>(parts->rawObjectAtIndex(i))->data().get();
        VData* after = vCast<VMIMENode>(reparsed->rawObjectAtIndex(i))->data().get();
        check(before->length() == after->length()
            && (before->length() == 0 || memcmp(before->bytes(), after->bytes(), before->length()) == 0));
    }
    return 0;
}
