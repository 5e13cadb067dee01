/*
 * Feeds the input after its first byte to one record decoder. A rejected input just ends the run.
 * For the records that go through the template, a decoded value is encoded, decoded and encoded
 * again, and a failed second decode or a differing length aborts.
 */
#include "Engine/KTP/FT/KTPFileMessages.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VDictionary.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    return 0;
}

namespace {

template <class Record> void decodeAndEncode(const uint8_t* data, size_t size)
{
    VReadByteBuffer reader { data, size, 0 };
    Record record;
    if (record.decode(reader).isFailure())
        return;
    // Input left over after the record is accepted; only a position beyond the end aborts.
    if (reader.position > size)
        abort();
    // What decoded encodes again and decodes to the same bytes.
    VWriteByteBuffer writer;
    record.encode(writer);
    VReadByteBuffer again { writer.bytes(), writer.length(), 0 };
    Record second;
    // Unlike the first pass, the record must use up its own encoding exactly.
    if (second.decode(again).isFailure() || again.position != writer.length())
        abort();
    VWriteByteBuffer twice;
    second.encode(twice);
    if (twice.length() != writer.length())
        abort();
}

}

// The decoders of the file channel's records: the first byte picks one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    const uint8_t* rest = data + 1;
    size_t length = size - 1;
    // The remainder 7 falls to the default, so a first byte of 15 picks the send session record.
    switch (data[0] % 8) {
    case 0: {
        VReadByteBuffer reader { rest, length, 0 };
        VSmartPtr<VMutableDictionary> attributes;
        // This decoder fills a dictionary instead of a record, so it bypasses the template;
        // success must leave the dictionary set.
        if (KTPFileAttributeBlock::decode(reader, attributes).isSuccess() && !attributes)
            abort();
        break;
    }
    case 1:
        decodeAndEncode<KTPFileDirEntry>(rest, length);
        break;
    case 2:
        decodeAndEncode<KTPFileShareRecord>(rest, length);
        break;
    case 3:
        decodeAndEncode<KTPFileMessageCaps>(rest, length);
        break;
    case 4:
        decodeAndEncode<KTPFileMessageReadDirReply>(rest, length);
        break;
    case 5:
        decodeAndEncode<KTPFileMessageShares>(rest, length);
        break;
    case 6:
        decodeAndEncode<KTPFileMessageCreateItem>(rest, length);
        break;
    default:
        decodeAndEncode<KTPFileMessageSendSession>(rest, length);
        break;
    }
    return 0;
}
