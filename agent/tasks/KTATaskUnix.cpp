#include "agent/tasks/KTATaskUnix.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileOutputStream.h"
#include "foundation/io/VInputStream.h"
#include "foundation/threads/VThread.h"
#include "platform/mac/SystemActions/VSystemActionsUnixTask.h"

#include <algorithm>
#include <vector>

namespace {
constexpr const char* kModule = "KTATaskUnix";
}

KTATaskUnix::~KTATaskUnix() = default;

size_t KTATaskUnix::completeUTF8Length(const uint8_t* bytes, size_t length)
{
    size_t examined = std::min<size_t>(length, 6);
    for (size_t distance = 1; distance <= examined; ++distance) {
        uint8_t byte = bytes[length - distance];
        if (byte >= 0x80 && byte <= 0xBF)
            continue;
        size_t sequence = 0;
        if (byte < 0x80 || byte >= 0xFE)
            return length;
        if (byte <= 0xDF)
            sequence = 2;
        else if (byte <= 0xEF)
            sequence = 3;
        else if (byte <= 0xF7)
            sequence = 4;
        else if (byte <= 0xFB)
            sequence = 5;
        else
            sequence = 6;
        return distance == sequence ? length : length - distance;
    }
    return length;
}

void KTATaskUnix::start(const VSmartPtr<VDictionary>& parameters, double timeout)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    m_parameters = parameters;
    m_timeout = timeout;
    m_worker = VThread::threadWithMember(this, &KTATaskUnix::run, kModule, true);
    m_worker->start();
}

void KTATaskUnix::cancel()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    m_cancelled = true;
    if (m_outputStream)
        m_outputStream->cancel();
    if (m_shellTask)
        (void)m_shellTask->terminate();
}

void KTATaskUnix::joinWorker()
{
    VSmartPtr<VThread> worker;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_lock);
        worker = m_worker;
    }
    if (worker)
        worker->join();
}

int32_t KTATaskUnix::launchShellTask()
{
    VSmartPtr<VString> command = m_parameters ? m_parameters->objectForKeyAsString(VSTR("command")) : nullptr;
    VSmartPtr<VString> user = m_parameters ? m_parameters->objectForKeyAsString(VSTR("user")) : nullptr;
    VSmartPtr<VSystemActionsUnixTask> task = VSystemActionsUnixTask::taskWithCommand(command, user, true);
    if (!task)
        return -1;
    task->setMergeStandardError(true);
    task->setUserEnvironment(true);
    m_lock.unlock();
    VResult launched = task->launch();
    m_lock.lock();
    if (launched.isFailure())
        return launched.m_code;
    m_shellTask = task;
    return 0;
}

void KTATaskUnix::sendResult(const uint8_t* output, size_t length, int64_t status, bool finished, int32_t exitStatus)
{
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    result->setObjectForKey(VNumber::numberWithUnsignedLongLong(uint64_t(nextSeq())), VSTR("seq"));
    result->setObjectForKey(VNumber::numberWithLongLong(status), VSTR("status"));
    if (length > 0)
        result->setObjectForKey(VData::dataWithBytes(output, length), VSTR("output"));
    if (finished)
        result->setObjectForKey(VNumber::numberWithInt(exitStatus), VSTR("exitStatus"));
    fireResult(result, finished);
}

void KTATaskUnix::run()
{
    VSmartPtr<KTATask> protectedThis(this);
    VSmartPtr<VThread> thread = VThread::currentThread();
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    auto cancelled = [&] { return m_cancelled || (thread && thread->isCancelled()); };
    int32_t launchCode = launchShellTask();
    if (!m_shellTask) {
        if (cancelled()) {
            logMessage(kModule, this, 3, "task cancelled");
            return;
        }
        sendResult(nullptr, 0, launchCode, true, 0);
        return;
    }
    // A cancel that came while the child was being started finds it now.
    if (cancelled()) {
        (void)m_shellTask->terminate();
        int32_t ignored = 0;
        (void)m_shellTask->waitUntilExit(&ignored);
        logMessage(kModule, this, 3, "task cancelled");
        return;
    }
    m_outputStream = m_shellTask->standardOutput();
    m_inputStream = m_shellTask->standardInput();
    if (VFileOutputStream* input = vCast<VFileOutputStream>(m_inputStream.get())) {
        if (VSmartPtr<VFileHandle> handle = input->fileHandle())
            (void)handle->closeFile();
    }

    VSmartPtr<VInputStream> output = m_outputStream;
    std::vector<uint8_t> pending;
    std::vector<uint8_t> buffer(kReadSize);
    while (output && !cancelled()) {
        m_lock.unlock();
        VResult waited = output->waitForData();
        m_lock.lock();
        if (waited.m_code == kVResultSocketEmpty)
            continue;
        if (waited.isFailure() || cancelled())
            break;
        uint64_t count = 0;
        VResult got = output->read(buffer.data(), kReadSize, &count);
        if (got.m_code == kVResultSocketEmpty)
            continue;
        if (got.isFailure())
            break;
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + ptrdiff_t(count));
        size_t complete = completeUTF8Length(pending.data(), pending.size());
        m_lock.unlock();
        sendResult(pending.data(), complete, 0, false, 0);
        m_lock.lock();
        pending.erase(pending.begin(), pending.begin() + ptrdiff_t(complete));
    }
    // The child is waited for in every case, a killed one too, so that it
    // leaves no zombie behind.
    bool cancelledBeforeExit = cancelled();
    if (cancelledBeforeExit && !m_cancelled)
        (void)m_shellTask->terminate();
    VSmartPtr<VSystemActionsUnixTask> shellTask = m_shellTask;
    int32_t exitStatus = 0;
    m_lock.unlock();
    (void)shellTask->waitUntilExit(&exitStatus);
    m_lock.lock();
    if (cancelledBeforeExit || cancelled()) {
        logMessage(kModule, this, 3, "task cancelled");
        return;
    }
    sendResult(pending.data(), pending.size(), 0, true, exitStatus);
}

V_REGISTER_IMPLEMENTATION(KTATaskUnix, KTATask, 1)
