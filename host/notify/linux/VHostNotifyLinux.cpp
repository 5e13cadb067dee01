/*
 * Carries notifications between processes as Unix datagrams: each observing process binds a socket
 * named by its process number in one shared folder, and a post is encoded once and sent to the
 * sockets found there. On the receiving side one thread decodes the datagrams, and dispatch hands
 * them to the matching handlers on the main thread. The registrations, the socket and the bell
 * watcher belong to a single Observer behind one mutex, which dispatch releases before it calls a
 * handler. A second source, the X keyboard bell, enters at dispatch without passing a socket.
 */
#include "host/notify/VHostNotify.h"

#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// The window server's distributed notification of a system beep.
constexpr char kSystemBeep[] = "com.apple.systemBeep";

// Xlib's default exit handler would end the whole process when a connection breaks. This one sets
// the watcher's m_dead, passed as flag, and returns, so that only the watcher's loop ends.
void markDead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }
int ignoreBrokenConnection(Display*) { return 0; }

// The DISPLAY keyboard's bell, watched by a thread of its own through XKB
// bell notifications; each calls ring.
class BellWatcher {
public:
    BellWatcher(const std::string& name, std::function<void()> ring) : m_name(name), m_ring(std::move(ring))
    {
        // The static makes XInitThreads run once, before this class makes its first Xlib call; the
        // display is opened on one thread and read on another.
        static bool threads = XInitThreads();
        (void)threads;
        XSetIOErrorHandler(ignoreBrokenConnection);
        int event = 0;
        int error = 0;
        int major = XkbMajorVersion;
        int minor = XkbMinorVersion;
        int reason = 0;
        m_display = XkbOpenDisplay(name.c_str(), &event, &error, &major, &minor, &reason);
        if (!m_display)
            return;
        XSetIOErrorExitHandler(m_display, markDead, &m_dead);
        m_xkbEvent = event;
        XkbSelectEvents(m_display, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
        // Waits until the server has handled the selection, so that a bell rung after the
        // constructor returns is reported.
        XSync(m_display, False);
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_thread = std::thread([this] { run(); });
    }
    ~BellWatcher()
    {
        if (m_thread.joinable()) {
            // The flag is set before the wake-up is written, so a thread released from poll finds
            // it set. A watcher whose display did not open has neither thread nor wake descriptor,
            // and skips these steps.
            m_stop.store(true);
            uint64_t one = 1;
            (void)!write(m_wake, &one, sizeof one);
            m_thread.join();
        }
        if (m_wake >= 0)
            close(m_wake);
        // NOTE: closing a broken connection waits in Xlib for ever; it is left.
        if (m_display && !m_dead.load())
            XCloseDisplay(m_display);
    }
    const std::string& name() const { return m_name; }

private:
    void run()
    {
        hostSetCurrentThreadName("notify bell");
        while (!m_stop.load() && !m_dead.load()) {
            // Xlib may already hold events it has read from the connection, and poll would not
            // report those. So the thread sleeps only when XPending finds none.
            if (!XPending(m_display)) {
                pollfd descriptors[2] = { { ConnectionNumber(m_display), POLLIN, 0 }, { m_wake, POLLIN, 0 } };
                if (poll(descriptors, 2, -1) < 0 && errno != EINTR)
                    return;
                // Only the destructor writes this descriptor, so it need not be drained: the loop
                // condition sees m_stop and ends.
                if (descriptors[1].revents & POLLIN)
                    continue;
            }
            while (!m_dead.load() && XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == m_xkbEvent && reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type == XkbBellNotify)
                    m_ring();
            }
        }
    }

    std::string m_name;
    std::function<void()> m_ring;
    Display* m_display = nullptr;
    std::atomic<bool> m_dead { false };
    std::atomic<bool> m_stop { false };
    int m_xkbEvent = 0;
    int m_wake = -1;
    std::thread m_thread;
};

}

