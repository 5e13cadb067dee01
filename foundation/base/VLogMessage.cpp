/*
 * Funnels every kind of log entry into the shared logger. The variadic calls pack their arguments
 * into a va_list and go through logMessageV, which hands them on with the level placed first.
 * Objects and hex dumps are first reduced to an ordinary formatted message, so they take the same
 * path.
 */
#include "foundation/base/VLogMessage.h"

#include "foundation/base/VMemory.h"
#include "foundation/system/VLogger.h"

#include <cctype>
#include <cstring>

namespace {

constexpr uint64_t kHexDumpLineBytes = 16;
constexpr char kActionPrefix[] = "action: ";
constexpr uint64_t kStackFormatBytes = 512;

char hexDigit(unsigned value)
{
    return "0123456789ABCDEF"[value & 15];
}

}

void logMessageV(const char* module, const void* object, int32_t level, const char* format, va_list arguments)
{
    VLogger::logShared(level, module, object, format, arguments);
}

void logMessage(const char* module, const void* object, int32_t level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    logMessageV(module, object, level, format, arguments);
    va_end(arguments);
}

void logAction(const char* module, const void* object, const char* format, ...)
{
    if (!format)
        return;
    uint64_t prefixLength = sizeof kActionPrefix - 1;
    uint64_t formatLength = strlen(format);
    char stackFormat[kStackFormatBytes];
    uint64_t needed = prefixLength + formatLength + 1;
    // The prefix takes 8 bytes and the terminator 1, so formats of up to 503 characters fit the
    // stack buffer and longer ones go to the heap.
    char* joined = needed <= sizeof stackFormat ? stackFormat : static_cast<char*>(allocateMemory(needed));
    memcpy(joined, kActionPrefix, prefixLength);
    // The extra byte copies the format's own terminator, which ends the joined string.
    memcpy(joined + prefixLength, format, formatLength + 1);
    va_list arguments;
    va_start(arguments, format);
    logMessageV(module, object, 2, joined, arguments);
    va_end(arguments);
    // Only a heap buffer may be freed, and only after the logging call has finished reading it.
    if (joined != stackFormat)
        freeMemory(joined);
}

void logObject(const char* module, const void* object, int32_t level, MObject* value)
{
    logMessage(module, object, level, "%N", value);
}

void logHexDump(const char* module, const void* object, int32_t level, const void* bytes, uint64_t length)
{
    if (!bytes || !length)
        return;
    const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
    // Offset (at least four digits), two spaces, 16 bytes in hex with three
    // group spaces, two spaces, 16 characters and the terminator.
    char line[24 + 2 + 32 + 3 + 2 + 16 + 1];
    for (uint64_t offset = 0; offset < length; offset += kHexDumpLineBytes) {
        // The last line may be short: a length of 20 gives one line of 16 bytes and one of 4.
        uint64_t count = length - offset < kHexDumpLineBytes ? length - offset : kHexDumpLineBytes;
        char* out = line;
        char digits[16];
        int digitCount = 0;
        uint64_t value = offset;
        // Digits come out lowest first and are written back in reverse. Offset 16 yields '0' then
        // '1', is padded with two zeros and prints as "0010". Running the body before the test
        // gives offset 0 a digit too.
        do {
            digits[digitCount++] = hexDigit(unsigned(value & 15));
            value >>= 4;
        } while (value);
        for (int pad = digitCount; pad < 4; ++pad)
            *out++ = '0';
        while (digitCount)
            *out++ = digits[--digitCount];
        *out++ = ' ';
        *out++ = ' ';
        for (uint64_t i = 0; i < count; ++i) {
            if (i && i % 4 == 0)
                *out++ = ' ';
            *out++ = hexDigit(cursor[offset + i] >> 4);
            *out++ = hexDigit(cursor[offset + i]);
        }
        *out++ = ' ';
        // The loop puts a space before a group, never after the last one, so a line ending on a
        // full group gets its second space here.
        if (count % 4 == 0)
            *out++ = ' ';
        for (uint64_t i = 0; i < count; ++i) {
            // The unsigned type matters: isprint is undefined for the negative values a plain char
            // could give.
            unsigned char character = cursor[offset + i];
            *out++ = isprint(character) ? char(character) : '.';
        }
        *out = 0;
        // The line is passed as an argument, not as the format, because its character column may
        // contain percent signs.
        logMessage(module, object, level, "%s", line);
    }
}
