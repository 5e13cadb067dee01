/*
 * Runs a file server module in a test with no real channel beneath it. A test builds a message,
 * the fixture puts a length in front and hands it to the module's onData, and whatever the module
 * writes lands in a capture stream. That stream cuts the bytes back into messages and queues them,
 * and the fixture takes them off in arrival order with a timeout, so a message left unread meets
 * the next expectation. Sending and reading go through one module and one stream, both created by
 * startModule, which has to run first. Each test gets its own temporary directory tree, removed
 * after the module has stopped.
 */
#pragma once

#include "Engine/KTP/FT/KTPFileServer.h"
#include "Engine/KTP/FT/KTPFileServerShare.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MOutputStreamBufferInfo.h"
#include "host/Foundation/VHostMainThread.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <ftw.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fttest {

using ktptest::Bytes;

// The message builder and reader of the tests, written from the channel's
// byte layout apart from the product's coder.
class Builder {
public:
    // Each message starts with one type byte and a varint number. The later calls append fields in
    // the order they are chained, so that order is the layout on the wire.
    Builder(uint8_t type, int64_t number)
    {
        u8(type);
        varint(number);
    }
    Builder& u8(uint8_t value)
    {
        m_bytes.push_back(value);
        return *this;
    }
    Builder& i32(int32_t value)
    {
        // Lowest byte first: 258 becomes 02 01 00 00. The cast to unsigned makes the shift of a
        // negative value plain bit movement, so -2 becomes FE FF FF FF.
        for (int i = 0; i < 4; ++i)
            m_bytes.push_back(uint8_t(uint32_t(value) >> (8 * i)));
        return *this;
    }
    Builder& varint(int64_t value)
    {
        Bytes coded = ktptest::varint(value);
        m_bytes.insert(m_bytes.end(), coded.begin(), coded.end());
        return *this;
    }
    Builder& str(const std::string& value)
    {
        // The prefix counts bytes, not characters, and no terminator is written. raw() adds no
        // prefix, so the reader has to know the count by other means.
        varint(int64_t(value.size()));
        m_bytes.insert(m_bytes.end(), value.begin(), value.end());
        return *this;
    }
    Builder& raw(const Bytes& value)
    {
        m_bytes.insert(m_bytes.end(), value.begin(), value.end());
        return *this;
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
};

class Reader {
public:
    // Keeps a reference, not a copy, so the bytes must outlive the reader; a temporary must not be
    // passed.
    explicit Reader(const Bytes& bytes) : m_bytes(bytes) { }
    bool u8(uint8_t* value)
    {
        if (m_position >= m_bytes.size())
            return false;
        *value = m_bytes[m_position++];
        return true;
    }
    bool i32(int32_t* value)
    {
        // Compares what is left instead of adding to the position, so a large count in raw() can't
        // wrap around. This holds as long as m_position never passes the end.
        if (m_bytes.size() - m_position < 4)
            return false;
        uint32_t bits = 0;
        // Widened before the shift, since a byte of 0x80 or more moved up by 24 would not fit a
        // signed int.
        for (int i = 0; i < 4; ++i)
            bits |= uint32_t(m_bytes[m_position + size_t(i)]) << (8 * i);
        m_position += 4;
        *value = int32_t(bits);
        return true;
    }
    bool varint(int64_t* value) { return ktptest::readVarint(m_bytes, &m_position, value); }
    bool str(std::string* value)
    {
        int64_t length = 0;
        // The sign is tested before the cast, which would turn a negative length into a huge one.
        // If the length is refused, the position already stands behind the prefix, so the reader
        // is not to be used further.
        if (!varint(&length) || length < 0 || uint64_t(length) > m_bytes.size() - m_position)
            return false;
        value->assign(m_bytes.begin() + long(m_position), m_bytes.begin() + long(m_position) + long(length));
        m_position += size_t(length);
        return true;
    }
    bool raw(size_t count, Bytes* value)
    {
        if (m_bytes.size() - m_position < count)
            return false;
        value->assign(m_bytes.begin() + long(m_position), m_bytes.begin() + long(m_position + count));
        m_position += count;
        return true;
    }
    bool atEnd() const { return m_position == m_bytes.size(); }

private:
    const Bytes& m_bytes;
    size_t m_position = 0;
};

struct Message {
    uint8_t type = 0;
    int64_t number = 0;
    // The fields after type and number.
    Bytes body;
};

struct Status {
    int64_t status = 0;
    bool hasPath = false;
    std::string path;
    bool hasText = false;
    std::string text;
};

// Gives false for another type, a cut-off field or bytes left over. The status may then be partly
// filled, so callers should look at it only after true.
inline bool parseStatus(const Message& message, Status* status)
{
    if (message.type != 3)
        return false;
    Reader reader(message.body);
    int64_t flags = 0;
    if (!reader.varint(&status->status) || !reader.varint(&flags))
        return false;
    // Bit 0 announces the text and bit 1 the path, and the text comes first. With flags 3 both
    // strings are read, with 2 only the path, and with 0 the body must end here.
    status->hasText = flags & 1;
    status->hasPath = flags & 2;
    if (status->hasText && !reader.str(&status->text))
        return false;
    if (status->hasPath && !reader.str(&status->path))
        return false;
    return reader.atEnd();
}

// The channel's output stream: keeps the frames the module sent. A test can
// make it report a backlog, which a sender waits on until it is lifted.
class CaptureStream : public VOutputStream, public MOutputStreamBufferInfo {
    V_OBJECT(CaptureStream, VOutputStream, MOutputStreamBufferInfo)
public:
    VResult write(const void* bytes, uint64_t length) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        // A write need not match a frame: it may carry half of one or several at once. The bytes
        // are gathered here, and an incomplete tail stays for the next write.
        m_input.insert(m_input.end(), p, p + length);
        for (;;) {
            size_t position = 0;
            int64_t frameLength = 0;
            // Breaks when the length prefix or the frame itself is still incomplete. With a prefix
            // of 5 and 3 bytes behind it, nothing is removed and the loop starts over from the
            // prefix on the next write.
            if (!ktptest::readVarint(m_input, &position, &frameLength) || m_input.size() - position < size_t(frameLength))
                break;
            Bytes frame(m_input.begin() + long(position), m_input.begin() + long(position) + long(frameLength));
            // Removed before the frame is examined, so a malformed one is counted and skipped
            // instead of blocking those behind it.
            m_input.erase(m_input.begin(), m_input.begin() + long(position) + long(frameLength));
            Message message;
            // The number begins behind the type byte. After the read, at points to the first body
            // byte.
            size_t at = 1;
            if (frame.empty() || !ktptest::readVarint(frame, &at, &message.number)) {
                ++m_malformed;
                continue;
            }
            message.type = frame[0];
            message.body.assign(frame.begin() + long(at), frame.end());
            m_messages.push_back(std::move(message));
        }
        m_changed.notify_all();
        return 0;
    }
    void close() override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
        // Called with the mutex released, so the base class never runs under this lock.
        VOutputStream::close();
    }
    int64_t bufferedBytes() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Reports only the figure set by the test; captured bytes don't add to it.
        return m_backlog;
    }
    // Blocks until the backlog is at most the limit, the stream closes or the timeout in
    // microseconds runs out. With a backlog of 100 and a limit of 50, setBacklog(50) ends the wait
    // with 0, a timeout gives -101, and a close gives -3 even if there is room.
    VResult waitForSpace(int64_t limit, int64_t timeout) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counted before blocking, so a test can poll waits() to learn that a sender has arrived
        // here, then lift the backlog.
        ++m_waits;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::microseconds(timeout), [&] { return m_closed || m_backlog <= limit; });
        if (m_closed)
            return -3;
        return m_backlog <= limit ? 0 : -101;
    }
    void setBacklog(int64_t bytes)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_backlog = bytes;
        }
        m_changed.notify_all();
    }
    int waits()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_waits;
    }
    // Closing doesn't end this wait early: queued messages can still be taken afterwards, and an
    // empty queue uses up the full timeout.
    bool next(Message* message, double seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !m_messages.empty(); }))
            return false;
        *message = std::move(m_messages.front());
        m_messages.pop_front();
        return true;
    }
    size_t queued()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_messages.size();
    }
    int malformed()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_malformed;
    }

