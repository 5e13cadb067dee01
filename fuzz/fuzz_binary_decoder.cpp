/*
 * Indexes the input as a binary message, then reads each listed field through the whole set of
 * typed readers and follows nested messages down to a fixed depth. The only oracle is the result
 * code and the size of returned data: a code outside the permitted set aborts the run. Values
 * themselves are not compared.
 */
#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Reads every indexed field with every reader, then its nested messages.
// Readers of the field's own kind succeed or answer -10 (a payload past the
// data); readers of another kind answer -9; nothing reads outside the bytes.
void readAll(MDataDecoder* decoder, int depth)
{
    int64_t count = decoder->fieldCount();
    for (int64_t i = 0; i < count; ++i) {
        int64_t number = decoder->fieldNumberAt(i);
        // The index reports 64-bit numbers while the readers take 32 bits; a cast would wrap,
        // turning 4294967297 into field 1, so such numbers are passed over.
        if (number < INT32_MIN || number > INT32_MAX)
            continue;
        int32_t field = int32_t(number);
        int32_t occurrences = decoder->occurrenceCount(field);
        // A number taken from the index must occur at least once.
        if (occurrences <= 0)
            abort();
        // Occurrences count from zero, so a field present 3 times is read at 2, its last one.
        int32_t occurrence = occurrences - 1;
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        long l;
        float f;
        double d;
        uint8_t buffer[16];
        VSmartPtr<VData> data;
        VSmartPtr<VString> string;
        VSmartPtr<VObject> object;
        VSmartPtr<MDataDecoder> nested;
        VResult results[] = { decoder->readUInt8(&u8, field, occurrence), decoder->readUInt16(&u16, field, occurrence),
            decoder->readUInt32(&u32, field, occurrence), decoder->readUInt64(&u64, field, occurrence),
            decoder->readInt8(&i8, field, occurrence), decoder->readInt16(&i16, field, occurrence),
            decoder->readInt32(&i32, field, occurrence), decoder->readInt64(&i64, field, occurrence),
            decoder->readLong(&l, field, occurrence), decoder->readFloat(&f, field, occurrence),
            decoder->readDouble(&d, field, occurrence), decoder->readBytes(buffer, sizeof buffer, field, occurrence),
            decoder->readData(data, field, occurrence), decoder->readString(string, field, occurrence),
            decoder->readObject(object, field, occurrence) };
        for (VResult result : results) {
            if (result != 0 && result != kVResultNotFound && result != kVResultInsufficientData
                && result != kVResultFail)
                abort();
        }
        if (data && data->length() > 1 << 20)
            abort();
        // The top message has depth 0, so nesting is opened from depths 0 to 5; a message at depth
        // 6 has its fields read but is not descended into, which bounds the recursion.
        if (depth < 6 && decoder->readDecoder(nested, field, occurrence) == 0)
            readAll(nested.get(), depth + 1);
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    // A copy of exactly the input, so that any read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    VResult indexed = decoder->setData(bytes.data(), bytes.size());
    if (indexed != 0 && indexed != kVResultFail)
        abort();
    // Runs after a failed setData as well, so whatever the decoder holds then must still be
    // readable.
    readAll(decoder.get(), 0);
    return 0;
}
