#pragma once

#include "foundation/threads/VThread.h"

#include <pthread.h>

// The VThread of POSIX threads.
class VThreadPosix : public VThread {
    V_OBJECT(VThreadPosix, VThread)
public:
    static VSmartPtr<VThread> threadWithName(const char* name, bool registerWithFactory);

    ~VThreadPosix() override;

    VSmartPtr<VSelectorBase> target() override;
    // 0 asks for the highest round-robin priority the system allows, any other
    // value for round-robin at priority 0; 1 leaves the system default. Before
    // start the value is kept for start.
    VResult setPriority(int32_t priority) override;
    void setTarget(const VSmartPtr<VSelectorBase>& selector) override;
    void start() override;
    void setSystemName(const char* name) override;
    // Waits for the body to return. A thread that was never started or has
    // been joined or has detached itself (its body returned) is not waited
    // for; the call only logs.
    void join() override;

    // Whether start created the system thread.
    bool isStarted();

private:
    VThreadPosix(const char* name, bool registerWithFactory);

    static void* entry(void* argument);
    void run();
    void detach();
    VResult applyPriority(int32_t priority);

    pthread_t m_thread {};
    VSmartPtr<VSelectorBase> m_target;
    const bool m_registerWithFactory;
    bool m_started = false;
    bool m_joinedOrDetached = false;
    int32_t m_priority = 1;
};
