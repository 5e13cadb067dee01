#include "foundation/base/VConsole.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/net/VIOPlistStream.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "fuzz/VFuzzPlist.h"
#include "service/hyper/KTHyperMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads the stream as a tunnel stream: every message goes through the
// message parser, and an accepted one is written back out and described.
class TunnelReader : public VObject {
    V_OBJECT(TunnelReader, VObject)
public:
    explicit TunnelReader(const VSmartPtr<VRunLoop>& loop) : m_loop(loop) { }

    void received(VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> message, int32_t result)
    {
        if ((result == 0) != bool(message))
            abort();
        if (result < 0 || ++m_messages > 100000) {
            m_loop->stop();
            return;
        }
        VDictionary* dictionary = vCast<VDictionary>(message.get());
        VSmartPtr<KTHyperMessage> parsed = KTHyperMessage::fromDictionary(dictionary);
        if (parsed) {
            // A received message keeps its header: written back, it is the
            // dictionary it came from, where the two can be compared.
            if (!parsed->name() || (vfuzz::comparesWhole(dictionary) && !parsed->toDictionary()->isEqual(dictionary)))
                abort();
            (void)parsed->description();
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
    consoleVerbosity.store(0);
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    for (const char* module : { "VIOStream", "VIOPlistStream", "VIOLoop" })
        logger->muteModule(VString::stringWithCString(module));
    return 0;
}

// Feeds arbitrary bytes, then the end of the connection, to a tunnel stream
// over a real socket and loop, and each message it yields to the message
// parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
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
    VSmartPtr<TunnelReader> reader = newObject<TunnelReader>(loop);
    reader->m_handler = vNetListener<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>(
        reader.get(), &TunnelReader::received);
    VSmartPtr<VIOPlistStream> stream = VIOPlistStream::createWithSocket(loop, socket, "KTHyperProto stream");
    stream->startReading(reader->m_handler);
    (void)loop->runWithTimeout(10.0);
    stream->close();
    reader->m_handler = nullptr;
    return 0;
}
