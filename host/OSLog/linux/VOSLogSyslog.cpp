#include "host/OSLog/VOSLog.h"

#include <mutex>
#include <syslog.h>

// The system log of this machine is syslog; the default log object with the
// default type becomes the user facility at the notice priority, under the
// program's own name.
namespace {

std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

VOSLog::Sink gSink = nullptr;
void* gSinkContext = nullptr;

}

void VOSLog::write(const char* utf8Line)
{
    if (!utf8Line)
        return;
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        if (gSink) {
            gSink(gSinkContext, utf8Line);
            return;
        }
    }
    syslog(LOG_USER | LOG_NOTICE, "%s", utf8Line);
}

void VOSLog::setSink(Sink sink, void* context)
{
    std::lock_guard<std::mutex> lock(sinkMutex());
    gSink = sink;
    gSinkContext = context;
}
