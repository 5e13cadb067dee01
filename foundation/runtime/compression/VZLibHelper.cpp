/*
 * Runs zlib over the caller's buffers, either step by step through the two streams of a helper or
 * whole in the static calls, which touch no helper state. A step method sets its stream up on the
 * first call, remembers the result, and answers kVResultZlibError from then on if that failed.
 * decompressBufferPart and decompressBuffer share one inflate stream, so whichever runs first
 * decides its format for both. Callers repeat a step with the moved pointers and counts until
 * their data or the stream ends.
 */
#include "foundation/runtime/compression/VZLibHelper.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"

#include <climits>
#include <cstring>
#include <zlib.h>

namespace {

constexpr const char* kModule = "VZLibHelper";
// The version the streams are set up with; zlib checks its major number.
constexpr const char* kZLibVersion = "1.2.11";
// The output of decompressData grows by this many bytes a round, so a small result does not take
// up maxLength bytes.
constexpr uint64_t kInflateStep = 65536;

// zlib counts in 32 bits; larger buffers go in pieces.
uInt clampCount(uint64_t count)
{
    // A count of 5368709120 gives 4294967295 for the first piece and leaves 1073741825 for the
    // next.
    return count > UINT_MAX ? UINT_MAX : uInt(count);
}

// zlib leaves msg null when it has no text for a result, and the log lines print it with %s, so
// null becomes an empty string.
const char* messageOf(const z_stream& stream)
{
    return stream.msg ? stream.msg : "";
}

}

// For each direction the flag tells that set-up was tried and the result whether it worked; there
// is zlib state to free only when both say so. The streams start zeroed because zlib reads the
// allocator fields during set-up, and null there selects its own allocator.
struct VZLibHelper::Streams {
    z_stream inflater {};
    bool inflaterInitialised = false;
    int inflaterInitResult = Z_OK;
    z_stream deflater {};
    bool deflaterInitialised = false;
    int deflaterInitResult = Z_OK;
};

VZLibHelper::VZLibHelper()
    : m_streams(new Streams)
{
}

VZLibHelper::~VZLibHelper()
{
    // A stream whose set-up failed or was never tried holds nothing to end.
    if (m_streams->inflaterInitialised && m_streams->inflaterInitResult == Z_OK)
        inflateEnd(&m_streams->inflater);
    if (m_streams->deflaterInitialised && m_streams->deflaterInitResult == Z_OK)
        deflateEnd(&m_streams->deflater);
    // This has to come last, since the two end calls work on streams inside this object.
    delete m_streams;
}

VSmartPtr<VZLibHelper> VZLibHelper::helper()
{
    return newObject<VZLibHelper>();
}

int32_t VZLibHelper::windowBitsForFormat(int32_t format)
{
    // 15 stands for a 32 KiB window. The negative value tells zlib to leave out header and
    // trailer, and adding 16 (15 + 16 = 31) selects the gzip wrapper. The same numbers serve
    // inflate and deflate.
    switch (format) {
    case kVZLibFormatRaw:
        return -15;
    case kVZLibFormatGZip:
        return 31;
    default:
        return 15;
    }
}

// Each round lengthens the result, inflates into the new tail and cuts the result back to what was
// really produced, so its length is right wherever the loop stops.
VSmartPtr<VMutableData> VZLibHelper::decompressData(const VData* data, int32_t format, uint64_t maxLength)
{
    VSmartPtr<VMutableData> result = VMutableData::data();
    if (!data || !data->length())
        return result;
    z_stream stream {};
    // This is the function behind zlib's inflateInit2 macro; called directly, it needs the version
    // and the structure size passed in.
    if (inflateInit2_(&stream, windowBitsForFormat(format), kZLibVersion, int(sizeof(z_stream))) != Z_OK)
        return result;
    // zlib declares the input pointer without const, but inflate only reads through it.
    stream.next_in = const_cast<Bytef*>(data->bytes());
    stream.avail_in = clampCount(data->length());
    uint64_t inputLeft = data->length() - stream.avail_in;
    while (result->length() < maxLength) {
        uint64_t before = result->length();
        // With maxLength 100000 the first round asks for 65536 bytes and the second for 34464, so
        // the result cannot pass the bound.
        uint64_t step = maxLength - before < kInflateStep ? maxLength - before : kInflateStep;
        result->setLength(before + step);
        // The pointer is fetched again after the length change, so nothing relies on the bytes
        // staying where they were.
        stream.next_out = result->mutableBytes() + before;
        stream.avail_out = uInt(step);
        // The next piece is handed over once the last one is used up. next_in needs no change,
        // because zlib has already moved it to the first byte of that piece.
        if (!stream.avail_in && inputLeft) {
            stream.avail_in = clampCount(inputLeft);
            inputLeft -= stream.avail_in;
        }
        int code = inflate(&stream, Z_FINISH);
        uint64_t produced = step - stream.avail_out;
        result->setLength(before + produced);
        // A full output buffer answers "no progress possible" under the
        // finish mode; that, with input left, means go on.
        if (code == Z_BUF_ERROR && !stream.avail_out && (stream.avail_in || inputLeft))
            continue;
        // The end of the stream and damaged data both leave the loop here, and the bytes inflated
        // up to then are kept.
        if (code != Z_OK || !produced)
            break;
    }
    inflateEnd(&stream);
    return result;
}

