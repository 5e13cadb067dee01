#pragma once

#include <functional>

// Runs the main thread's event loop, which drains the main-thread queue
// (closures performed on the main thread, asynchronous listeners, foundation
// timers), until the condition holds or the time has passed; answers whether
// it held. Call on the main thread.
bool runMainLoopUntil(const std::function<bool()>& condition, double timeoutSeconds = 10.0);