// Appends to out, and only once everything has been accepted, so a refused message leaves it as it
// was. The size is checked on the encoded bytes, since object and userInfo have no limit of their
// own.
bool VHostNotifyEncodeDatagram(const VHostNotifyMessage& message, std::vector<uint8_t>* out)
{
    if (message.name.empty() || message.name.size() > kVHostNotifyMaxName)
        return false;
    VHostPlistValue root = VHostPlistValue::makeDictionary();
    root.set("kind", VHostPlistValue::makeString(message.kind == VHostNotifyMessage::Kind::Notify ? "notify" : "distributed"));
    root.set("name", VHostPlistValue::makeString(message.name));
    if (message.hasObject)
        root.set("object", VHostPlistValue::makeString(message.object));
    if (message.hasUserInfo) {
        if (message.userInfo.type != VHostPlistValue::Type::Dictionary)
            return false;
        root.set("userInfo", message.userInfo);
    }
    std::vector<uint8_t> bytes;
    if (!VHostPlistEncode(root, &bytes) || bytes.size() > kVHostNotifyMaxDatagram)
        return false;
    out->insert(out->end(), bytes.begin(), bytes.end());
    return true;
}

// Builds the message aside and moves it over at the end, so a refused datagram leaves the caller's
// message untouched. The sender's user is not read from the bytes: it comes back as -1, and the
// reading thread fills it in after decoding.
bool VHostNotifyDecodeDatagram(const uint8_t* bytes, size_t length, VHostNotifyMessage* message)
{
    if (length > kVHostNotifyMaxDatagram)
        return false;
    VHostPlistValue root;
    if (!VHostPlistDecode(bytes, length, &root) || root.type != VHostPlistValue::Type::Dictionary)
        return false;
    std::string kind;
    VHostNotifyMessage result;
    if (!root.stringForKey("kind", &kind) || !root.stringForKey("name", &result.name))
        return false;
    if (kind == "notify")
        result.kind = VHostNotifyMessage::Kind::Notify;
    else if (kind == "distributed")
        result.kind = VHostNotifyMessage::Kind::Distributed;
    else
        return false;
    if (result.name.empty() || result.name.size() > kVHostNotifyMaxName)
        return false;
    if (const VHostPlistValue* object = root.find("object")) {
        if (object->type != VHostPlistValue::Type::String)
            return false;
        result.hasObject = true;
        result.object = object->bytes;
    }
    if (const VHostPlistValue* userInfo = root.find("userInfo")) {
        if (userInfo->type != VHostPlistValue::Type::Dictionary)
            return false;
        result.hasUserInfo = true;
        result.userInfo = *userInfo;
    }
    *message = std::move(result);
    return true;
}

std::string VHostNotifySocketFolder()
{
    return hostPath("/var/run/kantoro.notify");
}

namespace {

// The function that registers fills at most one of the three handlers, and dispatch calls
// whichever is set. An empty name is possible only for the distributed kind, where it matches
// every name.
struct Registration {
    VHostNotifyMessage::Kind kind;
    std::string name;
    std::function<void(int32_t)> notifyHandler;
    VHostDistributedHandler distributedHandler;
    std::function<void(int32_t, int64_t)> senderHandler;
};

// The process's observer: its socket, the reading thread and the handlers.
// Made on first registration and kept for the life of the process.
class Observer {
public:
    static Observer& shared()
    {
        // Never deleted: the reading thread has no stop flag, and destroying a joinable
        // std::thread ends the process.
        static Observer* observer = new Observer;
        return *observer;
    }

    // Opens the socket before the handler is stored, so a token is given out only when there is a
    // socket to receive on. Tokens count up from 1 and a cancelled one is not given out again; -1
    // means failure.
    int32_t add(Registration registration)
    {
        // A watcher that is replaced ends outside the lock: its thread may wait for it.
        std::unique_ptr<BellWatcher> replaced;
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!openLocked())
            return -1;
        int32_t token = m_nextToken++;
        bool beep = registration.kind == VHostNotifyMessage::Kind::Distributed && registration.name == kSystemBeep;
        m_registrations.emplace(token, std::make_shared<Registration>(std::move(registration)));
        if (beep)
            updateBellLocked(&replaced);
        return token;
    }

