#include "fuzz/VFuzzLog.h"
#include "fuzz/VFuzzTime.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionManager.h"
#include "foundation/modules/HTTPProto/VHTTPCookie.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPSimpleConnection.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// Waits up to the milliseconds for the descriptor to be readable; false when
// it is not, or when the input is over (the wake descriptor is readable).
bool readable(int descriptor, int wake, int milliseconds)
{
    pollfd entries[2] = { { descriptor, POLLIN, 0 }, { wake, POLLIN, 0 } };
    return poll(entries, 2, milliseconds) > 0 && !(entries[1].revents & POLLIN) && (entries[0].revents & POLLIN);
}

// Reads until the end of a request head (or 64 KiB, the end or a second of
// silence); answers whether one came.
bool readRequestHead(int descriptor, int wake)
{
    std::string head;
    char buffer[4096];
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
        if (!readable(descriptor, wake, 1000))
            return false;
        ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        head.append(buffer, size_t(got));
    }
    return head.find("\r\n\r\n") != std::string::npos;
}

// A TLS client opens with its hello, which has no head's end: whatever the
// first read brings is its request.
bool readHello(int descriptor, int wake)
{
    char buffer[4096];
    return readable(descriptor, wake, 1000) && read(descriptor, buffer, sizeof buffer) > 0;
}

