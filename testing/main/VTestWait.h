#pragma once

#include <chrono>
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
