#pragma once

#include "host/kqueue/VKernelQueue.h"

#include <memory>

// The kernel queue of the system the program runs on, for the poller. This is
// the one place that knows which system that is.
std::unique_ptr<VKernelQueue> pickKernelQueue();
