#pragma once

#include "foundation/base/VCharacters.h"

#include <cstdint>

// The foundation's own conversions between UTF-8 bytes, UTF-16 units and code
// points, for text that crosses a byte boundary without a string: raw UTF-8
// appended to a string, C strings printed by the format engine, text outputs
// and inputs on byte streams.
//
// Their validity rules are the foundation's own and more lenient than those of
// the string makers: overlong forms are accepted, and so is any value of a
// 3-byte sequence led by 0xEE or 0xEF. Bad input is reported on the console
// (see each function). Out pointers for counts may be null. The output buffers
// are the caller's: at least one unit per input byte for utf8ToUTF16, one code
// point per byte for utf8ToUTF32, 6 bytes per unit for utf16ToUTF8. No state;
// any thread.

// 1 to 6 by the lead byte; -1 for a continuation byte, 0xFE and 0xFF.
int64_t utf8SequenceLength(uint8_t lead);

// Decodes all the bytes. On failure nothing more is converted, the count is
// not stored, and the input's hex dump and the failure text are printed.
bool utf8ToUTF16(VUnichar* out, const uint8_t* bytes, uint64_t length, uint64_t* unitCount);

// The same walk without surrogate or range checks: one code point per sequence.
bool utf8ToUTF32(uint32_t* out, const uint8_t* bytes, uint64_t length, uint64_t* codePointCount);

// Encodes the units; stops at a lone surrogate, or at the first unit beyond
// ASCII when allowNonASCII is false. consumed receives the units converted
// (on failure the index of the unit that failed). No console report.
bool utf16ToUTF8(uint8_t* out, const VUnichar* units, uint64_t count, uint64_t* consumed, uint64_t* written,
    bool allowNonASCII);

// Writes the shortest form (1 to 6 bytes) at out + *position and advances
// *position; false, writing nothing, for a value with the top bit set.
bool utf8EncodeCodePoint(uint32_t codePoint, uint8_t* out, uint64_t* position);

// The number of sequences, or -1 (after a console report) for a bad one.
int64_t utf8CharacterCount(const uint8_t* bytes, uint64_t length);
