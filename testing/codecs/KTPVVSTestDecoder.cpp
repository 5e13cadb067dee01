/*
 * Decodes a bit stream of regions made of 8 x 8 tiles into a B, G, R, 0xFF frame, failing with a
 * text at the first breach of the format. decode() reads the header and hands each region to
 * decodeRegion(), which reads a type per tile and paints it as a fill, a two-colour mask or a
 * transform block. Blocks arrive in steps: a tile keeps its coefficients, and a ring cache shares
 * them with other tiles. Frame, tiles, cache and quantisation carry over from one payload to the
 * next, so payloads must be decoded in the order they were sent.
 */
#include "testing/codecs/KTPVVSTestDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The typical Huffman tables of baseline JPEG: counts per code length 1..16,
// then the symbols in code order.
const uint8_t kDCLumaCounts[16] = { 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0 };
const uint8_t kDCChromaCounts[16] = { 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0 };
// Shared by both DC tables: each of their count rows adds up to 12, and a symbol is the number of
// value bits that follow.
const uint8_t kDCSymbols[12] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
const uint8_t kACLumaCounts[16] = { 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125 };
const uint8_t kACLumaSymbols[162] = { 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13,
    0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34,
    0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4,
    0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4,
    0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa };
const uint8_t kACChromaCounts[16] = { 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119 };
const uint8_t kACChromaSymbols[162] = { 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51,
    0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29,
    0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56,
    0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79,
    0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2,
    0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3,
    0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa };
// Natural index of each zigzag position.
const int32_t kZigzag[64] = { 0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34,
    27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38,
    31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63 };
// Stored row by row; decode() reads both quantisation tables transposed.
const int32_t kLumaQuant[64] = { 16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40,
    57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92, 49,
    64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99 };
const int32_t kChromaQuant[64] = { 17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99,
    99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99 };

// The ring wraps here. Each index stays below 65536 and so fits the 16 bits that a cache tile uses
// to name its entry.
constexpr int32_t kCacheSize = 50000;

// Holds the factors of the 8-point inverse cosine transform: sample position x first, frequency u
// second. The sqrt(0.5) for u = 0, together with the division by 4 in paintBlock(), gives the
// usual 8 x 8 scaling.
struct CosineTable {
    double c[8][8];
    CosineTable()
    {
        for (int32_t x = 0; x < 8; ++x) {
            for (int32_t u = 0; u < 8; ++u)
                c[x][u] = (u == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * x + 1) * u * M_PI / 16);
        }
    }
};
const CosineTable kCosines;

// Rounds before limiting: 255.6 becomes 256 and then 255. Without the limits the conversion to a
// byte would wrap 256 round to 0.
uint8_t clampByte(double value)
{
    long rounded = std::lround(value);
    return uint8_t(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
}

} // namespace

// Most significant bit first over a byte range.
class KTPVVSTestDecoder::Reader {
public:
    Reader(const uint8_t* bytes, size_t length) : m_bytes(bytes), m_bits(length * 8) { }
    // Reads all n bits or none: when too few are left, neither the position nor *value changes. n
    // may be at most 32. From the byte 0xB4 (1011 0100), read(2) gives 2 and a following read(3)
    // gives 6.
    bool read(int32_t n, uint32_t* value)
    {
        if (m_position + size_t(n) > m_bits)
            return false;
        uint32_t result = 0;
        for (int32_t i = 0; i < n; ++i, ++m_position)
            result = (result << 1) | ((m_bytes[m_position >> 3] >> (7 - (m_position & 7))) & 1);
        *value = result;
        return true;
    }
    size_t remaining() const { return m_bits - m_position; }

private:
    const uint8_t* m_bytes;
    size_t m_bits;
    size_t m_position = 0;
};

