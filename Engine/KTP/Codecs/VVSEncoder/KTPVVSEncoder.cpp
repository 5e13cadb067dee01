/*
 * Encodes screen frames as 8 x 8 tiles: flat and two-colour tiles are sent at once, the others as
 * JPEG-style coefficients refined over several frames. pushSample initialises on the first frame
 * with a rectangle list; encodeFrame then writes the header, marks the touched tiles, has them
 * classified on the CPU or through OpenCL, and lets writeFrame send what is pending. These steps
 * share m_tiles, its row summary m_rowPending and a cache ring that must advance in step with the
 * viewer's. A lower quantiser factor makes the next frame empty the cache and redo all tiles.
 */
#include "Engine/KTP/Codecs/VVSEncoder/KTPVVSEncoder.h"

#include "Engine/KTP/Codecs/VVSEncoder/KTPVVSEncoderPrivate.h"
#include "Engine/KTP/Codecs/VVSEncoder/OpenCL/KTPVVSEncoder_OpenCLPrivate.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/runtime/bitstream/VBitStreamWriter.h"
#include "foundation/system/VCPUInfo.h"
#include "foundation/text/VString.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleInfoRects.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr const char* kModule = "VVSEncoder";
constexpr int32_t kResultOpenCLFailed = -10115;
// The largest frame side the encoder takes; the bitstream has 16 bits for it.
constexpr int64_t kMaxFrameSide = 16384;

// Indexed by quality level: the coefficients a tile gets per frame when the whole frame is
// pending. writeFrame raises the number when less is pending; at level 9 a tile is complete in one
// frame.
constexpr int32_t kChunkBase[10] = { 2, 3, 4, 6, 8, 10, 13, 15, 32, 64 };
// With ones throughout, the quantiser factor is 1 in mode 1 and 8 in the other modes, whatever the
// level.
constexpr int32_t kLevelFactor[10] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };

// The luminance and chrominance quantisation tables of baseline JPEG, row-major.
constexpr uint8_t kLuminanceQuant[64] = { 16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16,
    24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113,
    92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99 };
constexpr uint8_t kChrominanceQuant[64] = { 17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56,
    99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99 };

// Copying the bytes allows any alignment. On a little-endian machine the mask removes the fourth
// byte, so alpha never counts as a difference.
inline uint32_t pixelAt(const uint8_t* p)
{
    uint32_t value;
    memcpy(&value, p, 4);
    return value & 0x00FFFFFF;
}

// Bytes 0, 1, 2 of a pixel are blue, green, red.
inline uint8_t blueOf(uint32_t pixel) { return uint8_t(pixel); }
inline uint8_t greenOf(uint32_t pixel) { return uint8_t(pixel >> 8); }
inline uint8_t redOf(uint32_t pixel) { return uint8_t(pixel >> 16); }

inline void putRGB(uint8_t* out, uint32_t pixel)
{
    out[0] = redOf(pixel);
    out[1] = greenOf(pixel);
    out[2] = blueOf(pixel);
}

// The rectangle clipped to the frame, as pixel bounds; false when nothing is left.
bool clipRect(const VIntRect& rect, int32_t width, int32_t height, int64_t* left, int64_t* top, int64_t* right,
    int64_t* bottom)
{
    if (rect.width <= 0 || rect.height <= 0)
        return false;
    // The sums go through 128 bits so that coordinates near the int64 limits cannot overflow. An x
    // of -4 with width 10 gives left 0 and right 6, the right edge being exclusive.
    __int128 x0 = std::max<__int128>(rect.x, 0);
    __int128 y0 = std::max<__int128>(rect.y, 0);
    __int128 x1 = std::min<__int128>(__int128(rect.x) + rect.width, width);
    __int128 y1 = std::min<__int128>(__int128(rect.y) + rect.height, height);
    // The four outputs are written only on success, so callers must test the result before using
    // them.
    if (x1 <= x0 || y1 <= y0)
        return false;
    *left = int64_t(x0);
    *top = int64_t(y0);
    *right = int64_t(x1);
    *bottom = int64_t(y1);
    return true;
}

// libjpeg-turbo's quantiser values of a divisor: reciprocal, correction,
// scale and shift, stored 64 entries apart.
void computeReciprocal(uint16_t divisor, uint16_t* table)
{
    // The bit length of the divisor, 5 for 16. The count of leading zeros is undefined for 0;
    // setQuantFactor keeps divisors at 16 or above.
    int32_t n = 32 - __builtin_clz(uint32_t(divisor));
    int32_t r = 15 + n;
    uint64_t q = (uint64_t(1) << r) / divisor;
    uint64_t f = (uint64_t(1) << r) % divisor;
    uint64_t c = divisor / 2;
    // A power of two would need one bit more than the table has. For 16, q is 65536 with r 20;
    // halving q and lowering r gives 32768, a scale of 8192 and a shift of 3.
    if (f == 0) {
        q >>= 1;
        --r;
    } else if (f <= uint64_t(divisor / 2)) {
        // The rounding error of the reciprocal goes into the correction or into q. For 56 the
        // remainder is 8, so q stays 37449 and the correction grows from 28 to 29. For 24 the
        // remainder 16 is above 12, so q goes up to 43691.
        ++c;
    } else {
        ++q;
    }
    table[0] = uint16_t(q);
    table[64] = uint16_t(c);
    table[128] = uint16_t(uint32_t(1) << (32 - r));
    table[192] = uint16_t(r - 16);
}

// Null means that the frame carries no rectangle list. The raw pointer is not owning: it relies on
// the sample's attachments to keep the object alive.
VSampleInfoRects* rectsOf(VMediaSample* sample)
{
    const VSmartPtr<VMutableDictionary>& attachments = sample->attachments();
    if (!attachments)
        return nullptr;
    VSmartPtr<VObject> object = attachments->objectForKey(VSTR("rects"));
    return vCast<VSampleInfoRects>(object.get());
}

} // namespace

KTPVVSEncoder::KTPVVSEncoder()
{
    logMessage(kModule, this, 3, "init.");
}

// The buffer of the last frame may still be locked between pushes, so its lock is given back here.
KTPVVSEncoder::~KTPVVSEncoder()
{
    unlockPrevious();
    logMessage(kModule, this, 3, "fini.");
}

VSmartPtr<VString> KTPVVSEncoder::name()
{
    return VSTR("VVS");
}

VResult KTPVVSEncoder::setInputType(VMediaType* type)
{
    if (type && (type->subtype() == kVMediaTypeRGBA || type->subtype() == kVMediaTypeScreenCodecInput))
        return kVResultOK;
    return kVResultFail;
}

// Gives each encoded frame out once; until the next push produces one, further calls return null.
VSmartPtr<VMediaSample> KTPVVSEncoder::pullSample()
{
    VSmartPtr<VMediaSample> sample = m_pendingOutput;
    m_pendingOutput = nullptr;
    return sample;
}

