#pragma once

#include "foundation/base/VCharacters.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdarg>
#include <cstdint>

class VMutableString;
class VOutputStream;
class VString;

// Where text goes when it leaves the program as characters: log lines, the
// console, log files, the text collected for the system log. VTextToString
// collects it in a mutable string; VTextToStream encodes it as UTF-8 into an
// output stream.
//
// None of these objects locks anything: each has one writer at a time (the
// loggers write under the logger's mutex). Text written through one
// writeCharacters call reaches a stream in chunks, so two writers on one
// stream may interleave between chunks.
class MTextOutput : public MObject {
    V_INTERFACE(MTextOutput, MObject)
public:
    virtual VResult writeCString(const char* text, int32_t encoding) = 0;
    virtual VResult writeUTF8CString(const char* text);
    virtual VResult writeString(const VSmartPtr<VString>& string) = 0;
    virtual VResult writeStringRange(const VSmartPtr<VString>& string, uint64_t location, uint64_t length) = 0;
    virtual VResult writeCharacters(const VUnichar* units, uint64_t count) = 0;
    virtual VResult writeUTF8Bytes(const void* bytes, uint64_t length) = 0;
    // The foundation's formats ("%N" for an object's description included);
    // both answer 0.
    VResult writeFormat(const VString* format, ...);
    VResult writeCFormat(const char* format, ...);
    virtual VResult writeFormatV(const VString* format, va_list arguments);
    virtual VResult writeCFormatV(const char* format, va_list arguments);
    virtual VResult writeCharacter(VUnichar unit);
    // Stops at the first failure, which it answers; 0 for a count of 0.
    virtual VResult writeCharacterRepeated(VUnichar unit, uint64_t count);
};

// Collects text in a mutable string, which must be set before the first
// write. Never fails while it has its target.
class VTextToString : public VObject, public MTextOutput {
    V_OBJECT(VTextToString, VObject, MTextOutput)
public:
    VTextToString() = default;
    ~VTextToString() override;

    static VSmartPtr<VTextToString> textOutputWithString(const VSmartPtr<VMutableString>& string);

    void setString(const VSmartPtr<VMutableString>& string);
    VSmartPtr<VMutableString> string() const;

    VResult writeCString(const char* text, int32_t encoding) override;
    VResult writeString(const VSmartPtr<VString>& string) override;
    VResult writeStringRange(const VSmartPtr<VString>& string, uint64_t location, uint64_t length) override;
    VResult writeCharacters(const VUnichar* units, uint64_t count) override;
    VResult writeUTF8Bytes(const void* bytes, uint64_t length) override;
    VResult writeFormatV(const VString* format, va_list arguments) override;
    VResult writeCharacter(VUnichar unit) override;
    VResult writeCharacterRepeated(VUnichar unit, uint64_t count) override;

private:
    VSmartPtr<VMutableString> m_target;
};

// Encodes text as UTF-8 into an output stream; -120 "Not ready" while it has
// none. Text that cannot be encoded (an unpaired surrogate) ends a write with
// -1 after everything before it was written; a failing stream write is
// answered at once.
class VTextToStream : public VObject, public MTextOutput {
    V_OBJECT(VTextToStream, VObject, MTextOutput)
public:
    VTextToStream() = default;
    ~VTextToStream() override;

    static VSmartPtr<VTextToStream> textOutputWithStream(const VSmartPtr<VOutputStream>& stream);

    void setOutputStream(const VSmartPtr<VOutputStream>& stream);
    VSmartPtr<VOutputStream> outputStream() const;

    // Only UTF-8 (4) is written; any other encoding is -7 "Not implemented".
    VResult writeCString(const char* text, int32_t encoding) override;
    // The same for a byte block of the given length.
    VResult writeCStringWithLength(const char* text, uint64_t length, int32_t encoding);
    VResult writeString(const VSmartPtr<VString>& string) override;
    VResult writeStringRange(const VSmartPtr<VString>& string, uint64_t location, uint64_t length) override;
    VResult writeCharacters(const VUnichar* units, uint64_t count) override;
    VResult writeUTF8Bytes(const void* bytes, uint64_t length) override;
    VResult writeCharacter(VUnichar unit) override;

private:
    VSmartPtr<VOutputStream> m_stream;
};

// The console's text output: UTF-8 on the process's standard output, made on
// first use and kept until the process exits (null from then on).
MTextOutput* consoleTextOutput();
// Writes UTF-8 bytes through the console's text output; lost once it is gone.
void consoleTextOutputWrite(const char* bytes, uint64_t length);
