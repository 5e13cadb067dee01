/*
 * Gives callers the epoll-backed kernel queue on Linux; other systems stop the build.
 */
#include "foundation/net/VSocketPollPicker.h"

#if defined(__linux__)
#include "host/kqueue/linux/VKernelQueueEpoll.h"
#else
#error "No kernel queue for this system"
#endif

std::unique_ptr<VKernelQueue> pickKernelQueue()
{
#if defined(__linux__)
    return createKernelQueueEpoll();
#endif
}