VSmartPtr<VArray> KTPVVSEncoder::outputTypes()
{
    VSmartPtr<VMutableArray> types = newObject<VMutableArray>();
    types->addObject(VMediaType::videoType(kVMediaTypeVVS));
    return types;
}

VSmartPtr<VMediaType> KTPVVSEncoder::outputType()
{
    return nullptr;
}

VResult KTPVVSEncoder::setOutputType(VMediaType* type)
{
    return type && type->subtype() == kVMediaTypeVVS ? kVResultOK : kVResultFail;
}

// Reports the level in force, not the value passed to setQuality: level 9 reads as 0.9. After a
// reset it is -0.1 until a level takes effect.
double KTPVVSEncoder::quality()
{
    return m_levelInForce / 10.0;
}

VResult KTPVVSEncoder::setQuality(double quality)
{
    int32_t level = 9;
    // Mode 1 ignores the argument and stays at level 9.
    if (m_qualityMode != 1) {
        // Spreads 0.5 to 1 over the levels: 0.75 gives 5, 0.5 or less gives 0, and 1.0 is capped
        // from 10 to 9.
        double scaled = std::trunc((quality - 0.5) * 2 * 10);
        level = scaled < 0 ? 0 : scaled > 9 ? 9 : int32_t(scaled);
    }
    setQualityLevel(level);
    return kVResultOK;
}

// True while some tile still has data to send. The caller can then go on pushing frames, even
// without rectangles, to have those tiles refined. The row summary is the one left by the last
// encodeFrame.
bool KTPVVSEncoder::hasPendingUpdates()
{
    if (!m_initialized)
        return false;
    for (uint8_t pending : m_rowPending) {
        if (pending)
            return true;
    }
    return false;
}

// Mode 1 goes straight to level 9. Leaving it does not restore the earlier level; that takes a
// call of setQuality.
void KTPVVSEncoder::setQualityMode(int32_t mode)
{
    logMessage(kModule, this, 3, "setting quality mode to: %d.", mode);
    m_qualityMode = mode;
    if (mode == 1)
        setQualityLevel(9);
}

int32_t KTPVVSEncoder::preferredInputType()
{
    return kVMediaTypeRGBA;
}

bool KTPVVSEncoder::supportsOpenCL()
{
    return true;
}

bool KTPVVSEncoder::needsStagingDisabled()
{
    return false;
}

// initialize reads this flag, so it has to be set before the first frame with rectangles. reset
// turns it back to true.
void KTPVVSEncoder::setShouldUseOpenCL(bool shouldUse)
{
    logMessage(kModule, this, 3, "setting shouldUseOpenCL to %d.", int32_t(shouldUse));
    m_shouldUseOpenCL = shouldUse;
}

void KTPVVSEncoder::setVideoAdapterInfo(VObject* info)
{
    m_videoAdapterInfo = info;
}

// Used by initialize in place of the shared CPU information; reset drops it again.
void KTPVVSEncoder::setCPUInfo(VCPUInfo* info)
{
    m_cpuInfo = info;
}

// Goes back to the state before the first frame, settings included: level 5, mode 0, OpenCL
// allowed, no adapter or CPU information. A caller that wants other values must set them again.
// The cache memory is kept for the next initialize.
void KTPVVSEncoder::reset()
{
    logMessage(kModule, this, 3, "reset.");
    // Has to come before m_previousSample is cleared, because the lock is released through that
    // sample's buffer.
    unlockPrevious();
    m_previousSample = nullptr;
    m_pendingOutput = nullptr;

    m_initialized = false;
    m_width = m_height = m_columns = m_rows = 0;
    m_outputType = nullptr;
    m_tiles.clear();
    m_rowPending.clear();
    m_inPreviousTiles.clear();
    m_boxLeft = m_boxTop = m_boxRight = m_boxBottom = -1;
    m_skipRun = 0;
    m_frameCounter = 0;

    m_level = 5;
    m_qualityMode = 0;
    m_levelInForce = -1;
    m_quantFactor = 0;
    m_chunkBase = 2;
    m_factorChanged = false;
    m_invalidate = false;
    memset(m_plainY, 0, sizeof(m_plainY));
    memset(m_plainC, 0, sizeof(m_plainC));
    memset(m_divisorsY, 0, sizeof(m_divisorsY));
    memset(m_divisorsC, 0, sizeof(m_divisorsC));

    // cacheReset raises the generation and asks for a reset bit; the lines below put both back, so
    // the order matters.
    if (m_cache)
        cacheReset();
    m_cacheResetPending = false;
    m_generation = 0;
    m_cacheEnabled = true;
    m_cacheTimer = 0;
    m_cacheHits = 0;
    m_cacheMisses = 0;

    m_openCLActive = false;
    m_openCL.reset();
    m_shouldUseOpenCL = true;
    m_videoAdapterInfo = nullptr;
    m_cpuInfo = nullptr;
    m_useSSE2 = false;
}

