#include "host/CoreGraphics/VHostCGSession.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Reads an arbitrary session table; what it accepts is within the bounds and
// survives being written and read again unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<VHostCGSessionInfo> sessions;
    if (!VHostCGSessionTable::decode(data, size, &sessions))
        return 0;
    if (sessions.size() > VHostCGSessionTable::kMaxSessions)
        abort();
    for (const VHostCGSessionInfo& session : sessions) {
        if (session.sessionID < 0 || session.uid < 0)
            abort();
    }
    std::vector<uint8_t> bytes;
    // Names that are not UTF-8 are not written again; the rest is.
    if (!VHostCGSessionTable::encode(sessions, &bytes))
        return 0;
    std::vector<VHostCGSessionInfo> again;
    if (!VHostCGSessionTable::decode(bytes.data(), bytes.size(), &again) || again != sessions)
        abort();
    return 0;
}
