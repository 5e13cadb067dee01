#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

// Waits until condition holds or the deadline passes; answers whether it held.
// pump runs between tests of the condition (by default a short yield), so a
// caller can drive a loop while it waits.
inline bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds = 10.0,
    const std::function<void()>& pump = nullptr)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        if (pump)
            pump();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The threads the process has now, as the kernel counts them.
inline size_t testThreadCount()
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return 0;
    size_t count = 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(tasks);
    return count;
}

// Waits until the process has no more threads than it had; answers whether
// that came within the seconds. A thread that let go of its own object (and
// so was not joined) still runs its last steps after its owner is gone: the
// release of what it held and the libraries' per-thread state, which the
// process's exit would otherwise free under it.
inline bool waitForThreadCount(size_t count, double timeoutSeconds = 10.0)
{
    return waitUntil([&] { return testThreadCount() <= count; }, timeoutSeconds);
}