VResult KTPVVSEncoder::initialize(VMediaSample* sample)
{
    VMediaType* type = sample->type().get();
    int64_t width = type ? type->int64ForProperty(kVMediaTypeWidth) : 0;
    int64_t height = type ? type->int64ForProperty(kVMediaTypeHeight) : 0;
    if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) {
        logMessage(kModule, this, 1, "bad frame size %lld x %lld.", (long long)width, (long long)height);
        V_FAILED(kVResultFail);
        return kVResultFail;
    }
    logMessage(kModule, this, 2, "initializing (%d x %d).", int32_t(width), int32_t(height));
    m_width = int32_t(width);
    m_height = int32_t(height);
    VSmartPtr<VMutableMediaType> outputType = VMutableMediaType::videoType(kVMediaTypeVVS);
    outputType->setIntForProperty(kVMediaTypeWidth, m_width);
    outputType->setIntForProperty(kVMediaTypeHeight, m_height);
    m_outputType = outputType;

    // A reset encoder keeps the ring and its emptied buckets.
    if (!m_cache) {
        m_cache.reset(new CacheEntry[kCacheEntries]);
        m_bucketFirst.assign(kCacheBuckets, -1);
        m_bucketLast.assign(kCacheBuckets, -1);
    }
    m_ringPosition = 0;
    m_entriesInUse = 0;
    V_RETURN_IF_FAILED(ktpVVSBuildStandardHuffTables(&m_huffTables));

    // Rounded up so that a partial tile covers the rest of the frame: a width of 1366 gives 171
    // columns.
    m_columns = (m_width + 7) / 8;
    m_rows = (m_height + 7) / 8;
    m_tiles.resize(size_t(m_columns) * m_rows);
    // The 0xFF fill leaves upToDate and dirty non-zero. A tile never classified is therefore not
    // pending, but it is classified the first time the dirty box covers it, even if no rectangle
    // touched it. inPreviousRects is cleared because there is no earlier frame to compare with.
    for (Tile& tile : m_tiles) {
        memset(&tile, 0xFF, sizeof(tile));
        tile.inPreviousRects = 0;
    }
    m_rowPending.assign(size_t(m_rows), 0);
    logMessage(kModule, this, 3, "tiles size %d x %d.", m_columns, m_rows);
    // Must be true before setQualityLevel runs below, which otherwise only notes the level. If a
    // later step of this method fails, the next push does not come here again; pushSample refuses
    // frames as long as m_useSSE2 is false.
    m_initialized = true;
    logMessage(kModule, this, 3, "initialization done.");

    VSmartPtr<VCPUInfo> cpu = m_cpuInfo ? m_cpuInfo : VCPUInfo::sharedInfo();
    if (!cpu || !cpu->hasSSE2()) {
        logMessage(kModule, this, 1, "no available optimizations.");
        V_FAILED(kVResultFail);
        return kVResultFail;
    }
    logMessage(kModule, this, 3, "optimizations: SSE2.");
    m_useSSE2 = true;

    // Applies the level noted before initialisation. It has to follow m_useSSE2, since
    // setQuantFactor builds the reciprocal tables only when that is set.
    setQualityLevel(m_level);

    if (m_shouldUseOpenCL) {
        if (V_FAILED(initOpenCL())) {
            logMessage(kModule, this, 2, "OpenCL initialization failed.");
            V_FAILED(kResultOpenCLFailed);
            return kResultOpenCLFailed;
        }
        logMessage(kModule, this, 2, "OpenCL encoder initialized.");
        // Without its divisors the kernel cannot run: the encoder goes on
        // without OpenCL.
        if (V_FAILED(setQuantFactor(m_quantFactor, true))) {
            m_openCLActive = false;
            m_openCL.reset();
            logMessage(kModule, this, 2, "OpenCL initialization failed.");
            V_FAILED(kResultOpenCLFailed);
            return kResultOpenCLFailed;
        }
    }
    return kVResultOK;
}

// The level indexes the ten-entry tables, so it must be 0 to 9. Before initialisation it is only
// remembered. m_levelInForce follows only when the factor was accepted, so after a failed device
// write the same level can be tried again.
void KTPVVSEncoder::setQualityLevel(int32_t level)
{
    m_level = level;
    if (!m_initialized || level == m_levelInForce)
        return;
    m_chunkBase = kChunkBase[level];
    int32_t factor = m_qualityMode == 1 ? kLevelFactor[level] : 8 * kLevelFactor[level];
    if (setQuantFactor(factor, false) >= 0)
        m_levelInForce = level;
}

VResult KTPVVSEncoder::setQuantFactor(int32_t factor, bool isForced)
{
    if (factor == m_quantFactor && !isForced)
        return kVResultOK;
    logMessage(kModule, this, 3, "changing quant factor from %d to %d (isForced %d).", m_quantFactor, factor,
        int32_t(isForced));
    uint16_t luminance[64], chrominance[64];
    for (int32_t i = 0; i < 64; ++i) {
        // Swaps rows and columns of the row-major tables: entry 1 is taken from table position 8,
        // which holds 12 for luminance, and entry 8 from position 1, which holds 11.
        int32_t t = (i % 8) * 8 + i / 8;
        // The first luminance entry is 8 after the shift. Factor 8 makes it 64, while factor 1
        // leaves 8, which is raised to the lower bound of 16.
        luminance[i] = uint16_t(std::clamp(factor * (kLuminanceQuant[t] >> 1), 16, 16384));
        chrominance[i] = uint16_t(std::clamp(factor * (kChrominanceQuant[t] >> 1), 16, 16384));
    }
    // The device takes the plain divisors; a failed write leaves the factor
    // in force as it was.
    if (m_openCLActive)
        V_RETURN_IF_FAILED(writeQuantTable(luminance, chrominance));
    memcpy(m_plainY, luminance, sizeof(m_plainY));
    memcpy(m_plainC, chrominance, sizeof(m_plainC));
    // Only the CPU quantiser needs reciprocals; with OpenCL active the plain divisors are enough.
    if (m_useSSE2 && !m_openCLActive) {
        logMessage(kModule, this, 3, "computing reciprocal table.");
        for (int32_t i = 0; i < 64; ++i) {
            computeReciprocal(m_plainY[i], m_divisorsY + i);
            computeReciprocal(m_plainC[i], m_divisorsC + i);
        }
    }
    // A smaller factor quantises more finely, so tiles and cached blocks made with the old one are
    // too coarse and the next frame redoes them. A larger factor does not set the flag. The
    // comparison needs the old value, so it comes before the assignment.
    if (factor < m_quantFactor)
        m_invalidate = true;
    m_quantFactor = factor;
    m_factorChanged = true;
    return kVResultOK;
}

VResult KTPVVSEncoder::pushSample(VMediaSample* sample, uint32_t)
{
    if (!sample)
        return kVResultFail;
    VSampleInfoRects* rects = rectsOf(sample);
    // Without a list no tile would be marked, so set-up waits for the first frame that has one.
    // The early return reports success although it produces no output sample.
    if (!m_initialized) {
        if (!rects) {
            logMessage(kModule, this, 3, "idle frame but not initialized yet, do nothing.");
            return kVResultOK;
        }
        VResult result = initialize(sample);
        if (V_FAILED(result))
            return result;
    }
    if (m_tiles.empty() || !m_useSSE2)
        return kVResultFail;
    VResult result = encodeFrame(sample, rects);
    V_FAILED(result);
    return result;
}

// Marks each tile that a rectangle touches and grows the box around them. The box is in tiles with
// exclusive right and bottom edges, and m_boxLeft below 0 means that it is empty.
void KTPVVSEncoder::markDirty(const VSampleInfoRects* rects)
{
    if (!rects)
        return;
    for (const VIntRect& rect : rects->rects()) {
        int64_t left, top, right, bottom;
        if (!clipRect(rect, m_width, m_height, &left, &top, &right, &bottom))
            continue;
        // Rounds outwards: left 5 and right 17 give c0 0 and c1 3, that is tiles 0, 1 and 2.
        int32_t c0 = int32_t(left / 8), c1 = int32_t((right + 7) / 8);
        int32_t r0 = int32_t(top / 8), r1 = int32_t((bottom + 7) / 8);
        for (int32_t row = r0; row < r1; ++row) {
            Tile* tile = &m_tiles[size_t(row) * m_columns];
            for (int32_t column = c0; column < c1; ++column)
                tile[column].dirty = 1;
        }
        if (m_boxLeft < 0) {
            m_boxLeft = c0;
            m_boxTop = r0;
            m_boxRight = c1;
            m_boxBottom = r1;
        } else {
            m_boxLeft = std::min(m_boxLeft, c0);
            m_boxTop = std::min(m_boxTop, r0);
            m_boxRight = std::max(m_boxRight, c1);
            m_boxBottom = std::max(m_boxBottom, r1);
        }
    }
}

