// The accessibility server and client over a Unix stream socket; the peer's
// user comes from SO_PEERCRED.
#include "host/AppKit/VHostAccessibility.h"

#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A client that sends nothing for this long is dropped, so that the next
// one is served.
constexpr int kIdleMilliseconds = 30000;
// The largest answer a client takes.
constexpr size_t kMaxAnswerBytes = size_t(64) << 20;

// One running server, shared by its worker thread and whoever starts or stops it. The worker polls
// wake[0]; stop writes to wake[1]. The byte is never read out, so the pipe stays readable and ends
// each later wait too.
struct Server {
    int listener = -1;
    int wake[2] = { -1, -1 };
    std::atomic<bool> stopping { false };
    std::thread thread;
    std::string path;
};

std::mutex g_lock;
Server* g_server = nullptr;

// Never negative, since poll takes a negative timeout as endless.
int64_t millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left.count() : 0;
}

// Waits until the descriptor is ready for the events, the wake pipe is
// readable (a stop) or the deadline passes.
bool waitFor(int descriptor, short events, int wake, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        pollfd fds[2] = { { descriptor, events, 0 }, { wake, POLLIN, 0 } };
        // Worked out afresh after each interruption by a signal, so repeated signals cannot
        // stretch the deadline.
        int64_t left = millisecondsLeft(deadline);
        int ready = poll(fds, wake >= 0 ? 2 : 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (wake >= 0 && fds[1].revents)
            return false;
        return fds[0].revents != 0;
    }
}

// The deadline is one for the whole length and is not renewed as pieces arrive. A length of 0
// succeeds at once.
bool readExactly(int descriptor, uint8_t* bytes, size_t length, int wake,
    std::chrono::steady_clock::time_point deadline)
{
    while (length > 0) {
        if (!waitFor(descriptor, POLLIN, wake, deadline))
            return false;
        ssize_t got = recv(descriptor, bytes, length, 0);
        // The descriptors are non-blocking, so a wake-up without data gives EAGAIN and goes back
        // to waiting.
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        length -= size_t(got);
    }
    return true;
}

bool writeAll(int descriptor, const uint8_t* bytes, size_t length, int wake,
    std::chrono::steady_clock::time_point deadline)
{
    while (length > 0) {
        if (!waitFor(descriptor, POLLOUT, wake, deadline))
            return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process.
        ssize_t sent = send(descriptor, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        length -= size_t(sent);
    }
    return true;
}

// A frame is a 4-byte little-endian length and then the encoded property list; readFrame is its
// counterpart. A body of 300 bytes (0x012C) gets the head 2C 01 00 00.
bool writeFrame(int descriptor, const VHostPlistValue& value, int wake,
    std::chrono::steady_clock::time_point deadline)
{
    std::vector<uint8_t> body;
    if (!VHostPlistEncode(value, &body) || body.size() > UINT32_MAX)
        return false;
    uint32_t length = uint32_t(body.size());
    uint8_t head[4] = { uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24) };
    return writeAll(descriptor, head, 4, wake, deadline)
        && writeAll(descriptor, body.data(), body.size(), wake, deadline);
}

bool readFrame(int descriptor, size_t limit, VHostPlistValue* value, int wake,
    std::chrono::steady_clock::time_point deadline)
{
    uint8_t head[4];
    if (!readExactly(descriptor, head, 4, wake, deadline))
        return false;
    size_t length = size_t(head[0]) | (size_t(head[1]) << 8) | (size_t(head[2]) << 16) | (size_t(head[3]) << 24);
    // Checked before the buffer is made, so a peer's length cannot ask for more memory than the
    // limit.
    if (length > limit)
        return false;
    std::vector<uint8_t> body(length);
    return readExactly(descriptor, body.data(), length, wake, deadline)
        && VHostPlistDecode(body.data(), body.size(), value);
}

// The main thread answers; this thread waits for it, or gives up at a stop
// or after the wait (the answer then goes nowhere).
VHostPlistValue performOnMainThread(Server* server, const VHostPlistValue& request)
{
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        VHostPlistValue answer;
    };
    // Shared with the queued task, which may run after this function has given up; it then writes
    // into memory that its own reference keeps alive.
    auto pending = std::make_shared<Pending>();
    VHostMainThread::perform([pending, request] {
        VHostPlistValue answer = VHostAccessibility::perform(request);
        // Taken only after the work, so that the waiting thread can still time out while the main
        // thread is busy.
        std::lock_guard<std::mutex> locker(pending->mutex);
        pending->answer = std::move(answer);
        pending->finished = true;
        pending->done.notify_all();
    });
    auto deadline = std::chrono::steady_clock::now()
        + std::chrono::milliseconds(int64_t(VHostAccessibility::kMainThreadWait * 1000));
    std::unique_lock<std::mutex> locker(pending->mutex);
    // Stop does not signal the condition, so the wait runs in slices of 100 ms to see the flag. A
    // stop called on the main thread blocks it in join, where the queued task cannot run; without
    // the flag the join would last the whole wait.
    while (!pending->finished && !server->stopping && std::chrono::steady_clock::now() < deadline)
        pending->done.wait_for(locker, std::chrono::milliseconds(100));
    if (pending->finished)
        return pending->answer;
    // Any end without an answer, a stop included, gives a dictionary whose result is -4.
    VHostPlistValue busy = VHostPlistValue::makeDictionary();
    busy.set("result", VHostPlistValue::makeInteger(-4));
    return busy;
}