// Columns and rows are rounded up so that a partial tile at the edge counts: a width of 1366 gives
// 171 columns, the last showing 6 pixels. The paint methods clip to the frame.
KTPVVSTestDecoder::KTPVVSTestDecoder(int32_t width, int32_t height)
    : m_width(width)
    , m_height(height)
    , m_columns((width + 7) / 8)
    , m_rows((height + 7) / 8)
    , m_pixels(size_t(width) * height * 4, 0)
    , m_tiles(size_t(m_columns) * m_rows)
{
    // The fourth byte is set once here; the paint methods write only the other three.
    for (size_t i = 3; i < m_pixels.size(); i += 4)
        m_pixels[i] = 0xFF;
    // The order is fixed by the callers: decodeDC() uses tables 0 and 2, decodeAC() tables 1 and
    // 3, luminance first in each pair.
    const uint8_t* counts[4] = { kDCLumaCounts, kACLumaCounts, kDCChromaCounts, kACChromaCounts };
    const uint8_t* symbols[4] = { kDCSymbols, kACLumaSymbols, kDCSymbols, kACChromaSymbols };
    for (int32_t t = 0; t < 4; ++t) {
        Huffman& table = m_huffman[t];
        table.symbols = symbols[t];
        int32_t code = 0, index = 0;
        // Builds canonical codes: codes of one length are consecutive, and the next length starts
        // at twice the following code. For luminance DC, length 2 has the single code 00, length 3
        // starts at (0 + 1) << 1 = 2 and holds 010 to 110, and length 4 starts at (2 + 5) << 1 =
        // 14, which is 1110.
        for (int32_t length = 1; length <= 16; ++length) {
            table.firstCode[length] = code;
            table.count[length] = counts[t][length - 1];
            table.firstIndex[length] = index;
            code = (code + counts[t][length - 1]) << 1;
            index += counts[t][length - 1];
        }
    }
}

// Returns false so that a caller can record the reason and leave in one statement.
bool KTPVVSTestDecoder::fail(const char* why)
{
    m_error = why;
    return false;
}

bool KTPVVSTestDecoder::decode(const uint8_t* bytes, size_t length)
{
    // Only the error and the per-payload statistics start afresh. A failure further on does not
    // roll back tiles, cache entries or pixels already changed.
    m_error.clear();
    m_chunk = 0;
    m_reset = false;
    memset(m_tokenCounts, 0, sizeof(m_tokenCounts));
    Reader reader(bytes, length);
    uint32_t t, q, r;
    if (!reader.read(1, &t) || !reader.read(1, &q) || !reader.read(1, &r))
        return fail("short header");
    // Only the built-in tables are supported, so a stream announcing its own is refused.
    if (t)
        return fail("Huffman tables in the stream");
    if (r) {
        // Serial 0 marks an entry as empty, which breaks the link of each tile that pointed to it.
        // m_nextSerial is not restarted, so entries filled later do not take up the serials old
        // tiles still hold. The tiles keep their coefficients and can still be refined without a
        // cache update.
        m_reset = true;
        m_ring = 0;
        m_inUse = 0;
        for (Entry& entry : m_cache)
            entry.serial = 0;
    }
    if (q) {
        uint32_t factor;
        if (!reader.read(6, &factor))
            return fail("short quant factor");
        // 0 is refused because decodeJpeg() takes m_factor 0 to mean that no factor has arrived
        // yet.
        if (factor == 0)
            return fail("quant factor 0");
        m_factor = int32_t(factor);
        for (int32_t i = 0; i < 64; ++i) {
            // Swaps row and column: i = 1 reads entry 8, which is 12 for luminance. With factor 8
            // that gives 8 * 6 = 48 and a divisor of 6.0; with factor 1 the 6 is raised to 16, so
            // no divisor falls below 2.0.
            int32_t swapped = (i % 8) * 8 + i / 8;
            m_divisors[0][i] = std::clamp(m_factor * (kLumaQuant[swapped] >> 1), 16, 16384) / 8.0;
            m_divisors[1][i] = std::clamp(m_factor * (kChromaQuant[swapped] >> 1), 16, 16384) / 8.0;
        }
    }
    for (;;) {
        // Two bits precede each region: 0 announces one, 2 ends the list.
        uint32_t kind;
        if (!reader.read(2, &kind))
            return fail("no end marker");
        if (kind == 2)
            break;
        if (kind != 0)
            return fail("unknown region kind");
        if (!decodeRegion(reader))
            return false;
    }
    // The end marker must be followed by the 1 to 8 bits that complete a byte plus three more
    // bytes. If it ends 3 bits into a byte, 5 + 24 = 29 bits remain; if it ends on a byte
    // boundary, 32 do. The upper limit also lets the rest fit into one read.
    if (reader.remaining() < 25 || reader.remaining() > 32)
        return fail("padding of the wrong length");
    uint32_t padding;
    if (!reader.read(int32_t(reader.remaining()), &padding) || padding != 0)
        return fail("padding not zero");
    return true;
}

