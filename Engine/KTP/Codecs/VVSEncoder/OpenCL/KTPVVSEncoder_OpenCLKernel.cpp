#include "Engine/KTP/Codecs/VVSEncoder/OpenCL/KTPVVSEncoder_OpenCL.h"

// The tile classifier and transform, built for the device at set-up.
//
// One work-group of 64 items handles tilesPerWorkgroup tiles of the
// rectangle, eight per pass: item l reads row l & 7 of tile l >> 3. The rows'
// flags and colours are combined in local memory, pairwise, within each
// tile; then every tile of the pass that needs a DCT is transformed by all 64
// items together (item l is coefficient l). Each tile writes one record of
// bytesPerTile bytes at its index in the rectangle.
const char* const kKTPVVSOpenCLProgram = R"CLC(
#define ROW_WHITE 0x01
#define ROW_BLACK 0x02
#define ROW_COLOUR0 0x10
#define ROW_UNCHANGED 0x20

#define COLOURS_ONE 0
#define COLOURS_TWO 1
#define COLOURS_MANY 2

#define CONST_BITS 13
#define PASS1_BITS 2

__constant sampler_t kPixels = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

uint pixelAt(__read_only image2d_t image, int x, int y)
{
    float4 c = read_imagef(image, kPixels, (int2)(x, y));
    return (convert_uint(c.x * 255.0f) << 16) | (convert_uint(c.y * 255.0f) << 8) | convert_uint(c.z * 255.0f);
}

int descale(int x, int n)
{
    return (x + (1 << (n - 1))) >> n;
}

// The accurate integer DCT of eight values step apart: the first pass keeps
// PASS1_BITS extra bits, the second removes them.
void fdct8(__local int* d, int step, int pass)
{
    int tmp0 = d[0] + d[7 * step];
    int tmp7 = d[0] - d[7 * step];
    int tmp1 = d[step] + d[6 * step];
    int tmp6 = d[step] - d[6 * step];
    int tmp2 = d[2 * step] + d[5 * step];
    int tmp5 = d[2 * step] - d[5 * step];
    int tmp3 = d[3 * step] + d[4 * step];
    int tmp4 = d[3 * step] - d[4 * step];

    int tmp10 = tmp0 + tmp3;
    int tmp13 = tmp0 - tmp3;
    int tmp11 = tmp1 + tmp2;
    int tmp12 = tmp1 - tmp2;
    int shift = pass == 0 ? CONST_BITS - PASS1_BITS : CONST_BITS + PASS1_BITS;
    if (pass == 0) {
        d[0] = (tmp10 + tmp11) << PASS1_BITS;
        d[4 * step] = (tmp10 - tmp11) << PASS1_BITS;
    } else {
        d[0] = descale(tmp10 + tmp11, PASS1_BITS);
        d[4 * step] = descale(tmp10 - tmp11, PASS1_BITS);
    }
    int z1 = (tmp12 + tmp13) * 4433;
    d[2 * step] = descale(z1 + tmp13 * 6270, shift);
    d[6 * step] = descale(z1 - tmp12 * 15137, shift);

    z1 = tmp4 + tmp7;
    int z2 = tmp5 + tmp6;
    int z3 = tmp4 + tmp6;
    int z4 = tmp5 + tmp7;
    int z5 = (z3 + z4) * 9633;
    tmp4 *= 2446;
    tmp5 *= 16819;
    tmp6 *= 25172;
    tmp7 *= 12299;
    z1 *= -7373;
    z2 *= -20995;
    z3 = z3 * -16069 + z5;
    z4 = z4 * -3196 + z5;
    d[7 * step] = descale(tmp4 + z1 + z3, shift);
    d[5 * step] = descale(tmp5 + z2 + z4, shift);
    d[3 * step] = descale(tmp6 + z2 + z3, shift);
    d[step] = descale(tmp7 + z1 + z4, shift);
}