VResult KTPVVSEncoder::encodeFrame(VMediaSample* sample, const VSampleInfoRects* rects)
{
    // The tile grid is laid out once for the first frame's size, so another size is refused until
    // reset has been called.
    VMediaType* type = sample->type().get();
    if (!type || type->int64ForProperty(kVMediaTypeWidth) != m_width
        || type->int64ForProperty(kVMediaTypeHeight) != m_height) {
        logMessage(kModule, this, 1, "frame size differs from the first frame's.");
        return kVResultFail;
    }
    int64_t stride = type->int64ForProperty(kVMediaTypePitch);
    VMediaSampleBuffer* buffer = sample->buffer().get();

    m_cacheHits = 0;
    m_cacheMisses = 0;
    VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
    // An invalidation empties the cache before the header, so that the reset
    // bit rides the frame that starts filling the cache again.
    if (m_invalidate)
        cacheReset();
    bool writeFactor = m_factorChanged;
    V_RETURN_IF_FAILED(writer->writeBits8(1, 0));
    V_RETURN_IF_FAILED(writer->writeBits8(1, writeFactor ? 1 : 0));
    V_RETURN_IF_FAILED(writer->writeBits8(1, m_cacheResetPending ? 1 : 0));
    m_cacheResetPending = false;
    if (writeFactor) {
        logMessage(kModule, this, 3, "writing quant factor.");
        // Six bits hold 0 to 63, and the factors in use are 1 and 8.
        V_RETURN_IF_FAILED(writer->writeBits8(6, uint8_t(m_quantFactor)));
        m_factorChanged = false;
    }

    m_boxLeft = m_boxTop = m_boxRight = m_boxBottom = -1;
    // After a change to finer quantisation even tiles with unchanged pixels need new coefficients,
    // so the rectangles are not consulted.
    if (m_invalidate) {
        logMessage(kModule, this, 3, "should invalidate fb.");
        for (Tile& tile : m_tiles)
            tile.dirty = 1;
        m_boxLeft = 0;
        m_boxTop = 0;
        m_boxRight = m_columns;
        m_boxBottom = m_rows;
    } else {
        markDirty(rects);
    }

    bool currentLocked = false;
    // The box is empty when no rectangle reaches the frame. The pixels are then not read, and the
    // frame only carries on with tiles still pending.
    if (m_boxLeft >= 0 && m_openCLActive) {
        // The box is passed in pixels but covers whole tiles, so it can reach past the frame: to
        // 1368 for a width of 1366.
        if (V_FAILED(encodeWithOpenCL(sample, int64_t(m_boxLeft) * 8, int64_t(m_boxTop) * 8,
                int64_t(m_boxRight - m_boxLeft) * 8, int64_t(m_boxBottom - m_boxTop) * 8))) {
            logMessage(kModule, this, 2, "OpenCL processing failed, disabling.");
            m_shouldUseOpenCL = false;
            V_FAILED(kResultOpenCLFailed);
            return kResultOpenCLFailed;
        }
        recomputeRowPending();
    } else if (m_boxLeft >= 0) {
        if (!buffer || stride < int64_t(m_width) * 4) {
            logMessage(kModule, this, 1, "frame rows shorter than its width.");
            return kVResultFail;
        }
        // The bytes of a locking payload are read under its lock. On success the lock is kept, so
        // that the next frame can compare against these pixels; the failure returns in this branch
        // give it back.
        MMediaSampleBufferLocking* locking = vCast<MMediaSampleBufferLocking>(buffer);
        if (locking) {
            VResult result = locking->lock();
            if (V_FAILED(result))
                return result;
            currentLocked = true;
        }
        const uint8_t* pixels = buffer->bytes();
        if (!pixels || __int128(buffer->length()) < __int128(stride) * m_height) {
            logMessage(kModule, this, 1, "frame buffer shorter than its rows.");
            if (currentLocked)
                (void)locking->unlock();
            return kVResultFail;
        }
        const uint8_t* previous = nullptr;
        int64_t previousStride = 0;
        // If there is no readable earlier frame, previous stays null and classifyTile takes each
        // tile as changed.
        if (m_previousSample) {
            VMediaSampleBuffer* previousBuffer = m_previousSample->buffer().get();
            // A locking payload is read only while its lock is held.
            if (previousBuffer && (m_previousLocked || !vCast<MMediaSampleBufferLocking>(previousBuffer))) {
                previous = previousBuffer->bytes();
                previousStride = m_previousSample->type()->int64ForProperty(kVMediaTypePitch);
            }
        }
        for (int32_t row = m_boxTop; row < m_boxBottom; ++row) {
            for (int32_t column = m_boxLeft; column < m_boxRight; ++column) {
                Tile& tile = m_tiles[size_t(row) * m_columns + column];
                // The box surrounds all rectangles, so it may hold tiles that none of them
                // touched.
                if (!tile.dirty)
                    continue;
                tile.dirty = 0;
                VResult result = classifyTile(column, row, pixels, stride, previous, previousStride);
                if (V_FAILED(result)) {
                    if (currentLocked)
                        (void)locking->unlock();
                    return result;
                }
            }
        }
        // The earlier pixels are not needed beyond the comparison, so their lock is released
        // before the tiles are written.
        unlockPrevious();
        recomputeRowPending();
    }

    // Runs even when nothing was marked, because tiles begun in earlier frames are due their next
    // portion of coefficients.
    VResult result = writeFrame(writer.get());
    // Writing completes tiles, so the summary is built again; hasPendingUpdates reads it between
    // frames.
    recomputeRowPending();
    m_invalidate = false;
    if (V_FAILED(result)) {
        if (currentLocked)
            (void)vCast<MMediaSampleBufferLocking>(buffer)->unlock();
        return result;
    }
    // Judges the hits and misses that writeTiles has just counted, so a switch takes effect with
    // the next frame.
    updateCacheHeuristic(sample->time());
    V_RETURN_IF_FAILED(writer->writeBits8(2, 2));
    V_RETURN_IF_FAILED(writer->writeBits32(32, 0));

    // Diagnostic text that travels as an attachment of the sample and takes no room in the bit
    // stream.
    VSmartPtr<VMutableString> info = VMutableString::stringWithFormat(VSTR("QMode: %d\nQLevel: %d\nQFactor: %d\n"),
        m_qualityMode, m_levelInForce, m_quantFactor);
    if (m_cacheEnabled)
        info->appendString(VSTR("[Cache]"));
    if (m_openCLActive) {
        info->appendString(VSTR("[OpenCL]"));
        if (m_openCL && !m_openCL->deviceName.empty()) {
            info->appendString(VSTR("\nOpenCL device:"));
            info->appendString(VString::stringWithUTF8String(m_openCL->deviceName.c_str()).get());
        }
    } else {
        info->appendString(VSTR("\nOptimizations: "));
        info->appendString(VSTR("SSE2"));
    }
    info->appendString(VSTR("\n+CACHE"));
    info->appendString(VSTR("\n+CACHE_DISABLING"));
    info->appendString(VSTR("\n+OPENCL"));
    info->appendString(VSTR("\n+CHECK_DIRTY"));
    VSmartPtr<VMutableDictionary> attachments = newObject<VMutableDictionary>();
    attachments->setObjectForKey(info, VSTR("debugInfo"));
    double time = sample->time();
    m_pendingOutput = VMediaSample::sampleWithType(m_outputType.get(), writer->bytes(), uint64_t(writer->length()),
        0, attachments.get(), time >= 0 ? time : -1.0);

    // Stays 0 during the first frame, which makes classifyTile skip its shortcut for unchanged
    // tiles there.
    ++m_frameCounter;
    // When no pixels were compared on the CPU, the old lock is still held here. It must go before
    // m_previousSample is replaced, or the buffer it belongs to could no longer be reached.
    unlockPrevious();
    m_previousSample = sample;
    m_previousLocked = currentLocked;
    setPreviousRects(rects);
    return kVResultOK;
}