// Walks the region's tiles row by row. Each tile's type code decides how many bits follow, so one
// misread code would shift the rest of the stream; that is why the first error ends the decoding.
bool KTPVVSTestDecoder::decodeRegion(Reader& reader)
{
    uint32_t x, y, width, height, chunkBits;
    if (!reader.read(13, &x) || !reader.read(13, &y) || !reader.read(16, &width) || !reader.read(16, &height)
        || !reader.read(6, &chunkBits))
        return fail("short region header");
    // The position counts tiles while the size counts pixels: x = 2 with width 20 reaches pixel 36
    // and is refused in a frame 32 wide. An empty region is refused too, which keeps columns above
    // 0 for the division below.
    if (int64_t(x) * 8 + width > uint32_t(m_width) || int64_t(y) * 8 + height > uint32_t(m_height) || !width
        || !height)
        return fail("region outside the frame");
    // Stored less one, so 6 bits cover 1 to 64 coefficients per step.
    int32_t chunk = int32_t(chunkBits) + 1;
    m_chunk = chunk;
    int32_t columns = int32_t((width + 7) / 8), rows = int32_t((height + 7) / 8);
    int64_t total = int64_t(columns) * rows;
    for (int64_t index = 0; index < total;) {
        int32_t column = int32_t(x) + int32_t(index % columns);
        int32_t row = int32_t(y) + int32_t(index / columns);
        Tile& tile = m_tiles[size_t(row) * m_columns + column];
        uint32_t type;
        if (!reader.read(4, &type))
            return fail("short tile type");
        // Counted before the type is judged, so a reserved type shows up in the statistics as
        // well.
        ++m_tokenCounts[type];
        uint8_t bytes[14];
        switch (type) {
        case 0:
        case 1:
            // Replacing the tile drops its coefficients, and with a type other than 7, 8 or 9
            // decodeJpeg() will refuse to refine it until a new block arrives.
            tile = Tile();
            tile.type = int32_t(type);
            paintFill(column, row, type ? 0xFF : 0, type ? 0xFF : 0, type ? 0xFF : 0);
            break;
        case 2:
            for (int32_t i = 0; i < 3; ++i) {
                uint32_t value;
                if (!reader.read(8, &value))
                    return fail("short colour");
                bytes[i] = uint8_t(value);
            }
            tile = Tile();
            tile.type = 2;
            paintFill(column, row, bytes[0], bytes[1], bytes[2]);
            break;
        case 3:
        case 4: {
            // Type 3 carries eight mask rows in black and white. Type 4 puts two colours of three
            // bytes before them: 3 + 3 + 8 = 14.
            int32_t count = type == 3 ? 8 : 14;
            for (int32_t i = 0; i < count; ++i) {
                uint32_t value;
                if (!reader.read(8, &value))
                    return fail("short bitmask");
                bytes[i] = uint8_t(value);
            }
            tile = Tile();
            tile.type = int32_t(type);
            const uint8_t black[3] = { 0, 0, 0 }, white[3] = { 0xFF, 0xFF, 0xFF };
            if (type == 3)
                paintMask(column, row, black, white, bytes);
            else
                paintMask(column, row, bytes, bytes + 3, bytes + 6);
            break;
        }
        case 7:
            // Painted only when the whole step was decoded; a failure leaves the tile's old pixels
            // on the frame.
            if (!decodeJpeg(reader, tile, chunk))
                return false;
            paintBlock(column, row, tile);
            break;
        case 8: {
            uint32_t entryIndex;
            if (!reader.read(16, &entryIndex))
                return fail("short cache index");
            // The comparison with m_inUse comes first because it keeps the index inside m_cache,
            // which grows on demand and may be far smaller than kCacheSize.
            if (int32_t(entryIndex) >= m_inUse || !m_cache[entryIndex].serial)
                return fail("cache index the viewer lacks");
            const Entry& entry = m_cache[entryIndex];
            tile.type = 8;
            memcpy(tile.coefficients, entry.coefficients, sizeof(tile.coefficients));
            // The tile takes over the entry's progress along with its coefficients, so a later
            // refinement continues from there, and it notes index and serial so that a later sync
            // can find the entry.
            tile.sent = entry.count;
            tile.entry = int32_t(entryIndex);
            tile.serial = entry.serial;
            paintBlock(column, row, tile);
            break;
        }
        case 9: {
            // A sync fetches what another tile added to the shared entry. If two tiles use an
            // entry with 10 coefficients and one refines it to 20 with a cache update, the other
            // still has sent = 10 and may sync to 20. The tile must still be linked to that same
            // entry.
            if (!entryValid(tile))
                return fail("cache sync of a tile without a cache entry");
            const Entry& entry = m_cache[size_t(tile.entry)];
            if (entry.count <= tile.sent)
                return fail("cache sync without newer coefficients");
            tile.type = 9;
            memcpy(tile.coefficients, entry.coefficients, sizeof(tile.coefficients));
            tile.sent = entry.count;
            paintBlock(column, row, tile);
            break;
        }
        case 10: {
            uint32_t count;
            if (!reader.read(16, &count))
                return fail("short skip");
            // Skipped tiles keep their pixels and state. The count includes the current tile: 4 at
            // index 3 passes over 3 to 6 and goes on at 7, and continue avoids a further step.
            if (count == 0 || index + count > total)
                return fail("skip of 0 or past the region");
            index += count;
            continue;
        }
        default:
            return fail("reserved tile type");
        }
        ++index;
    }
    return true;
}

