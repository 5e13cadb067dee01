#include "foundation/system/VLogger.h"

#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VSet.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "foundation/text/VTextOutput.h"
#include "foundation/threads/VThread.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

constexpr int32_t kDefaultMemoryLines = 500;

// The shared logger lives in this holder; once the holder is destroyed at
// exit, logging does nothing.
struct SharedLogger {
    SharedLogger() = default;
    ~SharedLogger()
    {
        gone.store(true);
        pointer.store(nullptr);
        logger.reset();
    }

    std::recursive_mutex mutex;
    VSmartPtr<VLogger> logger;
    std::atomic<VLogger*> pointer { nullptr };
    // The shared logger's widest level while there is one; the largest level
    // otherwise, so that the first call goes on to make the logger.
    std::atomic<int32_t> widestLevel { INT32_MAX };
    static inline std::atomic<bool> gone { false };
};

// Constant-initialised, so that logging from other files' static initialisers finds
// it ready.
constinit SharedLogger gShared;

}

VLogger::VLogger() : m_outputs(VMutableArray::array())
{
    MTextOutput* console = consoleTextOutput();
    if (console)
        setDebugOutput(newObject<VLoggerOutputDebug>(console, kVLogLevelDebug, true, true));
    setMemoryLogLines(kDefaultMemoryLines);
    setOSLogLevel(kVLogLevelWarn);
}

VLogger::~VLogger() = default;

VSmartPtr<VLogger> VLogger::sharedLogger()
{
    if (SharedLogger::gone.load(std::memory_order_relaxed))
        return nullptr;
    if (VLogger* logger = gShared.pointer.load(std::memory_order_acquire))
        return logger;
    std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
    if (!gShared.logger) {
        gShared.logger = create();
        // Under the logger's mutex, so that an output installed by another
        // thread as soon as the pointer is out also reaches the shared level.
        VMutexLocker loggerLock(gShared.logger->m_mutex);
        gShared.pointer.store(gShared.logger.get(), std::memory_order_release);
        gShared.widestLevel.store(gShared.logger->m_widestLevel.load(std::memory_order_relaxed),
            std::memory_order_relaxed);
    }
    return gShared.logger;
}

void VLogger::releaseSharedLogger()
{
    VSmartPtr<VLogger> released;
    {
        std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
        if (!gShared.logger)
            return;
        if (gShared.logger->retainCount() >= 2 && consoleVerbosity >= 3)
            consolePrint("[VLogger] warn clean with retain count > 1");
        gShared.widestLevel.store(INT32_MAX, std::memory_order_relaxed);
        gShared.pointer.store(nullptr, std::memory_order_release);
        released = std::move(gShared.logger);
    }
}

VSmartPtr<VLogger> VLogger::create()
{
    return newObject<VLogger>();
}

void VLogger::logShared(int32_t level, const char* module, const void* object, const char* format, va_list arguments)
{
    if (level > gShared.widestLevel.load(std::memory_order_relaxed))
        return;
    VSmartPtr<VLogger> logger = sharedLogger();
    if (logger)
        logger->logv(level, module, object, format, arguments);
}

void VLogger::log(int32_t level, const char* module, const void* object, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    logv(level, module, object, format, arguments);
    va_end(arguments);
}

bool VLogger::isMuted(const char* module)
{
    if (!module)
        return false;
    for (const char* name : m_mutedNames) {
        if (strcmp(name, module) == 0)
            return true;
    }
    return false;
}

void VLogger::logv(int32_t level, const char* module, const void* object, const char* format, va_list arguments)
{
    // Outputs are set up before they are installed, so their widest level is
    // known here without the mutex: an entry no output would take costs one
    // load.
    if (level > m_widestLevel.load(std::memory_order_relaxed))
        return;
    VMutexLocker lock(m_mutex);
    if (!m_mutedNames.isEmpty() && isMuted(module))
        return;
    // An entry that no output would write is not made at all.
    int64_t outputs = m_outputs->count();
    int64_t wanted = 0;
    while (wanted < outputs && !static_cast<VLoggerOutput*>(m_outputs->rawObjectAtIndex(wanted))->wantsLevel(level))
        ++wanted;
    if (wanted == outputs)
        return;
    VLogEntry entry;
    entry.time = timeIntervalSinceReferenceDate();
    entry.level = level;
    entry.module = module;
    entry.object = object;
    entry.threadId = VThread::currentThreadId();
    // An output may log while it writes and so change nothing here but the
    // order; the count is read afresh at each step.
    for (int64_t index = 0; index < m_outputs->count(); ++index) {
        VSmartPtr<VLoggerOutput> output(static_cast<VLoggerOutput*>(m_outputs->rawObjectAtIndex(index)));
        va_list copied;
        va_copy(copied, arguments);
        output->write(&entry, format, copied);
        va_end(copied);
    }
}

