/*
 * Parses the same bytes as an HTTP request or response twice, whole and cut at a split point, and
 * aborts when the two disagree. If the head is complete, the message is written out and parsed a
 * third time to compare its start line and field count. The first input byte picks the kind of
 * message, head-only parsing and the split; the rest is the message.
 */
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool sameText(const VSmartPtr<VString>& a, const VSmartPtr<VString>& b)
{
    return VObject::isEqualObjects(a.get(), b.get());
}

void check(bool condition)
{
    if (!condition)
        abort();
}

// Feeds the bytes whole and in two pieces: the outcome must not depend on
// where the bytes were split, nothing is taken beyond the input, and a
// complete message writes a head that parses to the same start line.
void parse(const uint8_t* data, size_t size, bool response, size_t split, bool headOnly)
{
    VSmartPtr<VHTTPMessage> whole
        = response ? VHTTPMessage::messageForParsingResponse() : VHTTPMessage::messageForParsingRequest();
    uint64_t taken = 0;
    int32_t result = whole->parseBytes(data, size, &taken, headOnly);
    check(taken <= size);
    check(result == 0 || result == -1 || result == kVResultHTTPHeadTooLarge
        || result == kVResultHTTPContentLengthTooLarge);

    VSmartPtr<VHTTPMessage> pieces
        = response ? VHTTPMessage::messageForParsingResponse() : VHTTPMessage::messageForParsingRequest();
    uint64_t first = 0;
    int32_t piecesResult = pieces->parseBytes(data, split, &first, headOnly);
    uint64_t second = 0;
    // The second piece is given only if the first was taken whole without error and the message
    // still wants more. Otherwise second stays 0, and the sum below is what the first call took.
    if (piecesResult == 0 && first == split && !pieces->isComplete() && !(headOnly && pieces->isHeadComplete()))
        piecesResult = pieces->parseBytes(data + split, size - split, &second, headOnly);
    check(piecesResult == result);
    // Failed parses are compared by their code alone; counts and contents matter only after
    // success.
    if (result < 0)
        return;
    check(first + second == taken);
    check(pieces->phase() == whole->phase() && pieces->kind() == whole->kind());
    check(pieces->body()->isEqual(whole->body().get()));

    if (!whole->isHeadComplete())
        return;
    VSmartPtr<VData> written = whole->serializedData();
    check(written != nullptr);
    VSmartPtr<VHTTPMessage> again
        = response ? VHTTPMessage::messageForParsingResponse() : VHTTPMessage::messageForParsingRequest();
    check(again->parseBytes(written->bytes(), written->length(), nullptr, true) == 0);
    check(again->isHeadComplete());
    check(again->statusCode() == whole->statusCode());
    check(sameText(again->method(), whole->method()) && sameText(again->target(), whole->target()));
    check(sameText(again->version(), whole->version()) && sameText(again->reason(), whole->reason()));
    check(again->header()->fields()->count() == whole->header()->fields()->count());
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t control = data[0];
    ++data;
    --size;
    // The + 1 lets the split fall at the very end, leaving an empty second piece. Control 3 with 9
    // bytes gives 393 % 10 = 3: pieces of 3 and 6, parsed as a response, head only.
    size_t split = size ? (size_t(control) * 131) % (size + 1) : 0;
    parse(data, size, control & 1, split, control & 2);
    return 0;
}
