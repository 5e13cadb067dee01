#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/runtime/compression/VGUnZipStream.h"
#include "foundation/runtime/compression/VZLibHelper.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

constexpr uint64_t kMaxOutput = 1 << 20;

}

// Arbitrary bytes through the inflating stream in any of the three formats,
// with or without the expected length: the stream ends, fails or runs into
// the output bound, never waits for input that cannot come, and what it
// delivers is what zlib's whole-buffer inflate makes of the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    int32_t format = data[0] % 3;
    bool withLength = data[0] & 4;
    size_t readSize = size_t(data[1]) * 16 + 1;
    data += 2;
    size -= 2;
    VSmartPtr<VData> input = VData::dataWithBytes(data, size);
    VSmartPtr<VGUnZipStream> stream = VGUnZipStream::initWithFormat(format);
    check(stream->setInputStream(VDataInputStream::inputStreamWithData(input)) == 0);
    stream->setInputLength(withLength ? int64_t(size) : -1);
    std::string out;
    std::string buffer(readSize, '\0');
    VResult result = 0;
    while (out.size() < kMaxOutput) {
        uint64_t count = 0;
        result = stream->read(buffer.data(), readSize, &count);
        check(count <= readSize);
        out.append(buffer.data(), size_t(count));
        if (result < 0)
            break;
    }
    if (out.size() >= kMaxOutput)
        return 0;
    check(result != kVResultSocketEmpty);
    check(result == kVResultEOF || result == kVResultFail || result == kVResultZlibError);
    VSmartPtr<VMutableData> whole = VZLibHelper::decompressData(input.get(), format, kMaxOutput);
    size_t common = out.size() < whole->length() ? out.size() : size_t(whole->length());
    check(common == 0 || memcmp(out.data(), whole->bytes(), common) == 0);
    if (stream->hasEnded()) {
        check(out.size() == whole->length());
        check(stream->waitReadable(0.0) == 0);
    }
    return 0;
}