// Clears the flag before unlocking, so a repeated call does nothing.
void KTPVVSEncoder::unlockPrevious()
{
    if (!m_previousLocked)
        return;
    m_previousLocked = false;
    if (!m_previousSample)
        return;
    MMediaSampleBufferLocking* locking = vCast<MMediaSampleBufferLocking>(m_previousSample->buffer().get());
    if (locking)
        (void)locking->unlock();
}

// Flags the tiles whose top left corner lies in one of this frame's rectangles; the next frame
// compares pixels only for those. The index list lets the old flags be cleared without a walk over
// the whole grid.
void KTPVVSEncoder::setPreviousRects(const VSampleInfoRects* rects)
{
    for (uint32_t index : m_inPreviousTiles)
        m_tiles[index].inPreviousRects = 0;
    m_inPreviousTiles.clear();
    if (!rects)
        return;
    for (const VIntRect& rect : rects->rects()) {
        int64_t left, top, right, bottom;
        if (!clipRect(rect, m_width, m_height, &left, &top, &right, &bottom))
            continue;
        for (int64_t row = (top + 7) / 8; row <= (bottom - 1) / 8; ++row) {
            // Unlike in markDirty, the start is rounded up: left 5 and right 17 give columns 1 and
            // 2, not 0.
            for (int64_t column = (left + 7) / 8; column <= (right - 1) / 8; ++column) {
                uint32_t index = uint32_t(row * m_columns + column);
                if (!m_tiles[index].inPreviousRects) {
                    m_tiles[index].inPreviousRects = 1;
                    m_inPreviousTiles.push_back(index);
                }
            }
        }
    }
}

// A row is pending as soon as one of its tiles is not up to date. writeTiles skips clear rows as a
// whole, so this has to run after classification and before writing, or changed tiles would be
// passed over.
void KTPVVSEncoder::recomputeRowPending()
{
    for (int32_t row = 0; row < m_rows; ++row) {
        const Tile* tile = &m_tiles[size_t(row) * m_columns];
        uint8_t pending = 0;
        for (int32_t column = 0; column < m_columns; ++column) {
            if (!tile[column].upToDate) {
                pending = 1;
                break;
            }
        }
        m_rowPending[size_t(row)] = pending;
    }
}

// One pass over the pixels answers three questions: is the tile the same as in the previous frame,
// what is its hash, and does it have one, two or more colours. A changed tile then gets the type
// and payload that writeTiles sends; sending itself is left to that method.
VResult KTPVVSEncoder::classifyTile(int32_t column, int32_t row, const uint8_t* pixels, int64_t stride,
    const uint8_t* previous, int64_t previousStride)
{
    Tile& tile = m_tiles[size_t(row) * m_columns + column];
    // Tiles at the right and bottom edges may be partial: with a width of 1366, column 170 has 6
    // pixels.
    int32_t w = std::min(8, m_width - 8 * column);
    int32_t h = std::min(8, m_height - 8 * row);
    const uint8_t* origin = pixels + int64_t(8 * row) * stride + int64_t(8 * column) * 4;
    bool checkUnchanged = previous && tile.inPreviousRects;
    const uint8_t* previousOrigin
        = checkUnchanged ? previous + int64_t(8 * row) * previousStride + int64_t(8 * column) * 4 : nullptr;
    bool unchanged = checkUnchanged;
    bool hashing = m_cacheEnabled;
    uint32_t s1 = 1, s2 = 0;
    uint32_t colourA = pixelAt(origin), colourB = 0;
    int32_t colours = 1;
    uint8_t masks[8] = {};
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* line = origin + int64_t(y) * stride;
        if (unchanged) {
            // A row equal with its alpha bytes is equal without them.
            const uint8_t* previousLine = previousOrigin + int64_t(y) * previousStride;
            if (memcmp(line, previousLine, size_t(w) * 4)) {
                for (int32_t x = 0; x < w && unchanged; ++x)
                    unchanged = pixelAt(line + 4 * x) == pixelAt(previousLine + 4 * x);
            }
        }
        for (int32_t x = 0; x < w; ++x) {
            uint32_t pixel = pixelAt(line + 4 * x);
            // The sums of one tile stay far below 2^32 and s1 below the
            // modulus, so a single reduction at the end gives the same hash.
            if (hashing) {
                // Two running sums in the manner of Adler-32, fed with the red byte alone. Tiles
                // that differ only in green or blue share a hash, which is why cacheLookup
                // compares the coefficients too.
                s1 += redOf(pixel);
                s2 += s1;
            }
            // The value 3 means three or more colours, after which counting has nothing to add.
            if (colours == 3 || pixel == colourA)
                continue;
            if (colours == 1) {
                colourB = pixel;
                colours = 2;
            }
            // A set bit marks the second colour, bit 0 being the leftmost pixel: a row starting A,
            // B, B, A and going on in A gives 6.
            if (pixel == colourB)
                masks[y] |= uint8_t(1 << x);
            else
                colours = 3;
        }
        // With a third colour found and neither comparison nor hash still running, the remaining
        // rows cannot change the outcome.
        if (colours == 3 && !unchanged && !hashing)
            break;
    }
    // Both remainders are at most 65520, so the combined value fits 32 bits.
    tile.hash = hashing ? (s2 % 65521) * 65536 + s1 % 65521 : 1;
    // An unchanged tile keeps its type and progress, so a partly sent block goes on from where it
    // was. The first frame and an invalidated one take no such shortcut.
    if (unchanged && m_frameCounter != 0 && !m_invalidate)
        return kVResultOK;

    tile.classifiedInFrame = m_frameCounter;
    tile.upToDate = 0;
    auto isBlackOrWhite = [](uint32_t pixel) { return pixel == 0 || pixel == 0xFFFFFF; };
    if (colours == 2 && isBlackOrWhite(colourA) && isBlackOrWhite(colourB)) {
        tile.type = kTileBitmaskBW;
        // Here a set bit must mean white. The masks mark the second colour, so they are inverted
        // when the first one is white.
        for (int32_t y = 0; y < 8; ++y)
            tile.payload.bytes[y] = colourA == 0xFFFFFF ? uint8_t(~masks[y]) : masks[y];
    } else if (colours == 2) {
        tile.type = kTileBitmaskColor;
        // The payload is 14 bytes: the first colour, the second colour, and eight mask rows whose
        // set bits choose the second.
        putRGB(tile.payload.bytes, colourA);
        putRGB(tile.payload.bytes + 3, colourB);
        memcpy(tile.payload.bytes + 6, masks, 8);
    } else if (colours == 1) {
        if (colourA == 0xFFFFFF) {
            tile.type = kTileFillWhite;
        } else if (colourA == 0) {
            tile.type = kTileFillBlack;
        } else {
            tile.type = kTileFillColor;
            putRGB(tile.payload.bytes, colourA);
        }
    } else {
        tile.type = kTileJpeg;
        // Zero marks a new block, which writeTiles may look up in the cache or must give a ring
        // slot.
        tile.sent = 0;
        computeCoefficients(tile, origin, stride, w, h);
    }
    return kVResultOK;
}