    bool remove(int32_t token)
    {
        // Declared outside the block so that the watcher ends after the mutex is free. Its
        // destructor joins a thread that may be waiting for the mutex in dispatch; under the lock
        // both would wait for ever.
        std::unique_ptr<BellWatcher> stopped;
        bool removed = false;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            removed = m_registrations.erase(token) > 0;
            if (removed && !beepObservedLocked())
                stopped = std::move(m_bell);
        }
        return removed;
    }

private:
    bool beepObservedLocked() const
    {
        for (const auto& [token, registration] : m_registrations) {
            if (registration->kind == VHostNotifyMessage::Kind::Distributed && registration->name == kSystemBeep)
                return true;
        }
        return false;
    }

    // Under m_mutex: under DISPLAY the bell of the current display rings the
    // system beep to this process's observers, as the window server posts it.
    void updateBellLocked(std::unique_ptr<BellWatcher>* replaced)
    {
        // The display is looked up only when a beep observer is added. A watcher of the same name
        // stays; otherwise the old one goes to the caller, which destroys it after the lock, and
        // an empty name leaves none.
        std::string name = VHostSettings::display();
        if (m_bell && m_bell->name() == name)
            return;
        *replaced = std::move(m_bell);
        if (name.empty())
            return;
        m_bell = std::make_unique<BellWatcher>(name, [this] {
            VHostNotifyMessage message;
            message.kind = VHostNotifyMessage::Kind::Distributed;
            message.name = kSystemBeep;
            dispatch(message);
        });
    }

    // Under m_mutex. Binds the socket and starts the thread once per host root.
    bool openLocked()
    {
        std::string folder = VHostNotifySocketFolder();
        // The socket is kept as long as the folder is the same. Once the host root has moved, the
        // next registration gets past this line and binds a new one.
        if (m_socket >= 0 && folder == m_folder)
            return true;
        std::string path = folder + "/" + std::to_string(getpid());
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The path must be strictly shorter than the field, as the copy includes the closing zero:
        // with Linux's 108 bytes it may have 107.
        if (path.size() >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        createFolder(folder);
        int descriptor = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0)
            return false;
        // An ended process with the same number may have left its socket file, and bind fails on a
        // path that exists.
        unlink(path.c_str());
        if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(descriptor);
            return false;
        }
        // The system attaches each sender's credentials to its datagrams.
        int on = 1;
        setsockopt(descriptor, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        // Processes of other users (the service and the agents) post here too.
        chmod(path.c_str(), 0666);
        if (m_wake < 0)
            m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int previous = m_socket;
        m_socket = descriptor;
        m_folder = folder;
        if (previous >= 0) {
            // A test moved the host root: the thread picks up the new socket.
            uint64_t one = 1;
            (void)!write(m_wake, &one, sizeof one);
            // The thread may be in poll on the old socket, so it is not closed here but by the
            // thread itself, at the top of its loop. Until then its number cannot be given to
            // another file that the thread would then read.
            m_retired.push_back(previous);
        }
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        return true;
    }

    static void createFolder(const std::string& folder)
    {
        std::string partial;
        // Makes the folders of the path from the top down, for /a/b first /a and then /a/b. The
        // search starts at 1 to skip the leading slash, and a folder that exists already is no
        // failure.
        size_t position = 1;
        while (position != std::string::npos) {
            position = folder.find('/', position);
            partial = folder.substr(0, position);
            if (position != std::string::npos)
                ++position;
            if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                return;
        }
        // Every user may add a socket; only its owner may remove it.
        struct stat status {};
        // lstat does not follow a link, so the mode is changed only when the path itself is a
        // folder that this user owns.
        if (lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid())
            chmod(folder.c_str(), 01777);
    }

    void run()
    {
        hostSetCurrentThreadName("notify");
        // One byte more than the limit, 65537 in all, so a datagram that is just too long shows by
        // its length; a longer one carries MSG_TRUNC.
        std::vector<uint8_t> buffer(kVHostNotifyMaxDatagram + 1);
        for (;;) {
            int descriptor = -1;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                descriptor = m_socket;
                for (int retired : m_retired)
                    close(retired);
                m_retired.clear();
            }
            pollfd descriptors[2] = { { descriptor, POLLIN, 0 }, { m_wake, POLLIN, 0 } };
            if (poll(descriptors, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (descriptors[1].revents & POLLIN) {
                uint64_t count = 0;
                (void)!read(m_wake, &count, sizeof count);
            }
            if (!(descriptors[0].revents & POLLIN))
                continue;
            iovec vector { buffer.data(), buffer.size() };
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr header {};
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            ssize_t length = recvmsg(descriptor, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (length <= 0 || size_t(length) > kVHostNotifyMaxDatagram || (header.msg_flags & MSG_TRUNC))
                continue;
            VHostNotifyMessage message;
            if (!VHostNotifyDecodeDatagram(buffer.data(), size_t(length), &message))
                continue;
            for (cmsghdr* part = CMSG_FIRSTHDR(&header); part; part = CMSG_NXTHDR(&header, part)) {
                if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS
                    && part->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    ucred credentials {};
                    std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
                    message.senderUID = int64_t(credentials.uid);
                }
            }
            dispatch(message);
        }
    }

    void dispatch(const VHostNotifyMessage& message)
    {
        // Tokens rather than handlers are collected, so that the lookup on the main thread
        // decides: one cancelled in the meantime is no longer found and is not called.
        std::vector<int32_t> tokens;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (const auto& [token, registration] : m_registrations) {
                if (registration->kind != message.kind)
                    continue;
                if (registration->name == message.name
                    || (registration->kind == VHostNotifyMessage::Kind::Distributed && registration->name.empty()))
                    tokens.push_back(token);
            }
        }
        for (int32_t token : tokens) {
            VHostMainThread::perform([this, token, message] {
                // The shared pointer keeps the registration alive while its handler runs, even if
                // the handler cancels its own token. The handler is called after the lock is
                // released, so it may register or cancel, which take the same mutex.
                std::shared_ptr<Registration> registration;
                {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    auto found = m_registrations.find(token);
                    if (found == m_registrations.end())
                        return;
                    registration = found->second;
                }
                if (registration->notifyHandler)
                    registration->notifyHandler(token);
                if (registration->senderHandler)
                    registration->senderHandler(token, message.senderUID);
                if (registration->distributedHandler)
                    registration->distributedHandler(message);
            });
        }
    }

    std::mutex m_mutex;
    std::map<int32_t, std::shared_ptr<Registration>> m_registrations;
    int32_t m_nextToken = 1;
    int m_socket = -1;
    int m_wake = -1;
    std::string m_folder;
    std::vector<int> m_retired;
    std::thread m_thread;
    std::unique_ptr<BellWatcher> m_bell;
};

