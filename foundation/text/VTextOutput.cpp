/*
 * Turns strings, raw UTF-8, single characters and formats into a small set of write operations,
 * with one implementation that appends to a mutable string and one that encodes into an output
 * stream. The shared base runs the format engine over a small sink, which feeds the formatted
 * pieces back into the same output's virtual methods. The stream version converts UTF-16 through a
 * stack buffer and keeps no text between calls, so both halves of a surrogate pair must arrive in
 * one call. The target or stream has to be set before writing. A console output on standard output
 * is made on demand.
 */
#include "foundation/text/VTextOutput.h"

#include "foundation/base/VConsole.h"
#include "foundation/io/VFileOutputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/text/VFormatEnginePrivate.h"
#include "foundation/text/VString.h"
#include "foundation/text/VUTF8.h"

#include <cstring>

namespace {

// These three belong together: 170 units at up to 6 bytes each need 1020 bytes, which fits the
// 1024-byte buffer, while 171 would need 1026.
constexpr uint64_t kEncodeChunkUnits = 170;
constexpr uint64_t kEncodeBufferBytes = 1024;
constexpr uint64_t kMaximumSequenceBytes = 6;

inline bool isHighSurrogate(VUnichar unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// The text-output build of the format engine: every piece goes through the
// output's own operations.
class TextOutputSink {
public:
    // The output is borrowed, not retained: a sink lives on the stack for the length of one format
    // call made by that same output.
    explicit TextOutputSink(MTextOutput* output) : m_output(output) { }

    // Every operation of the sink drops its result, so a failing write neither stops the
    // formatting nor reaches the caller of the format methods.
    void literalUnits(const VUnichar* units, uint64_t count) { (void)m_output->writeCharacters(units, count); }
    void literalBytes(const char* bytes, uint64_t count) { (void)m_output->writeUTF8Bytes(bytes, count); }
    void character(VUnichar unit) { (void)m_output->writeCharacter(unit); }
    void characterRepeated(VUnichar unit, uint64_t count) { (void)m_output->writeCharacterRepeated(unit, count); }
    void nullText() { (void)m_output->writeUTF8Bytes("(null)", 6); }
    // The write operation takes a smart pointer to a non-const string, so the cast is there for
    // the parameter type.
    void string(const VString* string) { (void)m_output->writeString(VSmartPtr<VString>(const_cast<VString*>(string))); }
    void characters(const VUnichar* units, uint64_t count) { (void)m_output->writeCharacters(units, count); }

private:
    MTextOutput* m_output;
};

}

VResult MTextOutput::writeUTF8CString(const char* text)
{
    return writeCString(text, kVStringEncodingUTF8);
}

VResult MTextOutput::writeFormat(const VString* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VResult result = writeFormatV(format, arguments);
    va_end(arguments);
    return result;
}

VResult MTextOutput::writeCFormat(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VResult result = writeCFormatV(format, arguments);
    va_end(arguments);
    return result;
}

VResult MTextOutput::writeFormatV(const VString* format, va_list arguments)
{
    if (!format)
        return 0;
    // Keep the format alive while its own description may be printed.
    VSmartPtr<VString> kept(const_cast<VString*>(format));
    VCFStringView units = format->CFString();
    TextOutputSink sink(this);
    // The engine takes its arguments by address. A va_list parameter can be an array type that has
    // decayed to a pointer, so its own address would have the wrong type; a copy inside a struct
    // avoids that and leaves the caller's list unconsumed.
    VFormatEngineDetail::Arguments copied;
    va_copy(copied.list, arguments);
    VFormatEngine<TextOutputSink>::format(sink, units.characters, units.length, &copied);
    va_end(copied.list);
    return 0;
}

VResult MTextOutput::writeCFormatV(const char* format, va_list arguments)
{
    if (!format)
        return 0;
    TextOutputSink sink(this);
    VFormatEngineDetail::Arguments copied;
    va_copy(copied.list, arguments);
    // A C string brings no length, so the largest value stands in for it and the engine has to
    // find the end from the text itself.
    VFormatEngine<TextOutputSink>::format(sink, format, UINT64_MAX, &copied);
    va_end(copied.list);
    return 0;
}

VResult MTextOutput::writeCharacter(VUnichar unit)
{
    return writeCharacters(&unit, 1);
}

// The general version makes one writeCharacters call per unit. An output that can repeat in bulk
// overrides it, as VTextToString does; VTextToStream does not, so its stream gets a separate write
// for each unit.
VResult MTextOutput::writeCharacterRepeated(VUnichar unit, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        VResult result = writeCharacters(&unit, 1);
        if (result.m_code < 0)
            return result;
    }
    return 0;
}