void putRGB(__global uchar* out, uint pixel)
{
    out[0] = (uchar)(pixel >> 16);
    out[1] = (uchar)(pixel >> 8);
    out[2] = (uchar)pixel;
}

__kernel void EncodeVectorized(uint in_tilesPerWorkgroup, uint in_bytesPerTile, __global uchar* out_data,
    __read_only image2d_t image, __read_only image2d_t lastImage, uint checkLastImage, uint rectX0, uint rectY0,
    uint rectW, uint rectH, __global const uint* quantTable)
{
    __local uint pixels[8][64];
    __local uchar flags[64];
    __local uchar colours[64];
    __local uint second[64];
    __local uint blockTiles[8];
    __local uint blockCount;
    __local int block[3][64];
    __local uint hashes[64];

    const uint l = get_local_id(1);
    const uint t = l >> 3;
    const uint r = l & 7;
    const uint tilesW = (rectW + 7) >> 3;
    const uint tilesH = (rectH + 7) >> 3;
    const uint total = tilesW * tilesH;
    const uint first = get_group_id(0) * in_tilesPerWorkgroup;

    // The same for every item of the group, so the barriers below stay uniform.
    const uint left = first < total ? total - first : 0;
    const uint passes = min(in_tilesPerWorkgroup / 8, (left + 7) / 8);
    for (uint pass = 0; pass < passes; ++pass) {
        const uint n = first + pass * 8 + t;
        const bool exists = n < total;
        const int x0 = (int)(rectX0 + (n % tilesW) * 8);
        const int y0 = (int)(rectY0 + (n / tilesW) * 8);

        uchar rowFlags = ROW_WHITE | ROW_BLACK | ROW_COLOUR0 | (checkLastImage ? ROW_UNCHANGED : 0);
        uchar rowColours = COLOURS_ONE;
        uint rowSecond = 0;
        uchar mask = 0;
        uint colour0 = 0;
        if (exists) {
            colour0 = pixelAt(image, x0, y0);
            for (int c = 0; c < 8; ++c) {
                uint p = pixelAt(image, x0 + c, y0 + (int)r);
                pixels[t][r * 8 + c] = p;
                if (p != 0xFFFFFF)
                    rowFlags &= ~ROW_WHITE;
                if (p != 0)
                    rowFlags &= ~ROW_BLACK;
                // A row stops comparing at its first changed pixel.
                if ((rowFlags & ROW_UNCHANGED) && p != pixelAt(lastImage, x0 + c, y0 + (int)r))
                    rowFlags &= ~ROW_UNCHANGED;
                if (p == colour0) {
                    mask |= (uchar)(1 << c);
                } else {
                    rowFlags &= ~ROW_COLOUR0;
                    if (rowColours == COLOURS_ONE) {
                        rowColours = COLOURS_TWO;
                        rowSecond = p;
                    } else if (p != rowSecond) {
                        rowColours = COLOURS_MANY;
                    }
                }
            }
        }
        flags[l] = rowFlags;
        colours[l] = rowColours;
        second[l] = rowSecond;
        barrier(CLK_LOCAL_MEM_FENCE);

        // Rows combined pairwise: 0+1, 2+3 ...; then 0+2, 4+6; then 0+4.
        for (uint s = 1; s < 8; s <<= 1) {
            if ((r & (2 * s - 1)) == 0) {
                flags[l] &= flags[l + s];
                uchar a = colours[l], b = colours[l + s];
                if (a == COLOURS_MANY || b == COLOURS_MANY) {
                    colours[l] = COLOURS_MANY;
                } else if (a == COLOURS_ONE) {
                    colours[l] = b;
                    second[l] = second[l + s];
                } else if (b == COLOURS_TWO && second[l + s] != second[l]) {
                    colours[l] = COLOURS_MANY;
                }
            }
            barrier(CLK_LOCAL_MEM_FENCE);
        }

        const uint head = t * 8;
        uchar tileFlags = flags[head];
        uint colour1 = second[head];
        uchar type = 7;
        bool invert = false;
        if (tileFlags & ROW_BLACK) {
            type = 0;
        } else if (tileFlags & ROW_WHITE) {
            type = 1;
        } else if (tileFlags & ROW_COLOUR0) {
            type = 2;
        } else if (tileFlags & ROW_UNCHANGED) {
            type = 10;
        } else if (colours[head] == COLOURS_TWO) {
            if (colour0 == 0 && colour1 == 0xFFFFFF) {
                type = 3;
                invert = true;
            } else if (colour0 == 0xFFFFFF && colour1 == 0) {
                type = 3;
            } else {
                type = 4;
                invert = true;
            }
        }
        if (exists) {
            __global uchar* record = out_data + (size_t)n * in_bytesPerTile;
            uchar rowMask = invert ? (uchar)~mask : mask;
            if (r == 0) {
                record[0] = type;
                if (type == 2) {
                    putRGB(record + 1, colour0);
                } else if (type == 4) {
                    putRGB(record + 1, colour0);
                    putRGB(record + 4, colour1);
                }
            }
            if (type == 3)
                record[1 + r] = rowMask;
            else if (type == 4)
                record[7 + r] = rowMask;
        }
        if (l == 0)
            blockCount = 0;
        barrier(CLK_LOCAL_MEM_FENCE);
        if (exists && r == 0 && type == 7)
            blockTiles[atomic_inc(&blockCount)] = t;
        barrier(CLK_LOCAL_MEM_FENCE);

        const uint blocks = blockCount;
        for (uint j = 0; j < blocks; ++j) {
            const uint k = blockTiles[j];
            uint p = pixels[k][l];
            float R = (float)(p >> 16), G = (float)((p >> 8) & 0xFF), B = (float)(p & 0xFF);
            // Rounded to nearest: truncation after adding one half.
            int Y = clamp(convert_int(0.29900f * R + 0.58700f * G + 0.11400f * B + 0.5f), 0, 255);
            int Cb = clamp(convert_int(-0.16874f * R - 0.33126f * G + 0.50000f * B + 128.5f), 0, 255);
            int Cr = clamp(convert_int(0.50000f * R - 0.41869f * G - 0.08131f * B + 128.5f), 0, 255);
            block[0][l] = Y - 128;
            block[1][l] = Cb - 128;
            block[2][l] = Cr - 128;
            barrier(CLK_LOCAL_MEM_FENCE);
            if (l < 24)
                fdct8(&block[l >> 3][(l & 7) * 8], 1, 0);
            barrier(CLK_LOCAL_MEM_FENCE);
            if (l < 24)
                fdct8(&block[l >> 3][l & 7], 8, 1);
            barrier(CLK_LOCAL_MEM_FENCE);

            __global uchar* record = out_data + (size_t)(first + pass * 8 + k) * in_bytesPerTile;
            uint divisors = quantTable[l];
            int q[3];
            for (int c = 0; c < 3; ++c) {
                int value = clamp(block[c][l], -8192, 8176);
                int divisor = (int)(c == 0 ? divisors >> 16 : divisors & 0xFFFF);
                q[c] = value / divisor;
                __global uchar* at = record + 2 + (c * 64 + l) * 2;
                at[0] = (uchar)q[c];
                at[1] = (uchar)(q[c] >> 8);
            }
            hashes[l] = rotate(((uint)q[0] << 20) | ((uint)q[1] << 10) | (uint)q[2], l & 31);
            barrier(CLK_LOCAL_MEM_FENCE);
            for (uint s = 32; s > 0; s >>= 1) {
                if (l < s)
                    hashes[l] ^= hashes[l + s];
                barrier(CLK_LOCAL_MEM_FENCE);
            }
            if (l == 0) {
                uint hash = hashes[0];
                record[386] = (uchar)hash;
                record[387] = (uchar)(hash >> 8);
                record[388] = (uchar)(hash >> 16);
                record[389] = (uchar)(hash >> 24);
            }
            barrier(CLK_LOCAL_MEM_FENCE);
        }
    }
}
)CLC";
