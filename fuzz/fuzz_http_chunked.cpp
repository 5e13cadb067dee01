#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/modules/HTTPProto/VHTTPChunkedInputStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// Decodes the body with reads of the given size; answers the last code and
// the bytes delivered.
int32_t decode(const uint8_t* data, size_t size, size_t readSize, std::string* out)
{
    VSmartPtr<VHTTPChunkedInputStream> stream = VHTTPChunkedInputStream::create();
    check(stream->setSourceStream(VDataInputStream::inputStreamWithData(VData::dataWithBytes(data, size))) == 0);
    std::string buffer(readSize, '\0');
    for (size_t guard = 0; guard <= size + 2; ++guard) {
        uint64_t count = 0;
        VResult result = stream->read(buffer.data(), readSize, &count);
        check(count <= readSize);
        out->append(buffer.data(), size_t(count));
        if (result < 0)
            return result;
    }
    // Every read that answers success consumes input, so the input runs out.
    check(false);
    return 0;
}

}

// Whatever the bytes, the decoder never delivers more than it was given,
// ends, answers one of its codes, and decodes a complete body the same way
// whatever the read size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t readSize = size_t(data[0] % 64) + 1;
    ++data;
    --size;
    std::string small;
    int32_t smallResult = decode(data, size, readSize, &small);
    std::string large;
    int32_t largeResult = decode(data, size, 65536, &large);
    check(small.size() <= size && large.size() <= size);
    check(smallResult == kVResultEOF || smallResult == kVResultFail || smallResult == kVResultOverflow);
    check(largeResult == kVResultEOF || largeResult == kVResultFail || largeResult == kVResultOverflow);
    if (smallResult == kVResultEOF && largeResult == kVResultEOF)
        check(small == large);
    return 0;
}