// An index alone is not enough, as the ring reuses places: a refilled entry has a new serial, so
// tiles linked to the old content no longer match.
bool KTPVVSTestDecoder::entryValid(const Tile& tile) const
{
    return tile.entry >= 0 && tile.serial && m_cache[size_t(tile.entry)].serial == tile.serial;
}

// Decodes one step of a block for all three components, then stores the result in the tile and,
// where asked, in the cache. A new block always takes a fresh cache place; a refinement extends
// the tile's own coefficients and writes them back only with the update bit.
bool KTPVVSTestDecoder::decodeJpeg(Reader& reader, Tile& tile, int32_t chunk)
{
    uint32_t first, update;
    if (!reader.read(1, &first) || !reader.read(1, &update))
        return fail("short block header");
    if (!m_factor)
        return fail("block before any quant factor");
    int32_t start, end;
    if (first) {
        if (update)
            return fail("new block refining the cache");
        memset(tile.coefficients, 0, sizeof(tile.coefficients));
        tile.sent = 0;
        // Position 0 is the DC value, read apart from the others, so the AC part starts at 1.
        start = 1;
    } else {
        bool isBlock = tile.type == 7 || tile.type == 8 || tile.type == 9;
        // sent counts the coefficients received, DC included; at 64 the block is complete and
        // there is nothing left to refine.
        if (!isBlock || tile.sent <= 0 || tile.sent >= 64)
            return fail("refinement of a tile without an open block");
        if (update && !entryValid(tile))
            return fail("cache update without a cache entry");
        start = tile.sent;
    }
    // With a chunk of 10, a new block covers positions 0 to 9 and the next refinement 10 to 19.
    // The last step is cut off at 64.
    end = std::min(tile.sent + chunk, 64);
    for (int32_t c = 0; c < 3; ++c) {
        int16_t* block = tile.coefficients + 64 * c;
        if (first) {
            int32_t dc;
            if (!decodeDC(reader, c == 0, &dc))
                return false;
            block[0] = int16_t(dc);
        }
        // A new block with a chunk of 1 consists of the DC value alone, and no AC symbol is read
        // for it.
        if (end >= 2 && !decodeAC(reader, c == 0, block, start, end))
            return false;
    }
    tile.type = 7;
    tile.sent = end;
    if (first) {
        // The cache grows as the ring first passes each place: a small
        // picture never pays for the whole of it.
        if (size_t(m_ring) >= m_cache.size())
            m_cache.resize(size_t(m_ring) + 1);
        // Once the ring has wrapped, this overwrites the oldest entry. The new serial invalidates
        // the links of tiles that used the old content.
        Entry& entry = m_cache[size_t(m_ring)];
        memcpy(entry.coefficients, tile.coefficients, sizeof(entry.coefficients));
        entry.count = end;
        entry.serial = m_nextSerial++;
        tile.entry = m_ring;
        tile.serial = entry.serial;
        m_ring = (m_ring + 1) % kCacheSize;
        m_inUse = std::min(m_inUse + 1, kCacheSize);
    } else if (update) {
        // The serial stays the same here, so other tiles linked to this entry remain valid and can
        // fetch the added coefficients with a sync.
        Entry& entry = m_cache[size_t(tile.entry)];
        memcpy(entry.coefficients, tile.coefficients, sizeof(entry.coefficients));
        entry.count = end;
    }
    return true;
}

