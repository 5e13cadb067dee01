#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VMutableData;

// The format numbers of compressed data: raw deflate without a header, gzip,
// and (any other number) zlib.
inline constexpr int32_t kVZLibFormatRaw = 0;
inline constexpr int32_t kVZLibFormatZLib = 1;
inline constexpr int32_t kVZLibFormatGZip = 2;

// One inflate and one deflate stream of zlib, each set up on its first use
// with the format (and level) of that first call and ended with the helper.
// The steps move the caller's pointers and counts past what they consumed and
// produced. A helper takes no lock: it belongs to one stream or one caller.
// Log lines go to the module "VZLibHelper".
class VZLibHelper : public VObject {
    V_OBJECT(VZLibHelper, VObject)
public:
    // What the flush modes of compressBufferPart mean to zlib.
    enum : int32_t { kFlushNone = 0, kFlushSync = 2, kFlushFinish = 4 };

    // The whole-buffer inflate stops once its output would pass this.
    static constexpr uint64_t kDefaultMaxInflatedLength = 256ull << 20;

    VZLibHelper();
    ~VZLibHelper() override;

    static VSmartPtr<VZLibHelper> helper();

    // The window-bits value of a format number.
    static int32_t windowBitsForFormat(int32_t format);

    // The inflated bytes of a whole buffer, as far as they could be inflated
    // (empty when inflate cannot start, never null), at most maxLength.
    static VSmartPtr<VMutableData> decompressData(const VData* data, int32_t format,
        uint64_t maxLength = kDefaultMaxInflatedLength);

    // One inflate step with a sync flush when finishing: 0, -103 at the end
    // of the compressed stream, -131 when no progress was possible, -130 for
    // any other error.
    VResult decompressBufferPart(const uint8_t** in, uint64_t* inCount, uint8_t** out, uint64_t* outCount,
        bool finishing, int32_t format);
    // One deflate step (in may be null for none): 0, -103 once the stream is
    // finished, -131 when no progress was possible, -130 for other errors.
    VResult compressBufferPart(const uint8_t** in, uint64_t* inCount, uint8_t** out, uint64_t* outCount,
        int32_t flush, int32_t format, int32_t level);
    // One inflate step of zlib data with a sync flush: 0 only for a plain
    // success, -130 for anything else (the end of the stream included).
    VResult decompressBuffer(const uint8_t** in, uint64_t* inCount, uint8_t** out, uint64_t* outCount);
    // zlib's one-shot uncompress; outCount holds the room and receives the
    // length: 0, -131 when the room is too small, -1 for other failures.
    static VResult uncompressBuffer(uint8_t* out, uint64_t* outCount, const uint8_t* in, uint64_t inCount);

private:
    struct Streams;
    Streams* m_streams;
};
