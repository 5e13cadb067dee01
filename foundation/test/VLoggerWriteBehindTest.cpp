#include "foundation/system/VLoggerWriteBehind.h"

#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// A destination whose writes wait at a gate the test opens, recording what
// arrives and how many writes it took.
class GatedStream : public VOutputStream {
    V_OBJECT(GatedStream, VOutputStream)
public:
    VResult write(const void* bytes, uint64_t length) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++writers;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        received.append(static_cast<const char*>(bytes), size_t(length));
        ++writes;
        return kVResultOK;
    }
    void openGate()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int writers = 0;
    int writes = 0;
    std::string received;
};

// Whether the thread sleeps in the kernel (a wait), from its status line.
bool threadIsSleeping(pid_t thread)
{
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text;
    std::getline(status, text);
    size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

std::string line(int i) { return "line " + std::to_string(i) + " of the log\n"; }

}

// Lines written while the file is stuck return at once and follow in order,
// gathered into few writes; flush waits for them, close writes the rest and
// ends the thread.
TEST(VLoggerWriteBehind, LinesNeverWaitForTheFileAndKeepTheirOrder)
{
    VSmartPtr<GatedStream> file = newObject<GatedStream>();
    VSmartPtr<VLoggerWriteBehind> stream = newObject<VLoggerWriteBehind>(file);
    std::string expected;
    ASSERT_EQ(stream->write(line(0).data(), line(0).size()).m_code, 0);
    expected += line(0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(file->mutex);
        return file->writers == 1;
    }));
    for (int i = 1; i < 1000; ++i) {
        ASSERT_EQ(stream->write(line(i).data(), line(i).size()).m_code, 0);
        expected += line(i);
    }
    EXPECT_EQ(file->text(), "");
    file->openGate();
    EXPECT_EQ(stream->flush().m_code, 0);
    EXPECT_EQ(file->text(), expected);
    EXPECT_LE(file->writes, 3);

    ASSERT_EQ(stream->write("last\n", 5).m_code, 0);
    stream->close();
    EXPECT_EQ(file->text(), expected + "last\n");
    EXPECT_FALSE(stream->hasWriterThread());
    EXPECT_EQ(stream->write("late\n", 5).m_code, kVResultCancelled);
}

// A stuck file holds writers back at the bound instead of growing the
// buffer; an idle writer thread ends by itself.
TEST(VLoggerWriteBehind, TheBufferIsBoundedAndAnIdleThreadEnds)
{
    VSmartPtr<GatedStream> file = newObject<GatedStream>();
    VSmartPtr<VLoggerWriteBehind> stream = newObject<VLoggerWriteBehind>(file);
    std::string block(VLoggerWriteBehind::kMaxPending / 4, 'x');
    ASSERT_EQ(stream->write("x", 1).m_code, 0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(file->mutex);
        return file->writers == 1;
    }));
    std::atomic<int> written { 0 };
    std::atomic<pid_t> producerId { 0 };
    std::thread producer([&] {
        producerId = gettid();
        for (int i = 0; i < 8; ++i) {
            (void)stream->write(block.data(), block.size());
            ++written;
        }
    });
    // Four blocks fill the buffer; the fifth waits for the file.
    ASSERT_TRUE(waitUntil([&] { return written.load() == 4 && threadIsSleeping(producerId.load()); }));
    EXPECT_EQ(written.load(), 4);
    file->openGate();
    producer.join();
    EXPECT_EQ(stream->flush().m_code, 0);
    EXPECT_EQ(file->text().size(), 1 + 8 * block.size());
    EXPECT_TRUE(waitUntil([&] { return !stream->hasWriterThread(); }));
    // The next line starts a new thread.
    ASSERT_EQ(stream->write("again\n", 6).m_code, 0);
    EXPECT_EQ(stream->flush().m_code, 0);
    EXPECT_EQ(file->text().substr(file->text().size() - 6), "again\n");
    stream->close();
}
