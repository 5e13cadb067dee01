#pragma once

#include <functional>
#include <string>
#include <vector>

// The XPC event streams of launchd jobs, as far as the agent application
// uses them: a process registers a handler for a named stream on a queue.
// Nothing delivers launchd events here, so the handlers are only recorded
// (the stream's name and the queue's label) for tests to read. Any thread.
using xpc_handler_t = std::function<void(void* event)>;

// The main dispatch queue's label.
constexpr const char* kXPCMainQueueLabel = "com.apple.main-thread";

void xpc_set_event_stream_handler(const char* stream, const char* queueLabel, xpc_handler_t handler);

struct VHostXPCStreamHandler {
    std::string stream;
    std::string queueLabel;
};

// The handlers registered so far, in order.
std::vector<VHostXPCStreamHandler> VHostXPCRegisteredStreamHandlers();
