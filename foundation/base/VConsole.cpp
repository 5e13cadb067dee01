/*
 * Turns diagnostic text into UTF-8 and sends it to standard output. A print call builds its text
 * in a VConsoleLine on its own stack, either by appending bytes or by letting the format engine
 * append to it, and then passes the finished bytes to consoleOutputWrite in one call. Because the
 * line is local, callers on different threads share no buffer. The state they do share is
 * consoleVerbosity, which only the hex dump and the scope timer consult here.
 */
#include "foundation/base/VConsole.h"

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/text/VFormatEnginePrivate.h"
#include "foundation/text/VString.h"
#include "foundation/text/VUTF8.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

std::atomic<int32_t> consoleVerbosity { 3 };

namespace {

// One console write in the making, as UTF-8. Console text is formatted by the
// format engine straight into it: literal bytes of a C format go out
// unchanged, as they would to any byte stream.
class VConsoleLine {
public:
    VConsoleLine() : m_bytes(VTRawArray<char>::kGrowPowerOfTwo) { }

    // The format engine gets the line object as its output and delivers the pieces of the result
    // through these small calls. UTF-16 input goes through appendUnits for conversion, while bytes
    // are copied as they are.
    void literalUnits(const VUnichar* units, uint64_t count) { appendUnits(units, count); }
    void literalBytes(const char* bytes, uint64_t count) { appendBytes(bytes, count); }
    // The unit must be a whole character: it is converted alone, so half of a surrogate pair would
    // come out as the replacement character. The same holds for characterRepeated.
    void character(VUnichar unit) { appendUnits(&unit, 1); }
    void characterRepeated(VUnichar unit, uint64_t count)
    {
        for (uint64_t index = 0; index < count; ++index)
            appendUnits(&unit, 1);
    }
    void nullText() { appendBytes("(null)", 6); }
    void string(const VString* text)
    {
        // A null string adds nothing here; the text "(null)" comes from nullText alone.
        if (text)
            appendUnits(text->CFString().characters, text->CFString().length);
    }
    void characters(const VUnichar* units, uint64_t count) { appendUnits(units, count); }

    void appendBytes(const char* bytes, uint64_t count)
    {
        if (!count)
            return;
        uint64_t at = m_bytes.count();
        // The array grows first and items() is read afterwards, since growing may move the block.
        m_bytes.setCount(at + count);
        memcpy(m_bytes.items() + at, bytes, count);
    }

    void appendCString(const char* string) { appendBytes(string, strlen(string)); }

    void appendUnits(const VUnichar* units, uint64_t count)
    {
        while (count) {
            // The converter needs up to 6 bytes per unit; convert in slices so
            // that a long text does not need one huge block.
            uint64_t slice = count < 1024 ? count : 1024;
            uint64_t at = m_bytes.count();
            // Makes room for the worst case, 6144 bytes for a full slice of 1024 units; the count
            // is cut back to the bytes really written right after the conversion.
            m_bytes.setCount(at + slice * 6);
            uint64_t consumed = 0;
            uint64_t written = 0;
            bool complete = utf16ToUTF8(reinterpret_cast<uint8_t*>(m_bytes.items() + at), units, slice, &consumed,
                &written, true);
            m_bytes.setCount(at + written);
            if (!complete) {
                // A lone surrogate cannot be written as UTF-8; it shows as the
                // replacement character.
                if (consumed + 1 == slice && slice < count && units[consumed] >= 0xD800 && units[consumed] <= 0xDBFF) {
                    // A pair cut by the slice: take it in the next one.
                } else {
                    appendBytes("\xEF\xBF\xBD", 3);
                    ++consumed;
                }
            }
            // Each round makes progress. With 1500 units and a pair cut at the slice end, the
            // first round consumes 1023, and the next starts at the high surrogate with 477 left.
            // A lone surrogate is stepped over by the extra increment above.
            units += consumed;
            count -= consumed;
        }
    }

    void appendTimestamp()
    {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        struct tm local;
        time_t seconds = now.tv_sec;
        localtime_r(&seconds, &local);
        char stamp[32];
        int length = snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
            int(now.tv_nsec / 1000000));
        // snprintf answers the length it wanted, which may exceed the buffer, so the count is
        // limited to the 31 characters that fit before the terminator.
        if (length > 0)
            appendBytes(stamp, uint64_t(length) < sizeof stamp ? uint64_t(length) : sizeof stamp - 1);
    }

    void appendCFormat(const char* format, va_list arguments)
    {
        if (!format)
            return;
        VFormatEngineDetail::Arguments copied;
        // The engine reads from a copy, so the caller's list is not advanced and the caller still
        // ends its own list.
        va_copy(copied.list, arguments);
        VFormatEngine<VConsoleLine>::format(*this, format, UINT64_MAX, &copied);
        va_end(copied.list);
    }

    void appendFormat(const VString* format, va_list arguments)
    {
        if (!format)
            return;
        VFormatEngineDetail::Arguments copied;
        va_copy(copied.list, arguments);
        VFormatEngine<VConsoleLine>::format(*this, format->CFString().characters, format->CFString().length, &copied);
        va_end(copied.list);
    }

