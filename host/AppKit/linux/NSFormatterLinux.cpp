/*
 * Classifies digits by ICU's Unicode category Nd, so non-ASCII digits count.
 */
#include "host/AppKit/NSFormatter.h"

#include <unicode/uchar.h>

bool NSFormatter::isDecimalDigit(char32_t character)
{
    return u_charType(UChar32(character)) == U_DECIMAL_DIGIT_NUMBER;
}