// VTextToString

VTextToString::~VTextToString() = default;

// A null string is accepted here; the writes then answer not ready until setString supplies a
// target.
VSmartPtr<VTextToString> VTextToString::textOutputWithString(const VSmartPtr<VMutableString>& string)
{
    VSmartPtr<VTextToString> output = newObject<VTextToString>();
    output->setString(string);
    return output;
}

VSmartPtr<VMutableString> VTextToString::string() const
{
    return m_target;
}

void VTextToString::setString(const VSmartPtr<VMutableString>& string)
{
    m_target = string;
}

VResult VTextToString::writeCString(const char* text, int32_t encoding)
{
    if (!m_target)
        return kVResultNotReady;
    m_target->appendCString(text, encoding);
    return 0;
}

VResult VTextToString::writeString(const VSmartPtr<VString>& string)
{
    if (!m_target)
        return kVResultNotReady;
    m_target->appendString(string);
    return 0;
}

VResult VTextToString::writeStringRange(const VSmartPtr<VString>& string, uint64_t location, uint64_t length)
{
    if (!m_target)
        return kVResultNotReady;
    m_target->appendCharactersOfString(string, location, length);
    return 0;
}

VResult VTextToString::writeCharacters(const VUnichar* units, uint64_t count)
{
    if (!m_target)
        return kVResultNotReady;
    m_target->appendCharacters(units, count);
    return 0;
}

VResult VTextToString::writeUTF8Bytes(const void* bytes, uint64_t length)
{
    if (!m_target)
        return kVResultNotReady;
    m_target->appendUTF8Bytes(bytes, length);
    return 0;
}

// Lets the mutable string do the formatting instead of going through the sink. Unlike the base
// method, this one reports a missing target. The copy is what gets consumed, so the caller's list
// keeps its position.
VResult VTextToString::writeFormatV(const VString* format, va_list arguments)
{
    if (!m_target)
        return kVResultNotReady;
    va_list copied;
    va_copy(copied, arguments);
    m_target->appendFormatV(format, copied);
    va_end(copied);
    return 0;
}

VResult VTextToString::writeCharacter(VUnichar unit)
{
    return writeCharacters(&unit, 1);
}

VResult VTextToString::writeCharacterRepeated(VUnichar unit, uint64_t count)
{
    if (!m_target)
        return kVResultNotReady;
    m_target->appendCharacterRepeated(unit, count);
    return 0;
}

// VTextToStream

VTextToStream::~VTextToStream() = default;

VSmartPtr<VTextToStream> VTextToStream::textOutputWithStream(const VSmartPtr<VOutputStream>& stream)
{
    VSmartPtr<VTextToStream> output = newObject<VTextToStream>();
    output->setOutputStream(stream);
    return output;
}

VSmartPtr<VOutputStream> VTextToStream::outputStream() const
{
    return m_stream;
}

void VTextToStream::setOutputStream(const VSmartPtr<VOutputStream>& stream)
{
    m_stream = stream;
}

VResult VTextToStream::writeCString(const char* text, int32_t encoding)
{
    // strlen must not see a null pointer, so null goes on with length 0 and is dealt with by the
    // callee.
    return writeCStringWithLength(text, text ? strlen(text) : 0, encoding);
}

// The order of the checks decides the answer: a missing stream comes first, then the encoding, and
// only then does null text count as an empty write. The bytes are passed on as they are, without a
// check that they form valid UTF-8.
VResult VTextToStream::writeCStringWithLength(const char* text, uint64_t length, int32_t encoding)
{
    if (!m_stream)
        return kVResultNotReady;
    if (encoding != kVStringEncodingUTF8)
        return kVResultNotImplemented;
    if (!text)
        return 0;
    return m_stream->write(text, length);
}

VResult VTextToStream::writeString(const VSmartPtr<VString>& string)
{
    return writeStringRange(string, 0, string ? string->length() : 0);
}

