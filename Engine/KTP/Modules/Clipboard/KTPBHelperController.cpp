/*
 * Runs a helper process behind two pipes, sends it framed messages and turns its answer bytes into
 * listener calls. openConnection spawns the helper, records its process id and starts a reader
 * thread; sendToHelper then writes on the caller's thread while the reader waits for answers and,
 * once they end, normally reaps the helper. The process id and its running and reaped flags are
 * shared under m_processLock. The streams depend on call order instead: they are set before the
 * reader starts and cleared after endHelper.
 */
#include "Engine/KTP/Modules/Clipboard/KTPBHelperController.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileInputStream.h"
#include "foundation/io/VFileOutputStream.h"
#include "foundation/threads/VThread.h"
#include "host/base/VHostSettings.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr char kLog[] = "PBHelperController";

// The reader thread's body. It does not keep the controller alive: the
// controller joins the thread before it goes away, and a thread that kept
// it would keep it until the helper ends.
class KTPBHelperReaderSelector final : public VSelectorBase {
public:
    explicit KTPBHelperReaderSelector(KTPBHelperController* controller, void (KTPBHelperController::*body)())
        : m_controller(controller)
        , m_body(body)
    {
    }
    bool isTarget(const void* identity) const override { return identity == m_controller; }
    void retainTarget() override { }
    void releaseTarget() override { }
    void perform() override { (m_controller->*m_body)(); }

private:
    KTPBHelperController* m_controller;
    void (KTPBHelperController::*m_body)();
};

}

KTPBHelperController::KTPBHelperController()
{
    logMessage(kLog, this, 3, "constructor.");
}

KTPBHelperController::~KTPBHelperController()
{
    // The reader works on this object through a bare pointer, so it has to finish before the
    // streams and the other members go away.
    endHelper();
    closeStreams();
}

VSmartPtr<KTPBHelperController> KTPBHelperController::sharedInstance()
{
    return VClassFactory::singleton<KTPBHelperController>();
}

bool KTPBHelperController::isRunning()
{
    std::lock_guard<std::mutex> guard(m_processLock);
    return m_running;
}

// Still gives the last helper's id after that helper has ended, so an id here does not mean a live
// process.
pid_t KTPBHelperController::processID()
{
    std::lock_guard<std::mutex> guard(m_processLock);
    return m_processID;
}

VResult KTPBHelperController::setCloseOnExec(int32_t descriptor)
{
    int flags = fcntl(descriptor, F_GETFD);
    if (flags < 0) {
        logMessage(kLog, nullptr, 1, "fcntl F_GETFD error %s (result %d).", strerror(errno), flags);
        return kVResultFail;
    }
    if (fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) < 0) {
        logMessage(kLog, nullptr, 1, "fcntl F_SETFD error %s.", strerror(errno));
        return kVResultFail;
    }
    return kVResultOK;
}

void KTPBHelperController::endHelper()
{
    {
        // Check and kill share the lock with the reader's reaping, so the helper cannot be reaped
        // between them. The test for a positive id matters too, since kill with -1 addresses all
        // processes the caller may signal.
        std::lock_guard<std::mutex> guard(m_processLock);
        // NOTE: a helper that the reader has not reaped yet still owns its
        // process id (a zombie keeps it), so the signal cannot reach another
        // process.
        if (m_processID > 0 && !m_reaped)
            kill(m_processID, SIGTERM);
        m_running = false;
    }
    // The lock is released by now because the reader takes it to reap the helper; joining while
    // holding it would deadlock.
    if (m_reader) {
        m_reader->cancel();
        // A listener runs on the reader thread, and a thread cannot join itself.
        if (VThread::currentThreadPointer() != m_reader.get())
            m_reader->join();
        m_reader = nullptr;
    }
    // After a join the reader has normally reaped the helper and nothing is left to do; when the
    // call came from the reader thread itself, the helper is reaped here.
    std::lock_guard<std::mutex> guard(m_processLock);
    if (m_processID > 0 && !m_reaped) {
        // A helper whose reader never started.
        waitpid(m_processID, nullptr, 0);
        m_reaped = true;
    }
}

void KTPBHelperController::closeStreams()
{
    m_input = nullptr;
    m_inputHandle = nullptr;
    m_output = nullptr;
    m_readDescriptor = -1;
    m_writeDescriptor = -1;
}