private:
    std::mutex m_mutex;
    // Shared by readers waiting for messages and senders waiting for space, hence notify_all
    // throughout: waking a single thread could pick the wrong kind.
    std::condition_variable m_changed;
    Bytes m_input;
    std::deque<Message> m_messages;
    int64_t m_backlog = 0;
    int m_waits = 0;
    int m_malformed = 0;
    bool m_closed = false;
};

class ShareList : public VObject, public MKTPFileShareProvider {
    V_OBJECT(ShareList, VObject, MKTPFileShareProvider)
public:
    VSmartPtr<VArray> fileShares() override { return shares; }
    VSmartPtr<VArray> shares;
};

// Passes the result of remove on to nftw, which stops the walk at the first nonzero value.
inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

inline std::string makeTree()
{
    const char* base = getenv("KT_HOST_ROOT");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ft-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. An
    // empty result means failure.
    if (!mkdtemp(pattern.data()))
        return std::string();
    return pattern;
}

// The ASSERT macros leave only this function, so a calling test runs on after a failure, though it
// is marked failed.
inline void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644)
{
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(descriptor, 0) << path;
    ASSERT_EQ(write(descriptor, contents.data(), contents.size()), ssize_t(contents.size()));
    // The mode given to open is cut by the umask and ignored for an existing file; this sets it
    // exactly.
    fchmod(descriptor, mode);
    close(descriptor);
}

