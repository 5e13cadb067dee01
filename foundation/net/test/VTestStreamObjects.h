#pragma once

#include "foundation/base/VLogMessage.h"
#include "foundation/base/VObject.h"

#include <cstdint>
#include <initializer_list>

// The objects of the classes that the streams make, counted together, so
// that process-wide objects made meanwhile (the logger's, the shared
// numbers) do not count as left behind. A test whose own stand-ins should
// go back to zero as well names their classes in alsoCounted.
inline int64_t liveStreamObjects(std::initializer_list<const char*> alsoCounted = {})
{
    // The logger makes its own objects with its first line; that line comes
    // before any count.
    static const bool loggerStarted = [] {
        logMessage("VTestStreamObjects", nullptr, 3, "counting live objects");
        return true;
    }();
    (void)loggerStarted;
    int64_t total = 0;
    for (const char* name : { "VIOStream", "VIOPlistStream", "VIOUDPStream", "VSocketInputStream", "VSocketOutputStream",
             "VDestStreamingBuffer", "VStreamingBuffer", "VMutableData", "VConstData", "VDictionary", "VMutableDictionary",
             "VArray", "VMutableArray", "VThreadPosix", "VSocketPosix", "VSocketEndpoint", "VSelectorBase",
             "VSelectorWithTarget", "VTestTask" })
        total += VObject::liveObjectCount(name);
    for (const char* name : alsoCounted)
        total += VObject::liveObjectCount(name);
    return total;
}