// Extends the code bit by bit until it falls into the range of its length. With luminance DC, the
// bits 110 match nothing at lengths 1 and 2; at length 3 the code is 6, the offset 6 - 2 = 4, and
// the symbol is at index 1 + 4 = 5.
bool KTPVVSTestDecoder::decodeSymbol(Reader& reader, int32_t table, int32_t* symbol)
{
    const Huffman& huffman = m_huffman[table];
    int32_t code = 0;
    for (int32_t length = 1; length <= 16; ++length) {
        uint32_t bit;
        if (!reader.read(1, &bit))
            return fail("short Huffman code");
        code = (code << 1) | int32_t(bit);
        int32_t offset = code - huffman.firstCode[length];
        if (offset >= 0 && offset < huffman.count[length]) {
            *symbol = huffman.symbols[huffman.firstIndex[length] + offset];
            return true;
        }
    }
    return fail("invalid Huffman code");
}

// The result is the DC value itself; no value of a neighbouring block is added to it.
bool KTPVVSTestDecoder::decodeDC(Reader& reader, bool luminance, int32_t* value)
{
    int32_t n;
    if (!decodeSymbol(reader, luminance ? 0 : 2, &n))
        return false;
    if (n > 11)
        return fail("DC category above 11");
    // Bits with a leading 1 are the value, others stand for a negative one: with n = 3, 101 is 5,
    // while 010 is 2 - 7 = -5. Category 0 means the value 0 and has no bits.
    uint32_t bits = 0;
    if (n && !reader.read(n, &bits))
        return fail("short DC bits");
    *value = n == 0 ? 0 : bits < (1u << (n - 1)) ? int32_t(bits) - int32_t((1u << n) - 1) : int32_t(bits);
    return true;
}

// Fills zigzag positions first to end - 1. The high half of a symbol is the number of zeros to
// pass over, the low half the number of value bits: 0x23 skips 2 positions and then reads 3 bits.
bool KTPVVSTestDecoder::decodeAC(Reader& reader, bool luminance, int16_t* block, int32_t first, int32_t end)
{
    for (int32_t k = first; k < end;) {
        int32_t symbol;
        if (!decodeSymbol(reader, luminance ? 1 : 3, &symbol))
            return false;
        int32_t run = symbol >> 4, n = symbol & 15;
        if (n == 0) {
            // Ends this step early. The remaining positions keep the zeros that the new block was
            // cleared to, and the step still counts as sent up to its end.
            if (run == 0)
                return true;
            if (run != 15)
                return fail("invalid AC symbol");
            k += 16;
            // Sixteen zeros must be followed by a value inside the step; a tail of zeros has to be
            // written with the end symbol instead.
            if (k >= end)
                return fail("zero run past the chunk");
            continue;
        }
        if (n > 10)
            return fail("AC category above 10");
        k += run;
        // With k = 10 and end = 20, a run of 9 reaches position 19 and is accepted, a run of 10 is
        // not.
        if (k >= end)
            return fail("coefficient past the chunk");
        uint32_t bits;
        if (!reader.read(n, &bits))
            return fail("short AC bits");
        block[kZigzag[k]]
            = int16_t(bits < (1u << (n - 1)) ? int32_t(bits) - int32_t((1u << n) - 1) : int32_t(bits));
        // A value at the last position ends the loop by itself, and no end symbol is read after
        // it.
        ++k;
    }
    return true;
}

