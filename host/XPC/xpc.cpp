/*
 * Keeps one process-wide list of stream and queue names behind a mutex; registering appends and
 * reading returns a copy.
 */
#include "host/XPC/xpc.h"

#include <mutex>

namespace {

std::mutex gMutex;

std::vector<VHostXPCStreamHandler>& registered()
{
    // Never deleted, so it stays usable while static objects are destroyed at exit.
    static auto* handlers = new std::vector<VHostXPCStreamHandler>;
    return *handlers;
}

}

void xpc_set_event_stream_handler(const char* stream, const char* queueLabel, xpc_handler_t)
{
    std::lock_guard<std::mutex> lock(gMutex);
    registered().push_back({ stream ? stream : "", queueLabel ? queueLabel : "" });
}

std::vector<VHostXPCStreamHandler> VHostXPCRegisteredStreamHandlers()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return registered();
}