VResult VTextToStream::writeStringRange(const VSmartPtr<VString>& string, uint64_t location, uint64_t length)
{
    if (!m_stream)
        return kVResultNotReady;
    if (!string)
        return 0;
    uint64_t total = string->length();
    // Clamps the range to the string without computing a sum that could overflow. With 10 units,
    // location 4 and the largest possible length, length exceeds the 6 units left, so end becomes
    // 10; a location of 12 becomes 10 and the range is empty.
    if (location > total)
        location = total;
    uint64_t end = length > total - location ? total : location + length;
    const VUnichar* units = string->CFString().characters;
    // Characters are gathered into one buffer and handed on together: the
    // stream sees the same bytes as if each were written alone.
    uint8_t buffer[kEncodeBufferBytes];
    uint64_t used = 0;
    VResult last = 0;
    // Hands on what has been gathered and empties the buffer even when the write fails. The
    // stream's result stays in last, which the exits after a failed flush return.
    auto flush = [&]() -> bool {
        if (!used)
            return true;
        last = m_stream->write(buffer, used);
        used = 0;
        return last.m_code >= 0;
    };
    for (uint64_t index = location; index < end;) {
        uint64_t take = 1;
        if (isHighSurrogate(units[index])) {
            // The range, not the string, sets the limit: a pair cut in two by the end of the range
            // counts as unpaired. What was gathered before it is still written, and a failure of
            // that write is answered instead of -1.
            if (index + 1 >= end) {
                if (!flush())
                    return last;
                if (consoleVerbosity >= 3)
                    consolePrint("string ends on high surrogate");
                return -1;
            }
            take = 2;
        }
        // Makes room for the longest sequence before encoding. At 1018 used bytes 6 more just fit;
        // at 1019 the buffer is flushed first.
        if (used + kMaximumSequenceBytes > kEncodeBufferBytes && !flush())
            return last;
        uint64_t written = 0;
        // Each step converts one whole character, so the consumed count is not needed.
        if (!utf16ToUTF8(buffer + used, units + index, take, nullptr, &written, true)) {
            if (!flush())
                return last;
            return -1;
        }
        used += written;
        index += take;
    }
    // The outcome is read from last; with nothing left to write, it still holds the result of the
    // previous write, or 0 if there was none.
    flush();
    return last;
}

VResult VTextToStream::writeCharacters(const VUnichar* units, uint64_t count)
{
    if (!m_stream)
        return kVResultNotReady;
    uint8_t buffer[kEncodeBufferBytes];
    VResult last = 0;
    while (count > 0) {
        uint64_t chunk = count < kEncodeChunkUnits ? count : kEncodeChunkUnits;
        uint64_t consumed = 0;
        uint64_t written = 0;
        // A chunk may end between the halves of a pair. If unit 170 is a high surrogate, the
        // conversion can stop after 169 units, and the next round starts with that surrogate and
        // its partner. No progress at all means the text at this point cannot be encoded.
        if (utf16ToUTF8(buffer, units, chunk, &consumed, &written, true)) {
            consumed = chunk;
        } else if (!consumed || !written) {
            return -1;
        }
        last = m_stream->write(buffer, written);
        if (last.m_code < 0)
            return last;
        units += consumed;
        count -= consumed;
    }
    return last;
}

VResult VTextToStream::writeUTF8Bytes(const void* bytes, uint64_t length)
{
    if (!m_stream)
        return kVResultNotReady;
    return m_stream->write(bytes, length);
}

VResult VTextToStream::writeCharacter(VUnichar unit)
{
    return writeCharacters(&unit, 1);
}

// The console text output

namespace {

struct ConsoleTextOutputHolder {
    ConsoleTextOutputHolder()
    {
        VSmartPtr<VTextToStream> made = newObject<VTextToStream>();
        made->setOutputStream(VFileOutputStream::outputStreamWithStandardOutput());
        output = made;
    }
    ~ConsoleTextOutputHolder()
    {
        // The flag is set before the release, so console output caused by tearing down the stream
        // gets null instead of a half-destroyed holder.
        gone = true;
        output.reset();
    }
    VSmartPtr<VTextToStream> output;
    // Static, so it can still be read after the holder itself has been destroyed.
    static inline bool gone = false;
};

}

MTextOutput* consoleTextOutput()
{
    // Must be tested before the local static is touched, since that object may already be
    // destroyed during process exit. The pointer handed out below is borrowed from the holder.
    if (ConsoleTextOutputHolder::gone)
        return nullptr;
    static ConsoleTextOutputHolder holder;
    return holder.output.get();
}

void consoleTextOutputWrite(const char* bytes, uint64_t length)
{
    if (MTextOutput* output = consoleTextOutput())
        (void)output->writeUTF8Bytes(bytes, length);
}
