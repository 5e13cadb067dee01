#pragma once

#include "agent/tasks/KTATask.h"

#include <cstddef>
#include <cstdint>

class VInputStream;
class VOutputStream;
class VSystemActionsUnixTask;
#include "foundation/threads/VThread.h"

// The hub task "execute": the hub's command run by "/bin/bash -c" as a chosen
// local user (an unknown or empty name: the console user; no name: nothing
// runs), its merged standard output and error streamed back as "output"
// pieces that never split a UTF-8 character, and a final record with the
// exit status (-1 for a signal). Every record has the next "seq" and a
// "status"; the final one also "exitStatus".
//
// start runs the command on a worker thread "KTATaskUnix". All fields are
// guarded by the task lock, which the worker lets go while it launches the
// child, waits for output, delivers a piece or waits for the child, so that
// cancel always gets in: cancel kills the child, ends a waiting read, and no
// record follows. Records are fired on the worker.
class KTATaskUnix : public KTATask {
    V_OBJECT(KTATaskUnix, KTATask)
public:
    static constexpr uint64_t kReadSize = 16384;

    ~KTATaskUnix() override;

    VSmartPtr<VString> tag() override { return VSTR("execute"); }
    void start(const VSmartPtr<VDictionary>& parameters, double timeout) override;
    void cancel() override;

    // Waits until the worker has ended (not from the worker itself).
    void joinWorker();

    // How much of the bytes may be sent without splitting the UTF-8 character
    // at their end: all of them, or all but the lead and continuation bytes
    // of an incomplete last character.
    static size_t completeUTF8Length(const uint8_t* bytes, size_t length);

private:
    void run();
    // Makes and launches the shell task; answers the launch's result code.
    int32_t launchShellTask();
    void sendResult(const uint8_t* output, size_t length, int64_t status, bool finished, int32_t exitStatus);

    VSmartPtr<VDictionary> m_parameters;
    double m_timeout = 0;
    VSmartPtr<VThread> m_worker;
    VSmartPtr<VSystemActionsUnixTask> m_shellTask;
    VSmartPtr<VInputStream> m_outputStream;
    VSmartPtr<VOutputStream> m_inputStream;
    bool m_cancelled = false;
};