void KTPVVSTestDecoder::paintFill(int32_t column, int32_t row, uint8_t r, uint8_t g, uint8_t b)
{
    // The limits cut off the part of an edge tile that lies beyond the frame. Colours come in as
    // r, g, b and are stored in reverse order.
    for (int32_t y = row * 8; y < std::min(row * 8 + 8, m_height); ++y) {
        for (int32_t x = column * 8; x < std::min(column * 8 + 8, m_width); ++x) {
            uint8_t* p = &m_pixels[(size_t(y) * m_width + x) * 4];
            p[0] = b;
            p[1] = g;
            p[2] = r;
        }
    }
}

void KTPVVSTestDecoder::paintMask(
    int32_t column, int32_t row, const uint8_t a[3], const uint8_t b[3], const uint8_t masks[8])
{
    for (int32_t y = row * 8; y < std::min(row * 8 + 8, m_height); ++y) {
        for (int32_t x = column * 8; x < std::min(column * 8 + 8, m_width); ++x) {
            // Each byte masks one row, with its lowest bit at the left: 0x01 gives the leftmost
            // pixel colour b and the other seven colour a.
            const uint8_t* colour = (masks[y - row * 8] >> (x - column * 8)) & 1 ? b : a;
            uint8_t* p = &m_pixels[(size_t(y) * m_width + x) * 4];
            p[0] = colour[2];
            p[1] = colour[1];
            p[2] = colour[0];
        }
    }
}

// Rebuilds the whole tile from all coefficients received so far, using the divisors in force now.
// A tile painted under an earlier factor keeps its look until it is painted again.
void KTPVVSTestDecoder::paintBlock(int32_t column, int32_t row, const Tile& tile)
{
    double planes[3][64];
    for (int32_t c = 0; c < 3; ++c) {
        double coefficients[64];
        for (int32_t i = 0; i < 64; ++i)
            coefficients[i] = tile.coefficients[64 * c + i] * m_divisors[c == 0 ? 0 : 1][i];
        // Separable: the columns' vertical frequencies first, then each row's
        // horizontal ones.
        double rows[8][8];
        for (int32_t y = 0; y < 8; ++y) {
            for (int32_t u = 0; u < 8; ++u) {
                double sum = 0;
                for (int32_t v = 0; v < 8; ++v)
                    sum += kCosines.c[y][v] * coefficients[v * 8 + u];
                // Holds the column transform for sample row y and horizontal frequency u.
                // Splitting the transform takes 8 + 8 products per sample instead of 64.
                rows[y][u] = sum;
            }
        }
        for (int32_t y = 0; y < 8; ++y) {
            for (int32_t x = 0; x < 8; ++x) {
                double sum = 0;
                for (int32_t u = 0; u < 8; ++u)
                    sum += kCosines.c[x][u] * rows[y][u];
                // Moves the signed result to the 0 to 255 scale. A block with only a dequantised
                // DC of 80 gives 80 * 0.5 / 4 + 128 = 138 everywhere.
                planes[c][y * 8 + x] = sum / 4 + 128;
            }
        }
    }
    for (int32_t y = row * 8; y < std::min(row * 8 + 8, m_height); ++y) {
        for (int32_t x = column * 8; x < std::min(column * 8 + 8, m_width); ++x) {
            int32_t i = (y - row * 8) * 8 + (x - column * 8);
            // The colour planes got the same 128 added above, so it is taken off again to make
            // them signed around 0.
            double luma = planes[0][i], cb = planes[1][i] - 128, cr = planes[2][i] - 128;
            uint8_t* p = &m_pixels[(size_t(y) * m_width + x) * 4];
            // The full-range YCbCr conversion used with JPEG: luma 128 with cr 50 and cb 0 gives
            // red 198.1, stored as 198. Sums outside the byte range are limited by clampByte().
            p[2] = clampByte(luma + 1.402 * cr);
            p[1] = clampByte(luma - 0.344136 * cb - 0.714136 * cr);
            p[0] = clampByte(luma + 1.772 * cb);
        }
    }
}