// The format counts on the call that sets the stream up and is ignored later. All four pointers
// are read without a check, so none may be null.
VResult VZLibHelper::decompressBufferPart(const uint8_t** in, uint64_t* inCount, uint8_t** out, uint64_t* outCount,
    bool finishing, int32_t format)
{
    z_stream& stream = m_streams->inflater;
    if (!m_streams->inflaterInitialised) {
        // The flag is set before the attempt, so a failed set-up is logged once and not tried
        // again; later calls return without moving the caller's pointers.
        m_streams->inflaterInitialised = true;
        m_streams->inflaterInitResult
            = inflateInit2_(&stream, windowBitsForFormat(format), kZLibVersion, int(sizeof(z_stream)));
        if (m_streams->inflaterInitResult != Z_OK)
            logMessage(kModule, this, 2, "decompressBufferPart(): init error %d %s", m_streams->inflaterInitResult,
                messageOf(stream));
    }
    if (m_streams->inflaterInitResult != Z_OK)
        return kVResultZlibError;
    // What does not fit in 32 bits stays in the caller's counts for the next step.
    uInt inAvailable = clampCount(*inCount);
    uInt outAvailable = clampCount(*outCount);
    stream.next_in = const_cast<Bytef*>(*in);
    stream.avail_in = inAvailable;
    stream.next_out = *out;
    stream.avail_out = outAvailable;
    int code = inflate(&stream, finishing ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    // With 1000 bytes offered and 200 left over, 800 were consumed. The caller's values move
    // whatever code inflate gave, so output made before an error is still counted.
    uint64_t consumed = inAvailable - stream.avail_in;
    uint64_t produced = outAvailable - stream.avail_out;
    *in += consumed;
    *inCount -= consumed;
    *out += produced;
    *outCount -= produced;
    switch (code) {
    case Z_OK:
        return kVResultOK;
    case Z_STREAM_END:
        return kVResultEOF;
    // This does not spoil the stream: the caller can go on with more input or more room.
    case Z_BUF_ERROR:
        return kVResultZlibBufError;
    default:
        logMessage(kModule, this, 2, "decompressBufferPart(): inflate error %d %s", code, messageOf(stream));
        return kVResultZlibError;
    }
}

VResult VZLibHelper::compressBufferPart(const uint8_t** in, uint64_t* inCount, uint8_t** out, uint64_t* outCount,
    int32_t flush, int32_t format, int32_t level)
{
    z_stream& stream = m_streams->deflater;
    if (!m_streams->deflaterInitialised) {
        // A failed set-up still counts as done: every later step fails.
        m_streams->deflaterInitialised = true;
        // The 8 is zlib's usual memory level. Format and level take effect here and are ignored in
        // later calls.
        m_streams->deflaterInitResult = deflateInit2_(&stream, level, Z_DEFLATED, windowBitsForFormat(format), 8,
            Z_DEFAULT_STRATEGY, kZLibVersion, int(sizeof(z_stream)));
        if (m_streams->deflaterInitResult != Z_OK)
            logMessage(kModule, this, 2, "compressBufferPart(): init error %d %s", m_streams->deflaterInitResult,
                messageOf(stream));
    }
    if (m_streams->deflaterInitResult != Z_OK)
        return kVResultZlibError;
    // Either pointer being null means no new input, which is how a caller drains the stream while
    // finishing.
    uInt inAvailable = in && inCount ? clampCount(*inCount) : 0;
    uInt outAvailable = clampCount(*outCount);
    stream.next_in = inAvailable ? const_cast<Bytef*>(*in) : nullptr;
    stream.avail_in = inAvailable;
    stream.next_out = *out;
    stream.avail_out = outAvailable;
    // The flush value goes to zlib unchanged. With kFlushFinish, Z_OK means the output room ran
    // out, so the caller repeats the call with fresh room until it gets kVResultEOF.
    int code = deflate(&stream, flush);
    uint64_t consumed = inAvailable - stream.avail_in;
    uint64_t produced = outAvailable - stream.avail_out;
    if (in && inCount) {
        *in += consumed;
        *inCount -= consumed;
    }
    *out += produced;
    *outCount -= produced;
    switch (code) {
    case Z_OK:
        return kVResultOK;
    case Z_STREAM_END:
        logMessage(kModule, this, 3, "compressBufferPart(): deflate stream finish");
        return kVResultEOF;
    case Z_BUF_ERROR:
        return kVResultZlibBufError;
    default:
        logMessage(kModule, this, 3, "compressBufferPart(): deflate error %d %s", code, messageOf(stream));
        return kVResultZlibError;
    }
}

// Takes the inflate stream as it stands: if decompressBufferPart set it up first, the format given
// there applies here too.
VResult VZLibHelper::decompressBuffer(const uint8_t** in, uint64_t* inCount, uint8_t** out, uint64_t* outCount)
{
    z_stream& stream = m_streams->inflater;
    if (!m_streams->inflaterInitialised) {
        m_streams->inflaterInitialised = true;
        m_streams->inflaterInitResult
            = inflateInit2_(&stream, windowBitsForFormat(kVZLibFormatZLib), kZLibVersion, int(sizeof(z_stream)));
        if (m_streams->inflaterInitResult != Z_OK) {
            logMessage(kModule, this, 2, "decompressBuffer(): init error %d %s", m_streams->inflaterInitResult,
                messageOf(stream));
            return kVResultZlibError;
        }
    }
    if (m_streams->inflaterInitResult != Z_OK)
        return kVResultZlibError;
    // Kept for the error log, since the caller's pointers and counts have moved by the time it is
    // written.
    const uint8_t* initialIn = *in;
    uint8_t* initialOut = *out;
    uint64_t initialInCount = *inCount;
    uint64_t initialOutCount = *outCount;
    uInt inAvailable = clampCount(*inCount);
    uInt outAvailable = clampCount(*outCount);
    stream.next_in = const_cast<Bytef*>(*in);
    stream.avail_in = inAvailable;
    stream.next_out = *out;
    stream.avail_out = outAvailable;
    int code = inflate(&stream, Z_SYNC_FLUSH);
    uint64_t consumed = inAvailable - stream.avail_in;
    uint64_t produced = outAvailable - stream.avail_out;
    *in += consumed;
    *inCount -= consumed;
    *out += produced;
    *outCount -= produced;
    // Z_STREAM_END goes on to the error return as well, but by then the counts show the bytes that
    // were delivered.
    if (code == Z_OK)
        return kVResultOK;
    logMessage(kModule, this, 2, "decompressBuffer(): inflate error %d %s.", code, messageOf(stream));
    logMessage(kModule, this, 2, "decompressBuffer(): initial src: %p %d dst: %p %d.", initialIn,
        int32_t(initialInCount), initialOut, int32_t(initialOutCount));
    logMessage(kModule, this, 2, "decompressBuffer(): now in: %p %d, out: %p %d.", *in, int32_t(*inCount), *out,
        int32_t(*outCount));
    return kVResultZlibError;
}

VResult VZLibHelper::uncompressBuffer(uint8_t* out, uint64_t* outCount, const uint8_t* in, uint64_t inCount)
{
    // zlib reads the room from this variable and overwrites it with the length, so the caller's
    // count stays as it was unless the call succeeds.
    uLongf length = uLongf(*outCount);
    int code = uncompress(out, &length, in, uLong(inCount));
    if (code == Z_OK) {
        *outCount = length;
        return kVResultOK;
    }
    return code == Z_BUF_ERROR ? VResult(kVResultZlibBufError) : VResult(kVResultFail);
}

V_REGISTER_CLASS(VZLibHelper)