// Fills a partial tile up to 8 x 8, converts it to YCbCr, then transforms and quantises each
// component into its 64 entries of the payload. The work arrays are members reused for each tile,
// so two tiles cannot be computed at the same time on one encoder.
void KTPVVSEncoder::computeCoefficients(Tile& tile, const uint8_t* origin, int64_t stride, int32_t w, int32_t h)
{
    // A partial tile repeats its last row and column, which spends the
    // fewest bits on what the viewer does not show.
    unsigned char* input[8];
    for (int32_t y = 0; y < 8; ++y)
        input[y] = const_cast<unsigned char*>(origin + int64_t(y < h ? y : h - 1) * stride);
    unsigned char* planeRows[3][8];
    for (int32_t c = 0; c < 3; ++c) {
        for (int32_t y = 0; y < 8; ++y)
            planeRows[c][y] = m_samples[c][y];
    }
    unsigned char** planes[3] = { planeRows[0], planeRows[1], planeRows[2] };
    jsimd_extbgrx_ycc_convert_sse2(unsigned(w), input, planes, 0, 8);
    // Comes after the conversion, which is asked for w samples a row. With w 6, samples 6 and 7
    // repeat sample 5.
    if (w < 8) {
        for (int32_t c = 0; c < 3; ++c) {
            for (int32_t y = 0; y < 8; ++y)
                memset(m_samples[c][y] + w, m_samples[c][y][w - 1], size_t(8 - w));
        }
    }
    for (int32_t c = 0; c < 3; ++c) {
        jsimd_convsamp_sse2(planeRows[c], 0, m_workspace);
        jsimd_fdct_islow_sse2(m_workspace);
        jsimd_quantize_sse2(m_quantised, reinterpret_cast<short*>(c == 0 ? m_divisorsY : m_divisorsC), m_workspace);
        memcpy(tile.payload.coefficients + 64 * c, m_quantised, sizeof(m_quantised));
    }
}

// First measures how much of the frame is pending, then derives from it how many coefficients each
// tile may send, and writes the block header before the tiles. The viewer learns the portion size
// from that header, so writeTiles must use the same chunk.
VResult KTPVVSEncoder::writeFrame(VBitStreamWriter* writer)
{
    // The pending rectangles: bands of consecutive pending rows, cut into
    // runs of columns holding a tile that is not up to date.
    int64_t sum = 0;
    for (int32_t bandStart = 0; bandStart < m_rows;) {
        if (!m_rowPending[size_t(bandStart)]) {
            ++bandStart;
            continue;
        }
        int32_t bandEnd = bandStart;
        while (bandEnd < m_rows && m_rowPending[size_t(bandEnd)])
            ++bandEnd;
        int32_t runStart = -1, runTop = 0, runBottom = 0;
        // The extra step past the last column finds nothing pending and thereby closes a run that
        // reaches the right edge.
        for (int32_t column = 0; column <= m_columns; ++column) {
            int32_t top = -1, bottom = -1;
            if (column < m_columns) {
                for (int32_t row = bandStart; row < bandEnd; ++row) {
                    if (!m_tiles[size_t(row) * m_columns + column].upToDate) {
                        if (top < 0)
                            top = row;
                        bottom = row;
                    }
                }
            }
            if (top >= 0) {
                if (runStart < 0) {
                    runStart = column;
                    runTop = top;
                    runBottom = bottom;
                } else {
                    runTop = std::min(runTop, top);
                    runBottom = std::max(runBottom, bottom);
                }
            } else if (runStart >= 0) {
                // A run counts with its bounding rectangle, including tiles in it that are up to
                // date: three columns over rows 2 to 4 add 9.
                sum += int64_t(column - runStart) * (runBottom - runTop + 1);
                runStart = -1;
            }
        }
        bandStart = bandEnd;
    }
    // With nothing pending no tile block is written at all.
    if (sum == 0)
        return kVResultOK;
    // The fewer tiles are pending, the more each may send. With base 10 and 1000 tiles, 200
    // pending tiles get 50 coefficients each, 100 would get 100 and are held at 64, and a fully
    // pending frame gets the base.
    float value = float(m_chunkBase) * float(int64_t(m_columns) * m_rows) / float(sum);
    int32_t chunk = int32_t(std::min(64.0f, std::max(1.0f, value)));
    V_RETURN_IF_FAILED(writer->writeBits8(2, 0));
    V_RETURN_IF_FAILED(writer->writeBits16(13, 0));
    V_RETURN_IF_FAILED(writer->writeBits16(13, 0));
    V_RETURN_IF_FAILED(writer->writeBits16(16, uint16_t(m_width)));
    V_RETURN_IF_FAILED(writer->writeBits16(16, uint16_t(m_height)));
    // The range 1 to 64 is sent less one so that it fits six bits.
    V_RETURN_IF_FAILED(writer->writeBits8(6, uint8_t(chunk - 1)));
    return writeTiles(writer, chunk);
}