bool peerAllowed(int descriptor)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0)
        return false;
    return credentials.uid == 0 || credentials.uid == geteuid();
}

// Answers one client's requests in turn until it closes, fails, falls idle or the server stops.
// The caller closes the descriptor.
void serveClient(Server* server, int client)
{
    for (;;) {
        VHostPlistValue request;
        auto idle = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleMilliseconds);
        if (!readFrame(client, VHostAccessibility::kMaxRequestBytes, &request, server->wake[0], idle))
            return;
        VHostPlistValue answer = performOnMainThread(server, request);
        if (server->stopping)
            return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleMilliseconds);
        if (!writeFrame(client, answer, server->wake[0], deadline))
            return;
    }
}

// The worker's loop: one client is served to its end before the next is accepted, and others wait
// in the listen backlog.
void serve(Server* server)
{
    hostSetCurrentThreadName("Accessibility");
    while (!server->stopping) {
        pollfd fds[2] = { { server->listener, POLLIN, 0 }, { server->wake[0], POLLIN, 0 } };
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents)
            return;
        int client = accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ECONNABORTED || errno == ENOBUFS
                || errno == ENOMEM) {
                // Waits a little before the next accept instead of spinning.
                pollfd wake = { server->wake[0], POLLIN, 0 };
                if (poll(&wake, 1, 100) > 0)
                    return;
            }
            continue;
        }
        if (peerAllowed(client))
            serveClient(server, client);
        close(client);
    }
}

// The folder and, as on the Mac where it always exists, the shared
// temporary folder above it.
bool makeFolder(const std::string& folder, bool parent = true)
{
    if (parent) {
        std::string above = folder.substr(0, folder.rfind('/'));
        if (!above.empty() && access(above.c_str(), F_OK) != 0 && !makeFolder(above, false))
            return false;
    }
    if (mkdir(folder.c_str(), 01777) == 0) {
        // The mode without the umask, as the shared temporary folder has.
        return chmod(folder.c_str(), 01777) == 0;
    }
    struct stat status {};
    // An existing folder is fine, but lstat does not follow a symbolic link, so a link in its
    // place is refused.
    return errno == EEXIST && lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool fillAddress(const std::string& path, sockaddr_un* address)
{
    // The terminating null must fit too: with Linux's 108 bytes the longest path is 107.
    if (path.size() >= sizeof(address->sun_path))
        return false;
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}

bool VHostAccessibility::start()
{
    std::lock_guard<std::mutex> locker(g_lock);
    if (g_server)
        return true;
    auto server = std::make_unique<Server>();
    server->path = socketPath(getpid());
    std::string folder = server->path.substr(0, server->path.rfind('/'));
    sockaddr_un address {};
    if (!makeFolder(folder) || !fillAddress(server->path, &address))
        return false;
    server->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->listener < 0)
        return false;
    // A socket file left under the same name would make bind fail.
    unlink(server->path.c_str());
    // The mode is set before listen, so nobody can connect while the file still has the umask's
    // mode. pipe2 comes last, so the failure path has only the listener to close.
    if (bind(server->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0
        || chmod(server->path.c_str(), 0600) < 0 || listen(server->listener, 4) < 0
        || pipe2(server->wake, O_CLOEXEC) < 0) {
        close(server->listener);
        unlink(server->path.c_str());
        return false;
    }
    Server* raw = server.get();
    server->thread = std::thread([raw] { serve(raw); });
    g_server = server.release();
    return true;
}

void VHostAccessibility::stop()
{
    Server* server = nullptr;
    {
        // The pointer is taken out under the lock, so of two stops only one does the teardown, and
        // the join runs with the lock free.
        std::lock_guard<std::mutex> locker(g_lock);
        server = g_server;
        g_server = nullptr;
    }
    if (!server)
        return;
    // The flag ends the wait for the main thread, the byte ends the polls.
    server->stopping = true;
    uint8_t byte = 1;
    (void)!write(server->wake[1], &byte, 1);
    if (server->thread.joinable())
        server->thread.join();
    // Closed only after the join, as the worker polls these descriptors until it ends.
    close(server->listener);
    close(server->wake[0]);
    close(server->wake[1]);
    unlink(server->path.c_str());
    delete server;
}

// Makes one exchange on a connection of its own; one deadline spans both writing and reading.
bool VHostAccessibility::request(const std::string& socketPath, const VHostPlistValue& request,
    VHostPlistValue* answer, double timeoutSeconds)
{
    sockaddr_un address {};
    if (!answer || !fillAddress(socketPath, &address))
        return false;
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(timeoutSeconds * 1000));
    // Without a wake pipe (-1) only the deadline or the peer ends a wait.
    bool done = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && writeFrame(descriptor, request, -1, deadline)
        && readFrame(descriptor, kMaxAnswerBytes, answer, -1, deadline);
    close(descriptor);
    return done;
}