    void write() { consoleOutputWrite(m_bytes.items(), m_bytes.count()); }

private:
    VTRawArray<char> m_bytes;
};

void printCFormatLine(const char* format, va_list arguments)
{
    VConsoleLine line;
    line.appendTimestamp();
    line.appendCFormat(format, arguments);
    line.appendBytes("\n", 1);
    line.write();
}

int64_t monotonicNanoseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication, so that the product is computed in 64 bits whatever the
    // size of time_t.
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}

void consoleOutputWrite(const char* bytes, uint64_t length)
{
    // An empty line ends here, so callers need not check whether anything was appended.
    if (!bytes || !length)
        return;
    // The console's text output (foundation/text/VTextOutput.h) writes the
    // line to standard output in one piece; stdio's buffer goes first so that
    // the order is kept.
    void consoleTextOutputWrite(const char* bytes, uint64_t length);
    fflush(stdout);
    consoleTextOutputWrite(bytes, length);
}

void consolePrint(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    printCFormatLine(format, arguments);
    va_end(arguments);
}

void consoleVPrint(const char* format, va_list arguments)
{
    printCFormatLine(format, arguments);
}

void consolePrintString(const VString* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    consoleVPrintString(format, arguments);
    va_end(arguments);
}

void consoleVPrintString(const VString* format, va_list arguments)
{
    VConsoleLine line;
    line.appendTimestamp();
    line.appendFormat(format, arguments);
    line.appendBytes("\n", 1);
    line.write();
}

void consolePuts(const char* string)
{
    VConsoleLine line;
    // A null string still gives an empty line.
    if (string)
        line.appendCString(string);
    line.appendBytes("\n", 1);
    line.write();
}

void consoleWriteString(const VString* string)
{
    if (!string)
        return;
    VConsoleLine line;
    line.string(string);
    line.write();
}

void consolePrintObject(MObject* object)
{
    VConsoleLine line;
    if (!object) {
        line.appendBytes("NULL", 4);
    } else {
        VSmartPtr<VString> text;
        MObject::descriptionOfObject(object, text);
        line.string(text.get());
    }
    line.write();
}

void consoleHexDumpLevel(const void* bytes, uint64_t length, int32_t level)
{
    if (consoleVerbosity.load(std::memory_order_relaxed) < level || !bytes || !length)
        return;
    static const char hexDigits[] = "0123456789ABCDEF";
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    // A dump of 20 bytes gives two lines, at offsets 0000 and 0010; the second has count 4 and is
    // not padded, so its characters follow directly after its one hex group.
    for (uint64_t offset = 0; offset < length; offset += 16) {
        uint64_t count = length - offset < 16 ? length - offset : 16;
        // Offset (4 digits, more beyond 64 KB), two blanks, 4 groups of 8
        // digits and a blank, a blank and 16 characters.
        char text[96];
        int at = snprintf(text, sizeof text, "%4.4llX  ", static_cast<unsigned long long>(offset));
        for (uint64_t index = 0; index < count; ++index) {
            text[at++] = hexDigits[data[offset + index] >> 4];
            text[at++] = hexDigits[data[offset + index] & 15];
            if (index % 4 == 3)
                text[at++] = ' ';
        }
        text[at++] = ' ';
        for (uint64_t index = 0; index < count; ++index) {
            uint8_t byte = data[offset + index];
            // The byte is unsigned, as isprint requires a non-negative value; unprintable bytes
            // show as a dot and keep one column per byte.
            text[at++] = isprint(byte) ? char(byte) : '.';
        }
        text[at] = 0;
        consolePuts(text);
    }
}

void consoleHexDump(const void* bytes, uint64_t length)
{
    consoleHexDumpLevel(bytes, length, 2);
}

void vAssert(bool condition, const char* file, int line, const char* format, ...)
{
    if (condition)
        return;
    consolePrint("ASSERTION FAILED at %s:%d:", file, line);
    // The message is a second write without a timestamp of its own, so output from another thread
    // can fall between it and the location line.
    VConsoleLine message;
    va_list arguments;
    va_start(arguments, format);
    message.appendCFormat(format, arguments);
    va_end(arguments);
    message.appendBytes("\n", 1);
    message.write();
}

void vAssertNoMessage(bool condition, const char* file, int line)
{
    if (!condition)
        consolePrint("ASSERTION FAILED at %s:%d", file, line);
}

// Only the pointer is kept, so the name must outlive the timer. The monotonic clock keeps the
// measured time unaffected when the wall clock is set.
VScopeTimer::VScopeTimer(const char* name) : m_name(name), m_startNanoseconds(monotonicNanoseconds()) { }

VScopeTimer::~VScopeTimer()
{
    if (consoleVerbosity.load(std::memory_order_relaxed) >= 3)
        consolePrint("%s timeout %f", m_name, double(monotonicNanoseconds() - m_startNanoseconds) / 1e9);
}