// Writes the tiles passed over as a 4-bit type and a 16-bit count. Longer runs are split: 70000
// becomes 65535 and 4465.
VResult KTPVVSEncoder::flushSkip(VBitStreamWriter* writer)
{
    while (m_skipRun > 65535) {
        V_RETURN_IF_FAILED(writer->writeBits32(20, (uint32_t(kTileSkip) << 16) | 65535));
        m_skipRun -= 65535;
    }
    if (m_skipRun) {
        V_RETURN_IF_FAILED(writer->writeBits32(20, (uint32_t(kTileSkip) << 16) | m_skipRun));
        m_skipRun = 0;
    }
    return kVResultOK;
}

// Visits the tiles in row order. Tiles passed over are counted in m_skipRun, and the count is
// flushed before the next coded tile so that the reader knows its position. A tile that does not
// finish here stays pending for the next frame.
VResult KTPVVSEncoder::writeTiles(VBitStreamWriter* writer, int32_t chunk)
{
    m_skipRun = 0;
    for (int32_t row = 0; row < m_rows; ++row) {
        if (!m_rowPending[size_t(row)]) {
            m_skipRun += uint32_t(m_columns);
            continue;
        }
        for (int32_t column = 0; column < m_columns; ++column) {
            Tile& tile = m_tiles[size_t(row) * m_columns + column];
            if (tile.upToDate) {
                ++m_skipRun;
                continue;
            }
            V_RETURN_IF_FAILED(flushSkip(writer));
            switch (tile.type) {
            // The flat and two-colour types are complete once written, so they become up to date
            // in the same frame.
            case kTileFillBlack:
            case kTileFillWhite:
                V_RETURN_IF_FAILED(writer->writeBits8(4, tile.type));
                tile.upToDate = 1;
                break;
            case kTileFillColor:
                V_RETURN_IF_FAILED(writer->writeBits8(4, tile.type));
                V_RETURN_IF_FAILED(writer->writeBytes(tile.payload.bytes, 3));
                tile.upToDate = 1;
                break;
            case kTileBitmaskBW:
                V_RETURN_IF_FAILED(writer->writeBits8(4, tile.type));
                V_RETURN_IF_FAILED(writer->writeBytes(tile.payload.bytes, 8));
                tile.upToDate = 1;
                break;
            case kTileBitmaskColor:
                V_RETURN_IF_FAILED(writer->writeBits8(4, tile.type));
                V_RETURN_IF_FAILED(writer->writeBytes(tile.payload.bytes, 14));
                tile.upToDate = 1;
                break;
            case kTileJpeg: {
                int32_t entry = 0;
                // Only a block of which nothing has been sent may be replaced by a cache
                // reference, because a hit also replaces the tile's progress.
                if (m_cacheEnabled && tile.sent == 0 && cacheLookup(tile, &entry)) {
                    const CacheEntry& cached = m_cache[size_t(entry)];
                    memcpy(tile.payload.coefficients, cached.coefficients, sizeof(cached.coefficients));
                    tile.cacheIndex = uint16_t(entry);
                    tile.cacheGeneration = cached.generation;
                    // The viewer already holds this many coefficients of the cached block, so
                    // refinement goes on from there.
                    tile.sent = cached.count;
                    tile.type = kTileJpegCached;
                    V_RETURN_IF_FAILED(writer->writeBits32(20, (uint32_t(kTileJpegCached) << 16) | uint32_t(entry)));
                } else {
                    if (tile.sent == 0) {
                        // The viewer files every new block in its cache ring, so the
                        // ring moves on with each one, also while the cache is off here.
                        tile.cacheIndex = uint16_t(m_ringPosition);
                        // Index and generation are taken before cacheInsert, which moves the
                        // position on and raises the generation when the ring wraps.
                        tile.cacheGeneration = m_generation;
                        // The entry is noted as holding chunk coefficients, which is just what the
                        // write below sends for a new block.
                        cacheInsert(tile, chunk);
                    }
                    V_RETURN_IF_FAILED(writeJpegTile(writer, column, row, chunk, false));
                }
                if (tile.sent >= 64)
                    tile.upToDate = 1;
                break;
            }
            case kTileJpegCached: {
                // An equal generation means that the slot still holds the block this tile refers
                // to. After a wrap or a reset it may hold another, so the tile goes on alone with
                // plain portions.
                if (tile.cacheGeneration == m_generation) {
                    CacheEntry& cached = m_cache[tile.cacheIndex];
                    // Another tile may have advanced the shared block. With chunk 10, sent 10 and
                    // a cached count of 30, a 4-bit code moves this tile to 30. In the next frame
                    // 40 is not below 30, so coefficients are sent and the entry is raised to 40.
                    if (chunk + tile.sent < cached.count) {
                        V_RETURN_IF_FAILED(writer->writeBits8(4, kTileJpegCacheSync));
                        tile.sent = cached.count;
                    } else {
                        tile.type = kTileJpeg;
                        V_RETURN_IF_FAILED(writeJpegTile(writer, column, row, chunk, true));
                        cached.count = tile.sent;
                    }
                } else {
                    tile.type = kTileJpeg;
                    V_RETURN_IF_FAILED(writeJpegTile(writer, column, row, chunk, false));
                }
                if (tile.sent >= 64)
                    tile.upToDate = 1;
                break;
            }
            default:
                logMessage(kModule, this, 1, "assert: @%d:%d, unknown tileType: %d.", column, row, tile.type);
                V_FAILED(kVResultFail);
                return kVResultFail;
            }
        }
    }
    // Tiles skipped after the last coded one still have to be reported.
    return flushSkip(writer);
}

// Sends the next portion of all three components and then moves tile.sent on. The tile must have
// between 0 and 63 coefficients sent; cacheUpdate tells the viewer to refine the cached block as
// well.
VResult KTPVVSEncoder::writeJpegTile(VBitStreamWriter* writer, int32_t column, int32_t row, int32_t chunk,
    bool cacheUpdate)
{
    Tile& tile = m_tiles[size_t(row) * m_columns + column];
    if (tile.type != kTileJpeg && tile.type != kTileJpegCached) {
        logMessage(kModule, this, 1, "assert: bad tile type @ ST %d:%d : %d.", column, row, tile.type);
        V_FAILED(kVResultFail);
        return kVResultFail;
    }
    if (tile.sent == 64) {
        logMessage(kModule, this, 1, "assert: bad sent coeffs @ ST %d:%d.", column, row);
        V_FAILED(kVResultFail);
        return kVResultFail;
    }
    if (tile.sent > 64) {
        logMessage(kModule, this, 1, "assert: bad sent coeffs @ ST %d:%d : %d.", column, row, tile.sent);
        V_FAILED(kVResultFail);
        return kVResultFail;
    }
    bool first = tile.sent == 0;
    // Position 0 goes with the first flag, so the range itself starts at 1. With chunk 10 the
    // first portion ends before 10 and the second runs from 10 to 19.
    int32_t start = first ? 1 : tile.sent;
    int32_t end = std::min(int32_t(tile.sent) + chunk, 64);
    // The six bits are the 4-bit type, a bit for the first portion and a bit for the cache update.
    V_RETURN_IF_FAILED(writer->writeBits8(6, uint8_t((kTileJpeg << 2) | (first ? 2 : 0) | (cacheUpdate ? 1 : 0))));
    for (int32_t c = 0; c < 3; ++c) {
        const int16_t* block = tile.payload.coefficients + 64 * c;
        const KTPVVSHuffTable& dc = c == 0 ? m_huffTables.dcLuminance : m_huffTables.dcChrominance;
        const KTPVVSHuffTable& ac = c == 0 ? m_huffTables.acLuminance : m_huffTables.acChrominance;
        V_RETURN_IF_FAILED(ktpVVSEncodeBlock(writer, block, first, start, end, dc, ac));
    }
    // Set only after all components are written, as they share one range.
    tile.sent = uint8_t(end);
    return kVResultOK;
}