// Encodes first, so a bad name or an oversized message fails even when nobody observes. After that
// true means only that sending was tried: a folder that cannot be opened counts as no observers,
// and a failed send does not change the answer.
bool sendToAll(const VHostNotifyMessage& message)
{
    std::vector<uint8_t> bytes;
    if (!VHostNotifyEncodeDatagram(message, &bytes))
        return false;
    std::string folder = VHostNotifySocketFolder();
    DIR* directory = opendir(folder.c_str());
    if (!directory)
        return true;
    int descriptor = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        closedir(directory);
        return false;
    }
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string path = folder + "/" + entry->d_name;
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            continue;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ssize_t sent = sendto(descriptor, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
            reinterpret_cast<sockaddr*>(&address), sizeof address);
        // NOTE: a socket whose process has ended refuses the connection; it is
        // removed so that later posts skip it. A full queue only loses this post.
        if (sent < 0 && errno == ECONNREFUSED)
            unlink(path.c_str());
    }
    close(descriptor);
    closedir(directory);
    return true;
}

}

namespace {
std::mutex& postSinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

VHostNotifyPostSink& postSink()
{
    static VHostNotifyPostSink sink;
    return sink;
}
}

void VHostNotifySetPostSinkForTesting(VHostNotifyPostSink sink)
{
    std::lock_guard<std::mutex> lock(postSinkMutex());
    postSink() = std::move(sink);
}

