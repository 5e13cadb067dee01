#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/system/VLoggerOutput.h"
#include "foundation/threads/VMutex.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

class VArray;
class VMutableArray;
class VMutableSet;
class VString;

// The process-wide logger behind logMessage (foundation/base/VLogMessage.h).
// It stamps each entry with the wall-clock time and the calling thread and
// hands it to every installed output, in installation order; each output
// filters by its own level and writes its own line.
//
// Installed by default: the console at level 3 (time, thread id, module,
// object), a memory of the last 500 lines, and the system log at level 1.
// Five of the outputs sit in slots that can be replaced at any time (a
// replaced output moves to the end of the order); outputs added with
// addOutput stay.
//
// Any thread may log. The logger's recursive mutex is held for the whole of an
// entry, so entries never interleave; an output that logs while it writes
// nests the second entry inside the first.
class VLogger : public VObject {
    V_OBJECT(VLogger, VObject)
public:
    VLogger();
    ~VLogger() override;

    // The shared logger, made with the defaults on first use; empty once the
    // process has begun to exit.
    static VSmartPtr<VLogger> sharedLogger();
    // Drops the shared logger at the end of the program.
    static void releaseSharedLogger();
    // A logger of its own with the defaults.
    static VSmartPtr<VLogger> create();

    void log(int32_t level, const char* module, const void* object, const char* format, ...);
    void logv(int32_t level, const char* module, const void* object, const char* format, va_list arguments);
    // As logv on the shared logger; an entry that none of its outputs would
    // take is dropped before the logger is even retained.
    static void logShared(int32_t level, const char* module, const void* object, const char* format, va_list arguments);

    void setDebugOutput(const VSmartPtr<VLoggerOutput>& output);
    void setStdErrOutput(const VSmartPtr<VLoggerOutput>& output);
    void setStdOutOutput(const VSmartPtr<VLoggerOutput>& output);
    // A new memory output keeping lines lines; 0 or less removes it.
    void setMemoryLogLines(int32_t lines);
    // A new system-log output at that level; 0 or less removes it.
    void setOSLogLevel(int32_t level);
    VResult addOutput(const VSmartPtr<VLoggerOutput>& output);
    // Entries of the module reach no output from now on.
    void muteModule(const VSmartPtr<VString>& module);
    // The outputs in the standard-error and standard-output slots, or empty.
    VSmartPtr<VLoggerOutput> stdErrOutput();
    VSmartPtr<VLoggerOutput> stdOutOutput();
    // Every installed output, in order (a copy).
    VSmartPtr<VArray> outputs();
    // The memory output's lines, live, or empty without a memory output.
    VSmartPtr<VMutableArray> memoryLogLines();
    // A copy of them taken while no thread writes, and their clearing: the
    // live lines change under a reader on another thread.
    VSmartPtr<VMutableArray> copyOfMemoryLogLines();
    void clearMemoryLogLines();

private:
    void replaceSlot(VSmartPtr<VLoggerOutput>& slot, const VSmartPtr<VLoggerOutput>& output);
    bool isMuted(const char* module);
    void outputsChanged();

    VMutexInlineRec m_mutex;
    VSmartPtr<VLoggerOutput> m_debugOutput;
    VSmartPtr<VLoggerOutput> m_stdErrOutput;
    VSmartPtr<VLoggerOutput> m_stdOutOutput;
    VSmartPtr<VLoggerOutput> m_osLogOutput;
    VSmartPtr<VLoggerOutput> m_memoryOutput;
    VSmartPtr<VMutableArray> m_outputs;
    VSmartPtr<VMutableSet> m_mutedModules;
    // The muted names as UTF-8, so that an entry is tested without making a
    // string; they are the set's own strings' texts.
    VTRawArray<const char*> m_mutedNames;
    // The widest level of any installed output (below every level when there
    // is none), read without the mutex.
    std::atomic<int32_t> m_widestLevel { INT32_MIN };
};