// Walks the chain of the tile's bucket from the oldest block to the newest. The hash only narrows
// the search; equal coefficients decide. Hits and misses are counted for updateCacheHeuristic.
bool KTPVVSEncoder::cacheLookup(const Tile& tile, int32_t* entry)
{
    // Folds the upper half of the hash into the lower: 0x00120034 falls into bucket 0x0026.
    for (int32_t index = m_bucketFirst[(tile.hash ^ (tile.hash >> 16)) & 0xFFFF]; index >= 0;) {
        const CacheEntry& cached = m_cache[size_t(index)];
        if (cached.hash == tile.hash
            && !memcmp(cached.coefficients, tile.payload.coefficients, sizeof(cached.coefficients))) {
            ++m_cacheHits;
            *entry = index;
            return true;
        }
        index = cached.next;
    }
    ++m_cacheMisses;
    return false;
}

// Puts the block into the slot at the ring position, which replaces the oldest one once the ring
// is full, and advances the ring. It must run exactly once for each new block sent.
void KTPVVSEncoder::cacheInsert(const Tile& tile, int32_t count)
{
    int32_t p = m_ringPosition;
    CacheEntry& entry = m_cache[size_t(p)];
    // While the cache is off its slots are only counted, in step with the
    // viewer's ring; the cache is reset before it is used again.
    if (m_cacheEnabled) {
        // Slots from m_entriesInUse on have not been filled since the last reset. Their links are
        // stale and belong to no bucket, so they must not be unlinked.
        if (p < m_entriesInUse) {
            // The slot leaves the bucket of the block it held.
            uint32_t old = (entry.hash ^ (entry.hash >> 16)) & 0xFFFF;
            if (entry.previous >= 0)
                m_cache[size_t(entry.previous)].next = entry.next;
            else
                m_bucketFirst[old] = entry.next;
            if (entry.next >= 0)
                m_cache[size_t(entry.next)].previous = entry.previous;
            else
                m_bucketLast[old] = entry.previous;
        }
        uint32_t bucket = (tile.hash ^ (tile.hash >> 16)) & 0xFFFF;
        // Read only after the old block has left its bucket: both blocks may share one, and
        // unlinking can change its tail.
        entry.previous = m_bucketLast[bucket];
        entry.next = -1;
        if (entry.previous >= 0) {
            m_cache[size_t(entry.previous)].next = p;
        } else {
            m_bucketFirst[bucket] = p;
            // Lists the buckets for cacheReset to clear. A bucket that emptied and filled again is
            // listed twice, so the list can fill up; it then stops growing.
            if (m_filledBuckets.size() < size_t(kCacheBuckets))
                m_filledBuckets.push_back(uint16_t(bucket));
        }
        m_bucketLast[bucket] = p;
        entry.hash = tile.hash;
        memcpy(entry.coefficients, tile.payload.coefficients, sizeof(entry.coefficients));
    }
    entry.generation = m_generation;
    entry.count = uint8_t(count);
    // The next round overwrites the slots from the start, so the generation rises and tiles with
    // an index from the earlier round no longer match.
    if (++m_ringPosition == kCacheEntries) {
        m_ringPosition = 0;
        ++m_generation;
    }
    if (m_entriesInUse < kCacheEntries)
        ++m_entriesInUse;
}

// Only the chains are cut; the entries keep their old contents but can no longer be reached,
// because the buckets are empty and m_entriesInUse is 0.
void KTPVVSEncoder::cacheReset()
{
    // A list that is not full names each bucket in use, so clearing those is enough. A full list
    // may have missed some, so both arrays are cleared whole.
    if (m_filledBuckets.size() < size_t(kCacheBuckets)) {
        for (uint16_t bucket : m_filledBuckets)
            m_bucketFirst[bucket] = m_bucketLast[bucket] = -1;
    } else {
        std::fill(m_bucketFirst.begin(), m_bucketFirst.end(), -1);
        std::fill(m_bucketLast.begin(), m_bucketLast.end(), -1);
    }
    m_filledBuckets.clear();
    m_ringPosition = 0;
    m_entriesInUse = 0;
    // Tiles still naming entries of the emptied cache must not pass the
    // generation test.
    ++m_generation;
    // Makes the next header carry the reset bit, so that the viewer restarts its ring as well.
    m_cacheResetPending = true;
}

// Switches the cache off when misses have stayed above half the hits for more than 1.0 on the
// sample clock, and on again after more than 5.0.
void KTPVVSEncoder::updateCacheHeuristic(double time)
{
    if (m_cacheEnabled) {
        // A frame without both hits and misses gives no ratio and leaves the timer as it is.
        if (m_cacheHits > 0 && m_cacheMisses > 0) {
            float ratio = float(m_cacheMisses) / float(m_cacheHits);
            // 3 misses against 4 hits give 0.75 and start or continue the timer; 1 against 4 gives
            // 0.25 and clears it.
            if (ratio > 0.5f) {
                // A timer of 0 means that no poor stretch is being measured.
                if (m_cacheTimer == 0)
                    m_cacheTimer = time;
                else if (time - m_cacheTimer > 1.0) {
                    logMessage(kModule, this, 3, "disabling cache.");
                    m_cacheEnabled = false;
                    // From here on the timer holds the moment of switching off, from which the
                    // wait of 5.0 is measured.
                    m_cacheTimer = time;
                }
            } else {
                m_cacheTimer = 0;
            }
        }
    } else if (time - m_cacheTimer > 5.0) {
        logMessage(kModule, this, 3, "enabling cache.");
        m_cacheEnabled = true;
        // While the cache was off its slots were counted but not filled, so the chains no longer
        // match the ring and must be emptied before the next lookup.
        cacheReset();
        m_cacheTimer = 0;
    }
}

V_REGISTER_IMPLEMENTATION(KTPVVSEncoder, VVideoEncoder, 1)
