#pragma once

#include "host/kqueue/VKernelQueue.h"

#include <memory>

// The kernel queue on epoll, with an eventfd for the wake-up and one timerfd
// per kernel timer; VKernelQueue::create makes it on this system.
std::unique_ptr<VKernelQueue> createKernelQueueEpoll();