void writeAll(int descriptor, const uint8_t* bytes, size_t length)
{
    while (length) {
        ssize_t sent = send(descriptor, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes += sent;
        length -= size_t(sent);
    }
}

// Counts how each exchange ends and checks the body's pieces.
class Recorder : public VObject {
    V_OBJECT(Recorder, VObject)
public:
    int ends = 0;
    void data(VHTTPSimpleConnection*, VSmartPtr<VData> piece)
    {
        check(piece && piece->length() <= VHTTPSimpleConnection::kBodyPieceSize);
    }
    void finished(VHTTPSimpleConnection*) { ++ends; }
    void failed(VHTTPSimpleConnection*, VSmartPtr<VError>) { ++ends; }
};

// A loopback listener that plays the server: for each request on the one
// connection it accepts, the next part of the input. One thread of its own
// serves every input, so that no input starts and joins one; the end of an
// input wakes it from whatever it waits for.
struct Harness {
    int listener = -1;
    int port = 0;
    // The read end is what the server waits on beside its sockets; a byte
    // written to the other end wakes it.
    int wake = -1;
    int wakeSignal = -1;
    std::mutex lock;
    std::condition_variable changed;
    const uint8_t* parts[2] = {};
    size_t lengths[2] = {};
    int exchanges = 0;
    bool tls = false;
    bool pending = false;
    bool busy = false;
    std::thread thread;

    Harness()
    {
        if (VSmartPtr<VLogger> logger = VLogger::sharedLogger())
            logger->muteModule(VSTR("VHTTPSimpleConnection"));
        // What an input logs would otherwise be kept in the logger's memory
        // of recent lines past the input, and what its objects defer to the
        // main thread or the class factory would fall due in a later input:
        // either leaves the input's allocations unbalanced, which costs a
        // full leak check after it.
        vfuzz::silenceLogger();
        vfuzz::useDeferredClock();
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            abort();
        port = ntohs(address.sin_port);
        int ends[2];
        if (pipe(ends) != 0)
            abort();
        for (int end : ends) {
            fcntl(end, F_SETFD, FD_CLOEXEC);
            fcntl(end, F_SETFL, O_NONBLOCK);
        }
        wake = ends[0];
        wakeSignal = ends[1];
        thread = std::thread([this] { run(); });
    }

    void run()
    {
        std::unique_lock<std::mutex> locker(lock);
        for (;;) {
            changed.wait(locker, [this] { return pending; });
            pending = false;
            busy = true;
            locker.unlock();
            serve();
            locker.lock();
            busy = false;
            changed.notify_all();
        }
    }

    // The input's parts for the server, until end.
    void begin(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength, int count,
        bool secure)
    {
        std::lock_guard<std::mutex> locker(lock);
        parts[0] = first;
        parts[1] = second;
        lengths[0] = firstLength;
        lengths[1] = secondLength;
        exchanges = count;
        tls = secure;
        pending = true;
        changed.notify_all();
    }

    // Ends the input's serving: the server stops waiting and is idle when
    // this returns, and no connection of the input is left unaccepted.
    void end()
    {
        char one = 1;
        if (write(wakeSignal, &one, 1) != 1)
            abort();
        {
            std::unique_lock<std::mutex> locker(lock);
            changed.wait(locker, [this] { return !pending && !busy; });
        }
        char drained[64];
        while (read(wake, drained, sizeof drained) > 0) {
        }
        for (int connection; (connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            close(connection);
    }

    // Serves the parts in turn, each on a connection of its own that it ends
    // after the part: a second request on a parked connection finds it closed
    // and goes once more on a new one, where it gets the second part.
    void serve()
    {
        for (int served = 0; served < exchanges; ++served) {
            if (!readable(listener, wake, 2000))
                return;
            int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            if (tls ? readHello(connection, wake) : readRequestHead(connection, wake))
                writeAll(connection, parts[served], lengths[served]);
            shutdown(connection, SHUT_RDWR);
            close(connection);
        }
    }
};

}

// Arbitrary bytes as a server's answers to one or two requests: the response
// head, body decoding (length, chunked, gzip, deflate, to the end), cookies
// it sets and keep-alive through a real loopback connection, or the answer to
// a TLS client's hello. Whatever the bytes, each exchange ends exactly once,
// finished or failed, within its time-out. The first byte says how: bit 0
// keep-alive, bit 1 two exchanges, bit 2 over TLS (with bit 4 the server's
// certificate is not checked), bit 3 with a cookie manager of the input's
// own that holds a cookie for the server.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness* harness = new Harness();
    if (size < 3)
        return 0;
    vfuzz::DeferredScope deferred;
    bool keepAlive = data[0] & 1;
    int exchanges = (data[0] & 2) ? 2 : 1;
    bool tls = data[0] & 4;
    bool withCookies = data[0] & 8;
    bool unchecked = data[0] & 16;
    // With one exchange the whole input is its answer.
    size_t split = exchanges == 1 ? size - 3 : std::min(size - 3, (size_t(data[1]) << 8 | data[2]));
    data += 3;
    size -= 3;
    harness->begin(data, split, data + split, size - split, exchanges, tls);
    VSmartPtr<VHTTPConnectionManager> pool = newObject<VHTTPConnectionManager>();
    VSmartPtr<VHTTPCookieManager> cookies;
    if (withCookies) {
        cookies = newObject<VHTTPCookieManager>();
        cookies->setCookie(
            VHTTPCookie::cookieWithSetCookie(VSTR("session=fuzz; Path=/"), VSTR("127.0.0.1"), VSTR("/")));
    }
    std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(harness->port) + "/fuzz";
    for (int exchange = 0; exchange < exchanges; ++exchange) {
        VSmartPtr<VHTTPRequest> request
            = VHTTPRequest::requestWithURL(VURL::URLWithString(VString::stringWithUTF8String(url.c_str())), nullptr);
        VSmartPtr<VHTTPSimpleConnection> connection = VHTTPSimpleConnection::initWithRequest(request, keepAlive);
        connection->setUsesProxy(false);
        connection->setConnectionManager(pool);
        if (cookies)
            connection->setCookieManager(cookies);
        if (unchecked)
            connection->setVerifiesServerCertificate(false);
        connection->setTimeout(2.0);
        VSmartPtr<Recorder> recorder = newObject<Recorder>();
        connection->dataReceived().addMemberListener(recorder.get(), &Recorder::data);
        connection->finished().addMemberListener(recorder.get(), &Recorder::finished);
        connection->failed().addMemberListener(recorder.get(), &Recorder::failed);
        (void)connection->runSynchronously();
        check(recorder->ends == 1);
    }
    pool->removeAllEntries();
    harness->end();
    return 0;
}
