#pragma once

#include "host/kqueue/VKernelQueue.h"

#include <memory>

// The kernel queue on epoll, with an eventfd for the wake-up and one timerfd
// per kernel timer. Which queue a program uses is decided in one place of the
// event loop; nothing else names this one.
std::unique_ptr<VKernelQueue> createKernelQueueEpoll();
