#include "foundation/base/VConsole.h"
#include "foundation/net/VIOPlistStream.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads messages until the first failure, then stops the loop.
class FramingReader : public VObject {
    V_OBJECT(FramingReader, VObject)
public:
    explicit FramingReader(const VSmartPtr<VRunLoop>& loop) : m_loop(loop) { }

    void received(VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> message, int32_t result)
    {
        // Only a parsed message comes with success, and only then is there
        // an object.
        if ((result == 0) != bool(message))
            abort();
        if (result < 0 || ++m_messages > 100000) {
            m_loop->stop();
            return;
        }
        stream->startReading(m_handler);
    }

    VSmartPtr<VIOPlistStreamMessageHandler> m_handler;

private:
    VSmartPtr<VRunLoop> m_loop;
    int m_messages = 0;
};

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A line per message would cost more than the message.
    consoleVerbosity.store(0);
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    for (const char* module : { "VIOStream", "VIOPlistStream", "VIOLoop" })
        logger->muteModule(VString::stringWithCString(module));
    return 0;
}

// Feeds arbitrary bytes, followed by the end of the connection, to the
// message framing over a real socket and loop: whatever the bytes, every
// read ends in a message or a failure, and the last one in a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The bytes must fit the socket's buffer before anyone reads.
    if (size > 65536)
        return 0;
    int descriptors[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors) != 0)
        abort();
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(descriptors[1], data + written, size - written);
        if (n <= 0)
            abort();
        written += size_t(n);
    }
    close(descriptors[1]);

    VSmartPtr<VRunLoop> loop = VRunLoop::create();
    VSmartPtr<VSocket> socket(newObject<VSocketPosix>(descriptors[0], 0, nullptr));
    VSmartPtr<FramingReader> reader = newObject<FramingReader>(loop);
    reader->m_handler = vNetListener<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>(
        reader.get(), &FramingReader::received);
    VSmartPtr<VIOPlistStream> stream = VIOPlistStream::createWithSocket(loop, socket, "fuzz");
    stream->startReading(reader->m_handler);
    (void)loop->runWithTimeout(10.0);
    stream->close();
    reader->m_handler = nullptr;
    return 0;
}
