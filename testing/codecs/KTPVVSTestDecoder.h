#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Decodes the tile bitstream of the screen codec strictly: any token that
// the rules do not allow (a reserved type, a skip past the region, a
// refinement of a tile holding no block, a cache index the viewer lacks,
// non-zero padding) fails the frame with a text saying why. The frame is kept
// as B, G, R, 0xFF pixels, width x 4 bytes a row.
class KTPVVSTestDecoder {
public:
    KTPVVSTestDecoder(int32_t width, int32_t height);

    // True when the frame parsed; error() tells what failed otherwise.
    bool decode(const uint8_t* bytes, size_t length);
    const std::string& error() const { return m_error; }

    const std::vector<uint8_t>& pixels() const { return m_pixels; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    int32_t quantFactor() const { return m_factor; }
    // Zigzag positions the tile holds (64 for a complete block; 0 for tiles
    // that are not blocks).
    int32_t sentAt(int32_t column, int32_t row) const { return m_tiles[size_t(row) * m_columns + column].sent; }
    // The tile's last token type, -1 before any.
    int32_t typeAt(int32_t column, int32_t row) const { return m_tiles[size_t(row) * m_columns + column].type; }
    // Per frame: token counts by type, the chunk (0 without a region), the reset bit.
    const int32_t* tokenCounts() const { return m_tokenCounts; }
    int32_t chunk() const { return m_chunk; }
    bool cacheWasReset() const { return m_reset; }
    // The coefficients of a tile (Y, Cb, Cr; natural order).
    const int16_t* coefficientsAt(int32_t column, int32_t row) const
    {
        return m_tiles[size_t(row) * m_columns + column].coefficients;
    }

private:
    struct Tile {
        int32_t type = -1;
        int32_t sent = 0;
        int16_t coefficients[192] = {};
        // The cache entry the tile refers to and that entry's serial then.
        int32_t entry = -1;
        uint64_t serial = 0;
    };
    struct Entry {
        int16_t coefficients[192];
        int32_t count = 0;
        uint64_t serial = 0;
    };
    class Reader;

    bool fail(const char* why);
    bool decodeRegion(Reader& reader);
    bool decodeJpeg(Reader& reader, Tile& tile, int32_t chunk);
    bool decodeDC(Reader& reader, bool luminance, int32_t* value);
    bool decodeAC(Reader& reader, bool luminance, int16_t* block, int32_t first, int32_t end);
    bool decodeSymbol(Reader& reader, int32_t table, int32_t* symbol);
    void paintFill(int32_t column, int32_t row, uint8_t r, uint8_t g, uint8_t b);
    void paintMask(int32_t column, int32_t row, const uint8_t a[3], const uint8_t b[3], const uint8_t masks[8]);
    void paintBlock(int32_t column, int32_t row, const Tile& tile);
    bool entryValid(const Tile& tile) const;

    int32_t m_width;
    int32_t m_height;
    int32_t m_columns;
    int32_t m_rows;
    std::vector<uint8_t> m_pixels;
    std::vector<Tile> m_tiles;
    std::vector<Entry> m_cache;
    int32_t m_ring = 0;
    int32_t m_inUse = 0;
    uint64_t m_nextSerial = 1;
    int32_t m_factor = 0;
    double m_divisors[2][64] = {};
    int32_t m_chunk = 0;
    bool m_reset = false;
    int32_t m_tokenCounts[16] = {};
    std::string m_error;
    // Canonical decoding tables: per table and code length, the first code,
    // the number of codes and the index of the first symbol.
    struct Huffman {
        int32_t firstCode[17];
        int32_t count[17];
        int32_t firstIndex[17];
        const uint8_t* symbols;
    } m_huffman[4];
};