uint32_t VHostNotifyPost(const std::string& name)
{
    if (name.empty() || name.size() > kVHostNotifyMaxName)
        return kVHostNotifyStatusInvalidName;
    // The sink is copied and called outside the lock, so it may itself post or install another
    // sink without a deadlock. The name is checked before, so a test's sink sees only names of 1
    // to 1024 bytes.
    VHostNotifyPostSink sink;
    {
        std::lock_guard<std::mutex> lock(postSinkMutex());
        sink = postSink();
    }
    if (sink)
        return sink(name);
    VHostNotifyMessage message;
    message.name = name;
    return sendToAll(message) ? kVHostNotifyStatusOK : kVHostNotifyStatusFailed;
}

uint32_t VHostNotifyRegisterDispatch(const std::string& name, int32_t* token, std::function<void(int32_t)> handler)
{
    if (name.empty() || name.size() > kVHostNotifyMaxName)
        return kVHostNotifyStatusInvalidName;
    Registration registration { VHostNotifyMessage::Kind::Notify, name, std::move(handler), nullptr, nullptr };
    int32_t answer = Observer::shared().add(std::move(registration));
    if (answer < 0)
        return kVHostNotifyStatusFailed;
    if (token)
        *token = answer;
    return kVHostNotifyStatusOK;
}

uint32_t VHostNotifyRegisterDispatchWithSender(const std::string& name, int32_t* token,
    std::function<void(int32_t, int64_t)> handler)
{
    if (name.empty() || name.size() > kVHostNotifyMaxName)
        return kVHostNotifyStatusInvalidName;
    Registration registration { VHostNotifyMessage::Kind::Notify, name, nullptr, nullptr, std::move(handler) };
    int32_t answer = Observer::shared().add(std::move(registration));
    if (answer < 0)
        return kVHostNotifyStatusFailed;
    if (token)
        *token = answer;
    return kVHostNotifyStatusOK;
}

uint32_t VHostNotifyCancel(int32_t token)
{
    // A token is good for one cancel: a second one finds nothing and answers the invalid token
    // status.
    return Observer::shared().remove(token) ? kVHostNotifyStatusOK : kVHostNotifyStatusInvalidToken;
}

bool VHostDistributedNotificationPost(const std::string& name, const std::string* object,
    const VHostPlistValue* userInfo)
{
    // The name is checked by the encoding in sendToAll, and a userInfo that is no dictionary fails
    // there too. A null object leaves the key out, while an empty text is sent as one. The sink
    // for tests is not asked here.
    VHostNotifyMessage message;
    message.kind = VHostNotifyMessage::Kind::Distributed;
    message.name = name;
    if (object) {
        message.hasObject = true;
        message.object = *object;
    }
    if (userInfo) {
        message.hasUserInfo = true;
        message.userInfo = *userInfo;
    }
    return sendToAll(message);
}

int32_t VHostDistributedNotificationAddObserver(const std::string& name, VHostDistributedHandler handler)
{
    // Only the length is checked, as an empty name is allowed here and matches every distributed
    // post.
    if (name.size() > kVHostNotifyMaxName)
        return -1;
    Registration registration { VHostNotifyMessage::Kind::Distributed, name, nullptr, std::move(handler), nullptr };
    return Observer::shared().add(std::move(registration));
}

void VHostDistributedNotificationRemoveObserver(int32_t token)
{
    Observer::shared().remove(token);
}