inline std::string readFile(const std::string& path)
{
    std::string contents;
    int descriptor = open(path.c_str(), O_RDONLY);
    // Any failure to open gives this marker, a denied permission included, which keeps it distinct
    // from an empty file.
    if (descriptor < 0)
        return "<missing>";
    char buffer[65536];
    ssize_t got;
    while ((got = read(descriptor, buffer, sizeof buffer)) > 0)
        contents.append(buffer, size_t(got));
    close(descriptor);
    return contents;
}

inline bool exists(const std::string& path)
{
    struct stat status;
    // lstat looks at the link itself, so a symbolic link with a missing target still counts as
    // existing.
    return lstat(path.c_str(), &status) == 0;
}

// A module over a capture stream, with a tree of its own: "rw" (writable),
// "ro" (read-only) and "outside" (in no share).
class FileServerFixture : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = makeTree();
        ASSERT_FALSE(m_root.empty());
        // Shares are compared by their resolved paths.
        char real[PATH_MAX];
        ASSERT_TRUE(realpath(m_root.c_str(), real));
        // Must precede the paths below, since viewer() compares them with a host root that is
        // resolved as well.
        m_root = real;
        m_rw = m_root + "/rw";
        m_ro = m_root + "/ro";
        m_outside = m_root + "/outside";
        m_vrw = viewer(m_rw);
        m_vro = viewer(m_ro);
        m_voutside = viewer(m_outside);
        for (const std::string& folder : { m_rw, m_ro, m_outside })
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }

    void TearDown() override
    {
        // The module stops before its files vanish. TearDown also runs when SetUp failed, which is
        // why an empty root is checked.
        stopModule();
        if (!m_root.empty())
            nftw(m_root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    VSmartPtr<VArray> defaultShares(const std::string& owner = {})
    {
        VSmartPtr<VMutableArray> shares = VMutableArray::array();
        // Flags 3 make the share writable and 1 read-only. The owner applies to the first share
        // only.
        shares->addObject(newObject<KTPFileServerShare>("RW", m_rw, 3, owner));
        shares->addObject(newObject<KTPFileServerShare>("RO", m_ro, 1));
        return shares;
    }

    // A null list means the default shares. Without a provider the shares argument is ignored. An
    // earlier module isn't stopped here, so a restart calls stopModule first.
    void startModule(VSmartPtr<VArray> shares = nullptr, bool observe = false, bool withProvider = true)
    {
        m_params = newObject<KTPServerParams>();
        if (withProvider) {
            VSmartPtr<ShareList> provider = newObject<ShareList>();
            provider->shares = shares ? shares : defaultShares();
            m_params->setFileShareProvider(provider);
        }
        m_params->setObserveMode(observe);
        m_stream = newObject<CaptureStream>();
        m_module = newObject<KTPFileServer>();
        // The length 4 leaves out the terminator. Channel 7 is the one deliver() uses too.
        ASSERT_TRUE(m_module->accept(7, reinterpret_cast<const uint8_t*>("FILE"), 4));
        m_module->startWithChannelStream(m_params, m_stream);
    }

    void stopModule()
    {
        // Makes a second call harmless, as when a test stops the module itself before TearDown.
        if (!m_module)
            return;
        m_module->stop();
        // Progress posted to the main thread runs here, not in the next test.
        pumpMainThreadUntil([] { return VHostMainThread::pendingCount() == 0; }, 5);
        m_module = nullptr;
    }

    // Frames the message and delivers it as the channel's data thread does.
    void send(const Builder& message) { deliver(message.bytes()); }
    // Takes raw bytes, so a test can also deliver messages that Builder would not produce, such as
    // an empty or truncated one.
    void deliver(const Bytes& message)
    {
        Bytes framed = ktptest::concat({ ktptest::varint(int64_t(message.size())), message });
        m_module->onData(7, framed.data(), framed.size());
    }

    Message next(double seconds = 20)
    {
        Message message;
        // A nonfatal check, since ASSERT can't be used in a function that returns a value. After a
        // timeout the caller gets type 0 and number 0.
        EXPECT_TRUE(m_stream->next(&message, seconds)) << "no message";
        return message;
    }

    Message expect(uint8_t type, int64_t number, double seconds = 20)
    {
        Message message = next(seconds);
        EXPECT_EQ(int(message.type), int(type)) << ktptest::hex(message.body);
        EXPECT_EQ(message.number, number);
        return message;
    }

    Status expectStatus(int64_t number, double seconds = 20)
    {
        Message message = expect(3, number, seconds);
        Status status;
        EXPECT_TRUE(parseStatus(message, &status)) << ktptest::hex(message.body);
        return status;
    }

    // Opens the path and answers (status, handle, size).
    std::tuple<int32_t, int32_t, int64_t> open(int64_t number, const std::string& path, uint8_t mode, uint8_t access)
    {
        send(Builder(10, number).u8(mode).u8(access).str(path));
        // The reply has to be the next message in the queue, so earlier ones must be read before
        // this call.
        Message reply = expect(11, number);
        Reader reader(reply.body);
        int32_t status = 0;
        int32_t handle = 0;
        int64_t size = 0;
        EXPECT_TRUE(reader.i32(&status) && reader.i32(&handle) && reader.varint(&size) && reader.atEnd());
        return { status, handle, size };
    }

    // The viewer's name for a host path: its place below the host root,
    // which the viewer sees as "/".
    static std::string viewer(const std::string& hostPath)
    {
        char real[PATH_MAX];
        const char* base = getenv("KT_HOST_ROOT");
        // An unset or empty variable means the root is "/", and names stay as they are. With a
        // root of /srv/kt, /srv/kt/ft-a/rw becomes /ft-a/rw, and the root itself becomes "/".
        std::string root = base && *base && realpath(base, real) ? std::string(real) : std::string("/");
        if (root == "/")
            return hostPath;
        EXPECT_EQ(hostPath.compare(0, root.size(), root), 0) << hostPath << " lies outside the host root";
        std::string below = hostPath.substr(root.size());
        return below.empty() ? std::string("/") : below;
    }

    // Host paths, and the viewer's names for them.
    std::string m_root;
    std::string m_rw;
    std::string m_ro;
    std::string m_outside;
    std::string m_vrw;
    std::string m_vro;
    std::string m_voutside;
    VSmartPtr<KTPServerParams> m_params;
    VSmartPtr<CaptureStream> m_stream;
    VSmartPtr<KTPFileServer> m_module;
};

}