VResult KTPBHelperController::openConnection()
{
    // A helper that ended by itself leaves m_running false but its reader object in place, so both
    // are tested and the old thread is joined before a new one replaces it.
    if (isRunning() || m_reader)
        endHelper();
    closeStreams();

    int fromHelper[2] = { -1, -1 };
    int toHelper[2] = { -1, -1 };
    if (pipe(fromHelper) != 0)
        return kVResultFail;
    if (pipe(toHelper) != 0) {
        close(fromHelper[0]);
        close(fromHelper[1]);
        return kVResultFail;
    }
    auto closeAll = [&] {
        for (int descriptor : { fromHelper[0], fromHelper[1], toHelper[0], toHelper[1] }) {
            if (descriptor >= 0)
                close(descriptor);
        }
    };
    // Other programs started from this process must not inherit these ends: a stray copy of a
    // write end would keep the other side from seeing end of file.
    for (int descriptor : { fromHelper[0], fromHelper[1], toHelper[0], toHelper[1] }) {
        if (setCloseOnExec(descriptor) != kVResultOK) {
            closeAll();
            return kVResultFail;
        }
    }

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    int result = posix_spawnattr_init(&attributes);
    if (result != 0) {
        closeAll();
        return kVResultFail;
    }
    // Ignored signals stay ignored across an exec, so without this reset the helper could inherit
    // an ignored SIGTERM, the signal endHelper depends on.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : { SIGHUP, SIGINT, SIGABRT, SIGTERM })
        sigaddset(&defaults, signal);
    result = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (result != 0) {
        logMessage(kLog, this, 1, "(openConnection) posix_spawnattr_setsigdefault %d.", result);
        posix_spawnattr_destroy(&attributes);
        closeAll();
        return kVResultFail;
    }
    result = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    if (result != 0) {
        logMessage(kLog, this, 1, "(openConnection) posix_spawnattr_setflags %d.", result);
        posix_spawnattr_destroy(&attributes);
        closeAll();
        return kVResultFail;
    }
    result = posix_spawn_file_actions_init(&actions);
    if (result != 0) {
        logMessage(kLog, this, 1, "(openConnection) posix_spawn_file_actions_init %d.", result);
        posix_spawnattr_destroy(&attributes);
        closeAll();
        return kVResultFail;
    }
    auto fail = [&] {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        closeAll();
        return kVResultFail;
    };
    // The actions run in the order they are added, so both dup2 calls must come before the
    // closefrom, which closes the original pipe ends. The duplicates on 0 and 1 do not carry
    // close-on-exec and survive into the helper.
    result = posix_spawn_file_actions_adddup2(&actions, toHelper[0], STDIN_FILENO);
    if (result != 0) {
        logMessage(kLog, this, 1, "(openConnection) posix_spawn_file_actions_adddup2 stdin %d.", result);
        return fail();
    }
    result = posix_spawn_file_actions_adddup2(&actions, fromHelper[1], STDOUT_FILENO);
    if (result != 0) {
        logMessage(kLog, this, 1, "(openConnection) posix_spawn_file_actions_adddup2 stdout %d.", result);
        return fail();
    }
    // The helper gets its two pipe ends and standard error, nothing the
    // program happened to leave open without close-on-exec.
    result = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (result != 0) {
        logMessage(kLog, this, 1, "(openConnection) posix_spawn_file_actions_addclosefrom_np %d.", result);
        return fail();
    }

    std::string path = hostPath(kHelperPath);
    char* arguments[] = { path.data(), nullptr };
    char* environment[] = { nullptr };
    pid_t child = -1;
    result = posix_spawn(&child, path.c_str(), &actions, &attributes, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The helper's ends are closed here whether or not the spawn worked. If this process kept
    // fromHelper[1] open, the reader would never see end of file when the helper exits.
    close(toHelper[0]);
    close(fromHelper[1]);
    if (result != 0) {
        logMessage(kLog, this, 1, "helper process spawn error: %d.", result);
        close(toHelper[1]);
        close(fromHelper[0]);
        return kVResultFail;
    }
    {
        std::lock_guard<std::mutex> guard(m_processLock);
        m_processID = child;
        m_running = true;
        m_reaped = false;
    }

    m_readDescriptor = fromHelper[0];
    m_writeDescriptor = toHelper[1];
    m_inputHandle = VFileHandle::fileHandleWithFileDescriptor(fromHelper[0], true);
    m_input = VFileInputStream::createWithFileHandle(m_inputHandle);
    m_output = VFileOutputStream::outputStreamWithFileHandle(VFileHandle::fileHandleWithFileDescriptor(toHelper[1], true));

    m_reader = VThread::threadWithTarget(
        VSmartPtr<VSelectorBase>(new KTPBHelperReaderSelector(this, &KTPBHelperController::readerThread)),
        "KTPBHelperController", false);
    // Started last, since the thread copies m_processID, m_input and m_inputHandle as it begins.
    m_reader->start();
    return kVResultOK;
}

VResult KTPBHelperController::sendToHelper(const VSmartPtr<VData>& payload, bool promises)
{
    return sendToHelper(payload ? payload->bytes() : nullptr, payload ? payload->length() : 0, promises);
}

VResult KTPBHelperController::sendToHelper(const void* bytes, uint64_t length, bool promises)
{
    uint8_t command = promises ? kCommandPromises : kCommandPasteboard;
    logMessage(kLog, this, 3, "sending %s to PBHelper.", promises ? "promises" : "pasteboard");
    logMessage(kLog, this, 3, "sending command 0x%x.", unsigned(command));
    // Checked before the first write, so an oversized payload leaves nothing in the pipe.
    if (length > UINT32_MAX) {
        logMessage(kLog, this, 1, "payload of %llu bytes is too long.", static_cast<unsigned long long>(length));
        return kVResultFail;
    }
    if (!m_output)
        return kVResultFail;
    VResult result = m_output->write(&command, 1);
    if (result != kVResultOK) {
        logMessage(kLog, this, 1, "result %s.", resultCodeName(result));
        return result;
    }
    logMessage(kLog, this, 3, "write data 1.");
    uint32_t size = uint32_t(length);
    logMessage(kLog, this, 3, "sending size %d.", int(size));
    // A 300-byte promises message on a little-endian host is 12 2C 01 00 00 in hexadecimal, then
    // the payload, 305 bytes in all.
    result = m_output->write(&size, sizeof(size));
    if (result != kVResultOK) {
        logMessage(kLog, this, 1, "result %s.", resultCodeName(result));
        return result;
    }
    logMessage(kLog, this, 3, "write data 4");
    logMessage(kLog, this, 3, "sending promises data.");
    if (length > 0) {
        result = m_output->write(bytes, length);
        if (result != kVResultOK) {
            logMessage(kLog, this, 1, "result %s.", resultCodeName(result));
            return result;
        }
    }
    logMessage(kLog, this, 3, "write data (%d).", int(size));
    return kVResultOK;
}

void KTPBHelperController::readerThread()
{
    logMessage(kLog, this, 3, "helper thread started.");
    pid_t child;
    {
        std::lock_guard<std::mutex> guard(m_processLock);
        child = m_processID;
    }
    // Local references keep the stream and handle usable even if a listener reconnects and the
    // members change.
    VSmartPtr<VInputStream> input = m_input;
    VSmartPtr<VFileHandle> handle = m_inputHandle;
    while (true) {
        uint8_t byte = 0;
        uint64_t count = 0;
        VResult result = input->read(&byte, 1, &count);
        if (result.m_code == kVResultSocketEmpty) {
            // The stream never blocks on an idle pipe; wait here until the
            // helper writes or hangs up.
            VResult waited = handle->waitForData(-1.0);
            if (waited.m_code == kVResultOK || waited.m_code == kVResultSocketEmpty || waited.m_code == kVResultEOF)
                continue;
            // Other wait results end the loop through the test below. End of file goes back to the
            // read instead, so that bytes still in the pipe are taken first.
            result = waited;
        }
        if (result != kVResultOK || count == 0) {
            logMessage(kLog, this, 3, "result %s.", resultCodeName(result));
            break;
        }
        logMessage(kLog, this, 3, "data from helper: %x, %d.", unsigned(byte), int(count));
        // Bytes are read singly, so 01 AB AB calls the listeners twice; other values are just
        // logged.
        if (byte == kHelperNotification)
            notifyListeners();
    }
    // Wait for the helper to end without reaping it, so that its process id
    // stays its own until the flag says it is gone.
    if (child > 0) {
        siginfo_t information {};
        // Waits without m_processLock so that endHelper can still take it and send its signal. A
        // helper that closes its output but lives on holds the thread here.
        while (waitid(P_PID, id_t(child), &information, WEXITED | WNOWAIT) != 0 && errno == EINTR) { }
        std::lock_guard<std::mutex> guard(m_processLock);
        // A listener may have reopened the connection from this thread, so m_processID can already
        // belong to a newer helper, which this reader must leave alone.
        if (m_processID == child && !m_reaped) {
            waitpid(child, nullptr, 0);
            m_reaped = true;
            m_running = false;
        }
    }
    logMessage(kLog, this, 3, "helper thread finished.");
}

// Called without m_processLock, which is not recursive, so a listener can use isRunning or
// processID.
void KTPBHelperController::notifyListeners()
{
    if (m_listeners.isEmpty())
        return;
    m_listeners.invoke(VNumber::numberWithInt(kNotificationNumber));
}
