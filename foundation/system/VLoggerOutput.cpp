/*
 * Turns log entries into text lines and delivers them to a stream, the console, memory or the
 * system log. Each write override goes through the shared writeLine, which builds the optional
 * head with writeTimestamp and the put helpers and then formats the message. Stream outputs gather
 * the line and its break in a VLoggerLineCollector and pass the bytes to whatever lineDestination
 * answers, which is how the debug output redirects them. The memory and system-log outputs write
 * into a string instead. Line buffers and cached stamp fields have no lock of their own, so
 * entries must come one at a time.
 */
#include "foundation/system/VLoggerOutput.h"

#include "foundation/base/VConsole.h"

#include "foundation/containers/VArray.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileOutputStream.h"
#include "foundation/text/VString.h"
#include "foundation/system/VLoggerWriteBehind.h"
#include "foundation/text/VTextOutput.h"
#include "foundation/threads/VTime.h"
#include "host/OSLog/VOSLog.h"
#include "host/base/VHostSettings.h"

#include <cstring>

namespace {

constexpr uint64_t kModuleWidth = 16;

// The local calendar fields of a whole second since 2001-01-01: year, month
// (1-12), day, hour, minute, second.
void localFields(int64_t secondSince2001, int32_t* fields)
{
    // The call fills day, month and year in that order, so the pointers are crossed to leave the
    // year at index 0.
    componentsFromTime(false, double(secondSince2001), &fields[2], &fields[1], &fields[0], &fields[3], &fields[4],
        &fields[5], nullptr);
}

// Writes digits of a non-negative value, zero-padded to width.
char* putDecimal(char* out, int64_t value, int width)
{
    char digits[24];
    int count = 0;
    // Unsigned arithmetic gives even the lowest int64_t a magnitude, where plain negation would
    // overflow. Digits are gathered lowest first and copied out in reverse: 42 at width 3 is
    // gathered as 2, 4, padded with one zero and written as 042.
    uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    do {
        digits[count++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *out++ = '-';
    for (int pad = count; pad < width; ++pad)
        *out++ = '0';
    while (count)
        *out++ = digits[--count];
    return out;
}

// Works as putDecimal does, with four bits to a digit: 0x1a2b at width 8 gives 00001a2b. The width
// pads but does not cut, so a caller with a small buffer must limit the value first.
char* putHex(char* out, uint64_t value, int width)
{
    static const char kDigits[] = "0123456789abcdef";
    char digits[16];
    int count = 0;
    do {
        digits[count++] = kDigits[value & 15];
        value >>= 4;
    } while (value);
    for (int pad = count; pad < width; ++pad)
        *out++ = '0';
    while (count)
        *out++ = digits[--count];
    return out;
}

}

// The private stream behind a stream output's line: it keeps what is written
// to it until the output hands it on.
class VLoggerLineCollector : public VOutputStream {
    V_OBJECT(VLoggerLineCollector, VOutputStream)
public:
    VResult write(const void* bytes, uint64_t length) override
    {
        // Appends at the old end, since one line arrives in several writes: the head parts, the
        // message and the line break.
        uint64_t start = m_bytes.count();
        m_bytes.setCount(start + length);
        memcpy(m_bytes.items() + start, bytes, length);
        return 0;
    }

    const uint8_t* bytes() const { return m_bytes.items(); }
    uint64_t length() const { return m_bytes.count(); }
    void clear() { m_bytes.setCount(0); }

private:
    VTRawArray<uint8_t> m_bytes { VTRawArray<uint8_t>::kGrowPowerOfTwo | VTRawArray<uint8_t>::kNeverShrink };
};

// VLoggerOutput

void VLoggerOutput::writeTimestamp(MTextOutput* output, double time)
{
    // The fraction is cut, not rounded, so 5.9996 gives second 5 and 999 milliseconds rather than
    // a four-digit 1000.
    int64_t whole = int64_t(time);
    int32_t milliseconds = int32_t((time - double(whole)) * 1000);
    // The calendar conversion runs only when the second changes; the starting INT64_MIN makes the
    // first entry convert.
    if (whole != m_stampSecond) {
        localFields(whole, m_stampFields);
        m_stampSecond = whole;
    }
    const int32_t* f = m_stampFields;
    char text[48];
    char* end = text;
    if (m_date) {
        if (!m_time)
            return;
        end = putDecimal(end, f[0], 4);
        *end++ = '-';
        end = putDecimal(end, f[1], 2);
        *end++ = '-';
        end = putDecimal(end, f[2], 2);
        *end++ = ' ';
    }
    end = putDecimal(end, f[3], 2);
    *end++ = ':';
    end = putDecimal(end, f[4], 2);
    *end++ = ':';
    end = putDecimal(end, f[5], 2);
    *end++ = '.';
    end = putDecimal(end, milliseconds, 3);
    (void)output->writeUTF8Bytes(text, uint64_t(end - text));
}

void VLoggerOutput::writeLine(MTextOutput* output, const VLogEntry* entry, const char* format, va_list arguments)
{
    if (m_date || m_time) {
        // Without a module column the time carries the brackets, as in [14:07:09.042]; with one,
        // the time stands bare before it.
        if (!m_module)
            (void)output->writeUTF8Bytes("[", 1);
        writeTimestamp(output, entry->time);
        if (!m_module)
            (void)output->writeUTF8Bytes("]", 1);
        (void)output->writeUTF8Bytes(" ", 1);
    }
    if (m_threadId) {
        // The low 32 bits need at most eight hex digits, so with the space nine of these bytes are
        // used.
        char text[16];
        char* end = putHex(text, entry->threadId & 0xffffffffu, 8);
        *end++ = ' ';
        (void)output->writeUTF8Bytes(text, uint64_t(end - text));
    }
    if (m_module && entry->module) {
        char text[kModuleWidth + 3];
        text[0] = '[';
        uint64_t length = strnlen(entry->module, kModuleWidth);
        // A cut inside a character would leave bad UTF-8 that a text sink
        // stops at, and the line would lose its closing bracket.
        if (length == kModuleWidth) {
            // With 15 ASCII letters and then a two-byte character, the byte at index 16 is a
            // continuation byte, so length drops to 15, where the lead byte ends the loop; a space
            // then fills the column. Index 16 can be read because 16 bytes without a terminator
            // came before it.
            while (length && (uint8_t(entry->module[length]) & 0xC0) == 0x80)
                --length;
        }
        memcpy(text + 1, entry->module, length);
        memset(text + 1 + length, ' ', kModuleWidth - length);
        text[kModuleWidth + 1] = ']';
        text[kModuleWidth + 2] = ' ';
        (void)output->writeUTF8Bytes(text, sizeof text);
    }
    if (m_object && entry->object)
        (void)output->writeCFormat("[%p] ", entry->object);
    va_list copied;
    // Formatting uses up a va_list, so it works on a copy and the caller's list stays usable.
    va_copy(copied, arguments);
    (void)output->writeCFormatV(format, copied);
    va_end(copied);
}

// VLoggerOutputStream

VLoggerOutputStream::VLoggerOutputStream(int32_t level, const VSmartPtr<VOutputStream>& stream)
    : VLoggerOutput(level), m_stream(stream)
{
    m_time = true;
    m_object = true;
    // Two text outputs are needed: this one carries finished bytes to the real stream, while
    // m_lineOutput fills the collector.
    m_textOutput = VTextToStream::textOutputWithStream(stream);
    m_collector = newObject<VLoggerLineCollector>();
    m_lineOutput = VTextToStream::textOutputWithStream(m_collector);
}

VLoggerOutputStream::~VLoggerOutputStream() = default;

VSmartPtr<VLoggerOutputStream> VLoggerOutputStream::outputWithStream(int32_t level, const VSmartPtr<VOutputStream>& stream)
{
    return newObject<VLoggerOutputStream>(level, stream);
}

VSmartPtr<VLoggerOutputStream> VLoggerOutputStream::outputWithFile(int32_t level, const VSmartPtr<VString>& path)
{
    // Appending is tried first so that an existing log is extended; a writing handle is asked for
    // only when that gives nothing.
    VSmartPtr<VFileHandle> handle = VFileHandle::fileHandleForAppendingAtPath(path);
    if (!handle)
        handle = VFileHandle::fileHandleForWritingAtPath(path);
    if (!handle)
        return nullptr;
    VSmartPtr<VOutputStream> stream = VFileOutputStream::outputStreamWithFileHandle(handle);
    return outputWithStream(level, newObject<VLoggerWriteBehind>(stream));
}

VResult VLoggerOutputStream::flush()
{
    // A stream without the flush interface is taken to hold nothing back and answers kVResultOK.
    MOutputStreamFlush* flushing = vCast<MOutputStreamFlush>(m_stream.get());
    return flushing ? flushing->flush() : VResult(kVResultOK);
}

VSmartPtr<VOutputStream> VLoggerOutputStream::outputStream() const
{
    return m_stream;
}

MTextOutput* VLoggerOutputStream::lineDestination()
{
    return m_textOutput.get();
}

void VLoggerOutputStream::write(const VLogEntry* entry, const char* format, va_list arguments)
{
    // The logger passes an entry to all outputs once one of them wants it, so each must test
    // again: an output at level 1 drops an entry of level 2 here.
    if (m_level < entry->level)
        return;
    VLoggerLineCollector* collector = static_cast<VLoggerLineCollector*>(m_collector.get());
    writeLine(m_lineOutput.get(), entry, format, arguments);
    (void)m_lineOutput->writeUTF8Bytes("\n", 1);
    // An entry logged while this line was being written has already handed
    // on everything gathered before it, so the order of the bytes is kept.
    if (MTextOutput* destination = lineDestination())
        (void)destination->writeUTF8Bytes(collector->bytes(), collector->length());
    // Without this the next line would begin with these bytes again.
    collector->clear();
}

// VLoggerOutputStdErr, VLoggerOutputStdOut

VLoggerOutputStdErr::VLoggerOutputStdErr(int32_t level)
    : VLoggerOutputStream(level, VFileOutputStream::outputStreamWithFileHandle(VFileHandle::fileHandleWithStandardError()))
{
}

VLoggerOutputStdOut::VLoggerOutputStdOut(int32_t level)
    : VLoggerOutputStream(level, VFileOutputStream::outputStreamWithStandardOutput())
{
}

// VLoggerOutputDebug

VLoggerOutputDebug::VLoggerOutputDebug(MTextOutput* textOutput, int32_t level, bool threadId, bool module)
    : VLoggerOutputStream(level, nullptr), m_debugTextOutput(textOutput)
{
    // The base constructor has already switched on time and object address. It got no stream,
    // because lineDestination answers the console's text output instead.
    m_threadId = threadId;
    m_module = module;
}

VLoggerOutputDebug::~VLoggerOutputDebug() = default;

void VLoggerOutputDebug::write(const VLogEntry* entry, const char* format, va_list arguments)
{
    // The verbosity is read for each entry, so a change applies from the next one; the level is
    // tested in the base write.
    if (consoleVerbosity.load(std::memory_order_relaxed) <= 0)
        return;
    VLoggerOutputStream::write(entry, format, arguments);
}

MTextOutput* VLoggerOutputDebug::lineDestination()
{
    return m_debugTextOutput.get();
}

// VLoggerOutputMemory

VLoggerOutputMemory::VLoggerOutputMemory(int64_t maxLines)
    : VLoggerOutput(kVLogLevelDebug), m_maxLines(maxLines), m_lines(VMutableArray::array())
{
    m_time = true;
    m_date = true;
    m_threadId = true;
    m_module = true;
    m_object = true;
    m_textOutput = VTextToString::textOutputWithString(VMutableString::string());
}

VLoggerOutputMemory::~VLoggerOutputMemory() = default;

VSmartPtr<VMutableArray> VLoggerOutputMemory::lines() const
{
    return m_lines;
}

void VLoggerOutputMemory::write(const VLogEntry* entry, const char* format, va_list arguments)
{
    writeLine(m_textOutput.get(), entry, format, arguments);
    m_lines->addObject(m_textOutput->string());
    // With a limit of 500, the 501st line pushes out index 0, the oldest. A limit of 0 or less
    // keeps every line.
    while (m_maxLines > 0 && m_lines->count() > m_maxLines)
        m_lines->removeObjectAtIndex(0);
    // The array now holds the string just written to, so the next entry needs a new one; clearing
    // the old one would empty the kept line.
    m_textOutput->setString(VMutableString::string());
}

// VLoggerOutputOSLog

VLoggerOutputOSLog::VLoggerOutputOSLog(int32_t level) : VLoggerOutput(level)
{
    m_time = true;
    m_object = true;
    m_textOutput = VTextToString::textOutputWithString(VMutableString::string());
}

VLoggerOutputOSLog::~VLoggerOutputOSLog() = default;

void VLoggerOutputOSLog::write(const VLogEntry* entry, const char* format, va_list arguments)
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    // Version 10.10 stops here, 10.11 passes, and 11.0 passes by its major number alone.
    if (major < 10 || (major == 10 && minor < 11))
        return;
    if (m_level < entry->level)
        return;
    // This is the live string that the text output appends to, so the line can be read from it
    // after writeLine. It is emptied at the end for reuse, or the next entry would follow on from
    // this one.
    VSmartPtr<VMutableString> line = m_textOutput->string();
    writeLine(m_textOutput.get(), entry, format, arguments);
    const char* text = line->UTF8String();
    VOSLog::write(text ? text : "");
    line->removeAllCharacters();
}
