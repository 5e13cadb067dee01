#pragma once

// The four processor routines of the tile transform: libjpeg-turbo's SSE2
// routines, global in its static library. Sample rows are arrays of row
// pointers; output rows of the colour conversion are written 16 bytes at a
// time and must be 16-byte aligned, as the DCT blocks and divisor tables.
extern "C" {
void jsimd_extbgrx_ycc_convert_sse2(unsigned int imageWidth, unsigned char** inputRows, unsigned char*** outputPlanes,
    unsigned int outputRow, int rowCount);
void jsimd_convsamp_sse2(unsigned char** sampleRows, unsigned int startColumn, short* workspace);
void jsimd_fdct_islow_sse2(short* data);
void jsimd_quantize_sse2(short* coefficients, short* divisors, short* workspace);
}
