#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"

#include <cstdarg>
#include <cstdint>

class MTextOutput;
class VMutableArray;
class VMutableString;
class VOutputStream;
class VString;
class VTextToStream;
class VTextToString;

// Levels of log entries and outputs.
enum : int32_t {
    kVLogLevelNone = 0,
    kVLogLevelWarn = 1,
    kVLogLevelInfo = 2,
    kVLogLevelDebug = 3,
};

// One entry on its way to the outputs; it lives on the caller's stack.
struct VLogEntry {
    // Seconds since 2001-01-01 00:00:00 UTC, from the wall clock.
    double time;
    int32_t level;
    const char* module;
    const void* object;
    uint64_t threadId;
};

// An output of the logger. It writes an entry when the entry's level is at
// most its own, as one line whose head the five switches choose (time stamp,
// date, thread id, module, object address). The switches and the level are
// public: an owner sets them before it installs the output. Outputs are
// written by the logger under its mutex, one entry at a time.
class VLoggerOutput : public VObject {
    V_OBJECT(VLoggerOutput, VObject)
public:
    // format and arguments are the caller's; each output receives its own
    // copy of the argument list.
    virtual void write(const VLogEntry* entry, const char* format, va_list arguments) = 0;
    // The most detailed level write could put anything out for; the logger
    // skips an entry that no output wants, before it makes the entry. Outputs
    // that keep every entry answer the largest level.
    virtual int32_t widestLevel() const { return INT32_MAX; }
    bool wantsLevel(int32_t level) const { return level <= widestLevel(); }

    // The line of an entry without its line break.
    void writeLine(MTextOutput* output, const VLogEntry* entry, const char* format, va_list arguments);
    void writeTimestamp(MTextOutput* output, double time);

    int32_t m_level;
    bool m_time = false;
    bool m_date = false;
    bool m_threadId = false;
    bool m_module = false;
    bool m_object = false;

protected:
    explicit VLoggerOutput(int32_t level) : m_level(level) { }
    ~VLoggerOutput() override = default;

private:
    // Local calendar fields of the last whole second stamped, which every
    // line of that second shares.
    int64_t m_stampSecond = INT64_MIN;
    int32_t m_stampFields[6] = {};
};

// Writes lines to an output stream, each with its line break. A line is
// gathered first and reaches the stream in one write.
class VLoggerOutputStream : public VLoggerOutput {
    V_OBJECT(VLoggerOutputStream, VLoggerOutput)
public:
    VLoggerOutputStream(int32_t level, const VSmartPtr<VOutputStream>& stream);
    ~VLoggerOutputStream() override;

    static VSmartPtr<VLoggerOutputStream> outputWithStream(int32_t level, const VSmartPtr<VOutputStream>& stream);
    // Appends to the file when it exists, else creates it (mode 0644); empty
    // when neither works. Lines reach the file through a write-behind buffer
    // (VLoggerWriteBehind), so that logging never waits for the file system
    // under the logger's lock; flush waits until they are in the file.
    static VSmartPtr<VLoggerOutputStream> outputWithFile(int32_t level, const VSmartPtr<VString>& path);

    // Waits until every line written so far has reached the stream's
    // destination, when the stream holds lines back; answers the stream's
    // flush, or 0.
    VResult flush();

    void write(const VLogEntry* entry, const char* format, va_list arguments) override;
    int32_t widestLevel() const override { return m_level; }

    VSmartPtr<VOutputStream> outputStream() const;

protected:
    // Where finished lines go.
    virtual MTextOutput* lineDestination();

private:
    VSmartPtr<VOutputStream> m_stream;
    VSmartPtr<VTextToStream> m_textOutput;
    // Gathers the bytes of the line being written (a private stream).
    VSmartPtr<VOutputStream> m_collector;
    VSmartPtr<VTextToStream> m_lineOutput;
};

class VLoggerOutputStdErr : public VLoggerOutputStream {
    V_OBJECT(VLoggerOutputStdErr, VLoggerOutputStream)
public:
    explicit VLoggerOutputStdErr(int32_t level);
};

class VLoggerOutputStdOut : public VLoggerOutputStream {
    V_OBJECT(VLoggerOutputStdOut, VLoggerOutputStream)
public:
    explicit VLoggerOutputStdOut(int32_t level);
};

// The console output: lines go to a text output (the console's) rather than
// to a stream of its own. Like every console line, none is written while the
// console verbosity is 0 or below.
class VLoggerOutputDebug : public VLoggerOutputStream {
    V_OBJECT(VLoggerOutputDebug, VLoggerOutputStream)
public:
    VLoggerOutputDebug(MTextOutput* textOutput, int32_t level, bool threadId, bool module);
    ~VLoggerOutputDebug() override;

    void write(const VLogEntry* entry, const char* format, va_list arguments) override;

protected:
    MTextOutput* lineDestination() override;

private:
    VSmartPtr<MTextOutput> m_debugTextOutput;
};

// Keeps the last lines in memory (without line breaks), for diagnostic
// reports. It keeps every entry it is given, whatever its level.
class VLoggerOutputMemory : public VLoggerOutput {
    V_OBJECT(VLoggerOutputMemory, VLoggerOutput)
public:
    explicit VLoggerOutputMemory(int64_t maxLines);
    ~VLoggerOutputMemory() override;

    void write(const VLogEntry* entry, const char* format, va_list arguments) override;

    // The live array: it keeps changing while logging goes on.
    VSmartPtr<VMutableArray> lines() const;
    int64_t maxLines() const { return m_maxLines; }

private:
    int64_t m_maxLines;
    VSmartPtr<VMutableArray> m_lines;
    VSmartPtr<VTextToString> m_textOutput;
};

// Hands each line to the operating system's unified log.
class VLoggerOutputOSLog : public VLoggerOutput {
    V_OBJECT(VLoggerOutputOSLog, VLoggerOutput)
public:
    explicit VLoggerOutputOSLog(int32_t level);
    ~VLoggerOutputOSLog() override;

    void write(const VLogEntry* entry, const char* format, va_list arguments) override;
    int32_t widestLevel() const override { return m_level; }

private:
    VSmartPtr<VTextToString> m_textOutput;
};
