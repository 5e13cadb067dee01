#pragma once

#include "Engine/KTP/Codecs/VVSEncoder/KTPVVSEncoder_Huffman.h"
#include "Engine/KTP/Codecs/VVSEncoder/MKTPEncoderInterfaces.h"
#include "foundation/base/VSmartPtr.h"
#include "media/core/VMediaTransform.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class VBitStreamWriter;
class VCPUInfo;
class VMediaType;
class VSampleInfoRects;
struct KTPVVSEncoderOpenCLState;

// The system's own screen codec "VVS" (video subtype 414): 8x8 tiles sent as
// solid colours, two-colour bitmasks, references to blocks the viewer keeps
// in its block cache, or quantised DCT blocks whose zigzag coefficients are
// sent in chunks over successive frames; unchanged tiles are skipped in runs.
// Input is 32-bit B, G, R, X pixels with the "rects" attachment naming what
// changed; each pushSample after initialisation yields one output sample.
//
// Belongs to one video stream and is called by that stream's encoding thread
// only; it takes no locks. All work areas are allocated at initialisation,
// which the first sample carrying a rectangle list triggers; every later
// sample must have that sample's size.
class KTPVVSEncoder : public VVideoEncoder,
                      public MEncoderQualityControl,
                      public MKTPEncoderFrameInfo,
                      public MKTPEncoderQualityMode,
                      public MKTPEncoderOpenCL {
    V_OBJECT(KTPVVSEncoder, VVideoEncoder, MEncoderQualityControl, MKTPEncoderFrameInfo, MKTPEncoderQualityMode,
        MKTPEncoderOpenCL)
public:
    // Tile types, as the bitstream numbers its tokens.
    enum : uint8_t {
        kTileFillBlack = 0,
        kTileFillWhite = 1,
        kTileFillColor = 2,
        kTileBitmaskBW = 3,
        kTileBitmaskColor = 4,
        kTileRepeatLeft = 5,
        kTileRepeatAbove = 6,
        kTileJpeg = 7,
        kTileJpegCached = 8,
        kTileJpegCacheSync = 9,
        kTileSkip = 10,
        kTileUnclassified = 0xFF,
    };
    static constexpr int32_t kCacheEntries = 50000;
    static constexpr int32_t kCacheBuckets = 65536;

    // One 8x8 tile of the screen.
    struct Tile {
        uint8_t dirty;
        uint8_t type;
        uint32_t hash;
        // Fill: R, G, B; bitmask: 8 row masks, or A (R, G, B), B (R, G, B)
        // and 8 row masks; JPEG: 192 coefficients, Y, Cb, Cr in natural order.
        union {
            uint8_t bytes[384];
            int16_t coefficients[192];
        } payload;
        uint16_t cacheIndex;
        int32_t cacheGeneration;
        uint64_t classifiedInFrame;
        uint8_t sent;
        uint8_t upToDate;
        uint8_t inPreviousRects;
    };

    KTPVVSEncoder();
    ~KTPVVSEncoder() override;

    VSmartPtr<VString> name() override;
    VResult setInputType(VMediaType* type) override;
    VResult pushSample(VMediaSample* sample, uint32_t flags) override;
    VSmartPtr<VMediaSample> pullSample() override;
    VSmartPtr<VArray> outputTypes() override;
    VSmartPtr<VMediaType> outputType() override;
    VResult setOutputType(VMediaType* type) override;

    // MEncoderQualityControl
    double quality() override;
    VResult setQuality(double quality) override;
    // MKTPEncoderFrameInfo
    bool hasPendingUpdates() override;
    // MKTPEncoderQualityMode
    void setQualityMode(int32_t mode) override;
    // MKTPEncoderOpenCL
    int32_t preferredInputType() override;
    bool supportsOpenCL() override;
    bool needsStagingDisabled() override;
    void setShouldUseOpenCL(bool shouldUse) override;
    void setVideoAdapterInfo(VObject* info) override;

    // Back to the state of a new encoder (not initialised, default quality
    // and configuration, no samples held, the cache empty), keeping only the
    // block cache's storage, which every frame size needs alike.
    void reset();

    // The processor information consulted at initialisation; the shared one
    // unless a test sets its own first.
    void setCPUInfo(VCPUInfo* info);

    // What tests inspect.
    bool isInitialized() const { return m_initialized; }
    int32_t qualityLevel() const { return m_level; }
    int32_t levelInForce() const { return m_levelInForce; }
    int32_t quantFactor() const { return m_quantFactor; }
    bool isCacheEnabled() const { return m_cacheEnabled; }
    int32_t cacheRingPosition() const { return m_ringPosition; }
    int32_t cacheGeneration() const { return m_generation; }
    int32_t columns() const { return m_columns; }
    int32_t rows() const { return m_rows; }
    const Tile& tileAt(int32_t column, int32_t row) const { return m_tiles[size_t(row) * m_columns + column]; }
    // The divisor of coefficient i (natural order) of the luminance or
    // chrominance table in force, before the reciprocal form.
    uint16_t divisor(bool luminance, int32_t i) const { return (luminance ? m_plainY : m_plainC)[i]; }
    bool isOpenCLActive() const { return m_openCLActive; }
    bool shouldUseOpenCL() const { return m_shouldUseOpenCL; }
    // The name of the OpenCL device in use, empty without one.
    std::string openCLDeviceName() const;

    // Runs the kernel over a box of the sample given in pixels (it starts on
    // a tile and is clipped to the frame) and takes its records into the tile
    // records: 0, -5 for a box starting beyond the frame, else -1. Only while
    // OpenCL is active.
    VResult encodeWithOpenCL(VMediaSample* sample, int64_t x0, int64_t y0, int64_t width, int64_t height);
    // Takes the kernel's records of the tiles of a box (tilesW x tilesH tiles
    // from column, row) into the tile records, as after each kernel run; 0,
    // or -1 at a record of no known type.
    VResult readTileRecords(const uint8_t* records, int32_t column, int32_t row, int32_t tilesW, int32_t tilesH);

private:
    struct CacheEntry {
        uint32_t hash;
        int16_t coefficients[192];
        int32_t generation;
        uint8_t count;
        // The entries of the same bucket, in insertion order.
        int32_t previous;
        int32_t next;
    };

    VResult initialize(VMediaSample* sample);
    void setQualityLevel(int32_t level);
    VResult setQuantFactor(int32_t factor, bool isForced);
    VResult encodeFrame(VMediaSample* sample, const VSampleInfoRects* rects);
    void markDirty(const VSampleInfoRects* rects);
    VResult classifyTile(int32_t column, int32_t row, const uint8_t* pixels, int64_t stride, const uint8_t* previous,
        int64_t previousStride);
    void computeCoefficients(Tile& tile, const uint8_t* origin, int64_t stride, int32_t w, int32_t h);
    void recomputeRowPending();
    VResult writeFrame(VBitStreamWriter* writer);
    VResult writeTiles(VBitStreamWriter* writer, int32_t chunk);
    VResult flushSkip(VBitStreamWriter* writer);
    VResult writeJpegTile(VBitStreamWriter* writer, int32_t column, int32_t row, int32_t chunk, bool cacheUpdate);
    bool cacheLookup(const Tile& tile, int32_t* entry);
    void cacheInsert(const Tile& tile, int32_t count);
    void cacheReset();
    void updateCacheHeuristic(double time);
    void setPreviousRects(const VSampleInfoRects* rects);
    void unlockPrevious();
    // The graphics-processor path.
    VResult initOpenCL();
    VResult initOpenCLDevice(KTPVVSEncoderOpenCLState* state);
    VResult writeQuantTable(const uint16_t* luminance, const uint16_t* chrominance);

    // Size and tiles.
    bool m_initialized = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_columns = 0;
    int32_t m_rows = 0;
    VSmartPtr<VMediaType> m_outputType;
    std::vector<Tile> m_tiles;
    std::vector<uint8_t> m_rowPending;
    // The tiles whose in-previous-rectangles byte is set.
    std::vector<uint32_t> m_inPreviousTiles;
    int32_t m_boxLeft = -1;
    int32_t m_boxTop = -1;
    int32_t m_boxRight = -1;
    int32_t m_boxBottom = -1;
    uint32_t m_skipRun = 0;
    uint64_t m_frameCounter = 0;

    // Quality.
    int32_t m_level = 5;
    int32_t m_qualityMode = 0;
    int32_t m_levelInForce = -1;
    int32_t m_quantFactor = 0;
    int32_t m_chunkBase = 2;
    bool m_factorChanged = false;
    bool m_cacheResetPending = false;
    bool m_invalidate = false;

    // Divisors: plain, and the reciprocal form the quantiser takes (four
    // rows of 64: reciprocal, correction, scale, shift).
    uint16_t m_plainY[64] = {};
    uint16_t m_plainC[64] = {};
    alignas(16) uint16_t m_divisorsY[256] = {};
    alignas(16) uint16_t m_divisorsC[256] = {};
    // The transform's work blocks: Y, Cb, Cr rows of 16 bytes.
    alignas(16) uint8_t m_samples[3][8][16] = {};
    alignas(16) int16_t m_workspace[64] = {};
    alignas(16) int16_t m_quantised[64] = {};
    KTPVVSHuffTables m_huffTables {};

    // The block cache.
    std::unique_ptr<CacheEntry[]> m_cache;
    // Per bucket, its first and last entry (-1 when empty).
    std::vector<int32_t> m_bucketFirst;
    std::vector<int32_t> m_bucketLast;
    // The buckets that went from empty to filled since the last reset, so
    // that a reset empties only those; once they are as many as the
    // buckets, it empties every bucket.
    std::vector<uint16_t> m_filledBuckets;
    int32_t m_ringPosition = 0;
    int32_t m_entriesInUse = 0;
    int32_t m_generation = 0;
    bool m_cacheEnabled = true;
    double m_cacheTimer = 0;
    int32_t m_cacheHits = 0;
    int32_t m_cacheMisses = 0;

    // Samples.
    VSmartPtr<VMediaSample> m_previousSample;
    bool m_previousLocked = false;
    VSmartPtr<VMediaSample> m_pendingOutput;

    bool m_shouldUseOpenCL = true;
    bool m_openCLActive = false;
    std::unique_ptr<KTPVVSEncoderOpenCLState> m_openCL;
    VSmartPtr<VObject> m_videoAdapterInfo;
    VSmartPtr<VCPUInfo> m_cpuInfo;
    bool m_useSSE2 = false;
};
