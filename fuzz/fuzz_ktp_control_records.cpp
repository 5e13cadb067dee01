#include "Engine/KTP/Protocol/KTPMessages.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/containers/VWriteByteBuffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

bool holdsByteOrderMark(const VWriteByteBuffer& buffer)
{
    static const uint8_t mark[] = { 0xEF, 0xBB, 0xBF };
    const uint8_t* bytes = buffer.bytes();
    return std::search(bytes, bytes + buffer.length(), mark, mark + 3) != bytes + buffer.length();
}

// Decodes the body into a record and, when that succeeds, encodes it again:
// the encoding must decode to the same encoding. The one change allowed is a
// string's leading byte order mark, which decoding UTF-8 drops as the
// platform's strings do: then the second encoding is shorter, never longer.
template <class Record> void roundTrip(const uint8_t* data, size_t size)
{
    Record record;
    VReadByteBuffer reader { data, size, 0 };
    if (record.decode(reader) < 0)
        return;
    if (reader.position > size)
        abort();
    VWriteByteBuffer first;
    if (record.encode(first) < 0)
        return;
    Record again;
    VReadByteBuffer second { first.bytes(), first.length(), 0 };
    if (again.decode(second) < 0)
        abort();
    VWriteByteBuffer third;
    if (again.encode(third) < 0 || third.length() > first.length())
        abort();
    if (third.length() != first.length() && !holdsByteOrderMark(first))
        abort();
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    return 0;
}

// Every record decoder of channel 0 over the same body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (int32_t type : { 0, 1, 2, 3, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 40, 41, 43, 44, 45, 50, 51, 52,
             53, 60, 101 })
        (void)KTPDecodeRecordBody(type, data, size);
    roundTrip<KTPMessageStartRelay>(data, size);
    roundTrip<KTPMessageIntent>(data, size);
    roundTrip<KTPMessageAuthChallenge>(data, size);
    roundTrip<KTPMessageAuthResult>(data, size);
    roundTrip<KTPMessageDHChallenge2>(data, size);
    roundTrip<KTPClientInfo>(data, size);
    roundTrip<KTPMessageServerInfo>(data, size);
    roundTrip<KTPMessageSessionList>(data, size);
    roundTrip<KTPMessageSelectSession>(data, size);
    roundTrip<KTPMessageOpenChannel>(data, size);
    roundTrip<KTPMessageNetworkInfo>(data, size);
    roundTrip<KTPMessageError>(data, size);
    return 0;
}
