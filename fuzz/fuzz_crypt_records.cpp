#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/runtime/crypto/VAESCryptorCBC.h"
#include "foundation/runtime/crypto/VCryptInputStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The record reader over input that a peer controls. The first byte picks
// the size of the reads and whether the rest is taken as ciphertext as it
// stands, or as the plaintext of the blocks, enciphered here with the
// stream's key so that the fuzzer steers the record lengths the reader sees.
// Whatever the input, the reader must end with the end of the stream or a
// failure, never deliver more bytes than the blocks can carry, and stay
// failed once it has failed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t control = data[0];
    std::vector<uint8_t> wire(data + 1, data + size);
    const uint8_t key[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    if (control & 0x80) {
        wire.resize(wire.size() & ~size_t(15));
        const uint8_t iv[16] = {};
        VSmartPtr<VAESCryptorCBC> cipher = VAESCryptorCBC::create(key, 128, iv);
        if (!wire.empty() && cipher->encrypt(wire.data(), wire.size(), nullptr) < 0)
            abort();
    }

    VSmartPtr<VData> keyData = VData::dataWithBytes(key, sizeof(key));
    VSmartPtr<VCryptInputStream> stream
        = VCryptInputStream::initWithStream(VDataInputStream::inputStreamWithBytes(wire.data(), wire.size()));
    if (stream->setKey(keyData.get()) < 0)
        abort();

    size_t readSize = 1 + (control & 0x7F) * 37;
    std::vector<uint8_t> buffer(readSize);
    uint64_t total = 0;
    for (;;) {
        uint64_t count = 0;
        VResult result = stream->read(buffer.data(), buffer.size(), &count);
        if (count > buffer.size())
            abort();
        total += count;
        if (result >= 0)
            continue;
        // Memory never makes the reader wait.
        if (result == kVResultSocketEmpty)
            abort();
        if (result != kVResultEOF && result != kVResultFail)
            abort();
        if (result == kVResultFail) {
            if (stream->read(buffer.data(), buffer.size(), &count) != kVResultFail || count)
                abort();
        }
        break;
    }
    // Every data byte travels in a block after block R.
    if (total && total + 16 > wire.size())
        abort();
    return 0;
}
