#pragma once

#include <cstddef>
#include <cstdint>

// Classification and conversion of ASCII characters and hexadecimal digits.
// Every function takes a UTF-16 code unit and tests it as an unsigned 16-bit
// value, so units outside ASCII never match a class.

using VUnichar = char16_t;

inline bool isPrintableASCII(VUnichar c) { return c >= 32 && c <= 126; }
inline bool isUpperASCII(VUnichar c) { return c >= 'A' && c <= 'Z'; }
inline bool isLowerASCII(VUnichar c) { return c >= 'a' && c <= 'z'; }
inline bool isAlphaASCII(VUnichar c) { return isUpperASCII(c) || isLowerASCII(c); }
inline bool isDigitASCII(VUnichar c) { return c >= '0' && c <= '9'; }
inline bool isAlphanumericASCII(VUnichar c) { return isDigitASCII(c) || isAlphaASCII(c); }

// Tab, line feed, carriage return and space; vertical tab and form feed are not
// white space here.
inline bool isWhitespaceCharacter(VUnichar c) { return c == 9 || c == 10 || c == 13 || c == 32; }

inline bool isHexDigit(VUnichar c)
{
    return isDigitASCII(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits are accepted for every base; letters from 'a' (or 'A') up to the
// letter for base - 1.
inline bool isDigitForBase(VUnichar c, int base)
{
    if (isDigitASCII(c))
        return true;
    if (base <= 10)
        return false;
    int last = base - 11;
    return (c >= 'a' && c <= 'a' + last) || (c >= 'A' && c <= 'A' + last);
}

inline int digitValue(VUnichar c)
{
    if (isDigitASCII(c))
        return c - '0';
    if (isLowerASCII(c))
        return c - 'a' + 10;
    if (isUpperASCII(c))
        return c - 'A' + 10;
    return -1;
}

inline VUnichar toUpperASCII(VUnichar c) { return isLowerASCII(c) ? VUnichar(c - 'a' + 'A') : c; }
inline VUnichar toLowerASCII(VUnichar c) { return isUpperASCII(c) ? VUnichar(c - 'A' + 'a') : c; }

// Callers test with isHexDigit first: other units give a meaningless value.
inline int hexDigitValue(VUnichar c)
{
    if (isDigitASCII(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

inline uint8_t hexCharactersToByte(VUnichar high, VUnichar low)
{
    return uint8_t((hexDigitValue(high) << 4) | hexDigitValue(low));
}

inline void byteToHexCharacters(uint8_t byte, VUnichar* out, bool upperCase)
{
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    out[0] = VUnichar(digits[byte >> 4]);
    out[1] = VUnichar(digits[byte & 0x0F]);
}

inline size_t UTF16Length(const VUnichar* units, size_t max)
{
    size_t n = 0;
    while (n < max && units[n])
        ++n;
    return n;
}

inline size_t nextPowerOfTwoAtLeast8(size_t n)
{
    size_t p = 8;
    while (p < n)
        p <<= 1;
    return p;
}