// Called under the mutex whenever the outputs change.
void VLogger::outputsChanged()
{
    int32_t widest = INT32_MIN;
    for (int64_t index = 0; index < m_outputs->count(); ++index) {
        int32_t level = static_cast<VLoggerOutput*>(m_outputs->rawObjectAtIndex(index))->widestLevel();
        if (level > widest)
            widest = level;
    }
    m_widestLevel.store(widest, std::memory_order_relaxed);
    if (gShared.pointer.load(std::memory_order_relaxed) == this)
        gShared.widestLevel.store(widest, std::memory_order_relaxed);
}

void VLogger::replaceSlot(VSmartPtr<VLoggerOutput>& slot, const VSmartPtr<VLoggerOutput>& output)
{
    VMutexLocker lock(m_mutex);
    if (slot) {
        int64_t index = m_outputs->indexOfObject(slot.get());
        if (index != int64_t(VNotFound))
            m_outputs->removeObjectAtIndex(index);
        slot.reset();
    }
    if (output) {
        slot = output;
        m_outputs->addObject(output);
    }
    outputsChanged();
}

void VLogger::setDebugOutput(const VSmartPtr<VLoggerOutput>& output)
{
    replaceSlot(m_debugOutput, output);
}

void VLogger::setStdErrOutput(const VSmartPtr<VLoggerOutput>& output)
{
    replaceSlot(m_stdErrOutput, output);
}

void VLogger::setStdOutOutput(const VSmartPtr<VLoggerOutput>& output)
{
    replaceSlot(m_stdOutOutput, output);
}

VSmartPtr<VLoggerOutput> VLogger::stdErrOutput()
{
    VMutexLocker lock(m_mutex);
    return m_stdErrOutput;
}

VSmartPtr<VLoggerOutput> VLogger::stdOutOutput()
{
    VMutexLocker lock(m_mutex);
    return m_stdOutOutput;
}

VSmartPtr<VArray> VLogger::outputs()
{
    VMutexLocker lock(m_mutex);
    return VSmartPtr<VArray>(VMutableArray::arrayWithArray(m_outputs.get()));
}

void VLogger::setMemoryLogLines(int32_t lines)
{
    VSmartPtr<VLoggerOutput> output;
    if (lines > 0)
        output = newObject<VLoggerOutputMemory>(lines);
    replaceSlot(m_memoryOutput, output);
}

void VLogger::setOSLogLevel(int32_t level)
{
    VSmartPtr<VLoggerOutput> output;
    if (level > 0)
        output = newObject<VLoggerOutputOSLog>(level);
    replaceSlot(m_osLogOutput, output);
}

VResult VLogger::addOutput(const VSmartPtr<VLoggerOutput>& output)
{
    VMutexLocker lock(m_mutex);
    if (output) {
        m_outputs->addObject(output);
        outputsChanged();
    }
    return 0;
}

void VLogger::muteModule(const VSmartPtr<VString>& module)
{
    if (!module)
        return;
    VMutexLocker lock(m_mutex);
    if (!m_mutedModules)
        m_mutedModules = VMutableSet::set();
    if (m_mutedModules->containsObject(module.get()))
        return;
    // The set keeps the string, and with it the text that entries are
    // compared against.
    VSmartPtr<VString> kept = module->copyAsString();
    const char* name = kept ? kept->UTF8String() : nullptr;
    if (!name)
        return;
    m_mutedModules->addObject(kept.get());
    m_mutedNames.append(name);
}

VSmartPtr<VMutableArray> VLogger::copyOfMemoryLogLines()
{
    VMutexLocker lock(m_mutex);
    VLoggerOutputMemory* memory = vCast<VLoggerOutputMemory>(m_memoryOutput.get());
    VSmartPtr<VMutableArray> lines = memory ? memory->lines() : nullptr;
    return lines ? VMutableArray::arrayWithArray(lines.get()) : nullptr;
}

void VLogger::clearMemoryLogLines()
{
    VMutexLocker lock(m_mutex);
    VLoggerOutputMemory* memory = vCast<VLoggerOutputMemory>(m_memoryOutput.get());
    if (VSmartPtr<VMutableArray> lines = memory ? memory->lines() : nullptr)
        lines->removeAllObjects();
}

VSmartPtr<VMutableArray> VLogger::memoryLogLines()
{
    VMutexLocker lock(m_mutex);
    VLoggerOutputMemory* memory = vCast<VLoggerOutputMemory>(m_memoryOutput.get());
    return memory ? memory->lines() : nullptr;
}
