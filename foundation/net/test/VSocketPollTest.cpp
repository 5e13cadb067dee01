/*
 * Drives the poll that VSocketPoll::create() returns against real Unix socket pairs and kernel
 * timers. The fixture makes a new poll and a connected pair for each test; a test registers one
 * end, causes an event by writing to or closing the other, and collects the records through the
 * wait() helper. The helper checks the result code and trims the records to the count reported.
 * The last test needs no kernel and checks what the base class answers by itself.
 */
#include "foundation/net/VSocketPoll.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/net/VSocketPollKQueue.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/threads/MRunLoopSource.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A native source over one end of a socket pair.
class PairSource : public VObject, public MRunLoopSourceNative {
    V_OBJECT(PairSource, VObject, MRunLoopSourceNative)
public:
    explicit PairSource(int descriptor) : m_descriptor(descriptor) { }
    ~PairSource() override
    {
        if (m_descriptor >= 0)
            close(m_descriptor);
    }
    int32_t nativeHandle() override { return m_descriptor; }
    void closeNow()
    {
        close(m_descriptor);
        // With -1 stored, the destructor skips its close, which could otherwise hit a number the
        // process has since given to another descriptor.
        m_descriptor = -1;
    }

private:
    int m_descriptor;
};

class VSocketPollTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_poll = VSocketPoll::create();
        ASSERT_TRUE(m_poll);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        m_source = newObject<PairSource>(pair[0]);
        m_peer = newObject<PairSource>(pair[1]);
    }

    MRunLoopSourceNative* source() { return m_source.get(); }

    std::vector<VSocketPollEvent> wait(VResult expected, int64_t timeout = 1000000, int capacity = 64)
    {
        std::vector<VSocketPollEvent> records { size_t(capacity), VSocketPollEvent {} };
        // Starts at -1 so that a wait which leaves the count alone yields an empty vector, not 64
        // blank records.
        int64_t count = -1;
        EXPECT_EQ(m_poll->wait(records.data(), capacity, &count, timeout), expected);
        records.resize(size_t(count < 0 ? 0 : count));
        return records;
    }

    void writeToPeer() { ASSERT_EQ(write(m_peer->nativeHandle(), "x", 1), 1); }

    VSmartPtr<VSocketPoll> m_poll;
    VSmartPtr<PairSource> m_source;
    VSmartPtr<PairSource> m_peer;
};

TEST_F(VSocketPollTest, RegisteredImplementation)
{
    EXPECT_STREQ(m_poll->className(), "VSocketPollKQueue");
    EXPECT_TRUE(vCast<VSocketPollKQueue>(m_poll.get()));
    EXPECT_TRUE(m_poll->supportsWakeUp());
    EXPECT_TRUE(m_poll->supportsTimers());
    EXPECT_GE(VClassFactory::count<VSocketPoll>(), 1);
    VSmartPtr<VSocket> socket = VSocket::createStream(1);
    EXPECT_TRUE(m_poll->supportsSource(socket->object()));
    // The refusal does not bar add(): the tests below register this same kind of source directly.
    EXPECT_FALSE(m_poll->supportsSource(m_source->object()));
}

TEST_F(VSocketPollTest, ReportsTheRegisteredPointer)
{
    ASSERT_EQ(m_poll->add(source(), 1), 0);
    // The peer has written nothing yet, so a wait without time to spare must find the read filter
    // quiet.
    wait(kVResultSocketEmpty, 0);
    writeToPeer();
    auto records = wait(kVResultOK);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, static_cast<void*>(source()));
    EXPECT_EQ(records[0].flags, 1);

    // The byte is still unread here, so flags of 2 instead of 3 show that modify replaces the read
    // interest and does not add to it.
    ASSERT_EQ(m_poll->modify(source(), 2), 0);
    records = wait(kVResultOK);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].flags, 2);
    ASSERT_EQ(m_poll->remove(source()), 0);
    wait(kVResultSocketEmpty, 0);
    // Removing a source without filters is not an error.
    EXPECT_EQ(m_poll->remove(source()), 0);
}

TEST_F(VSocketPollTest, ModifyThatDeletesAMissingFilterFails)
{
    ASSERT_EQ(m_poll->add(source(), 2), 0);
    // The source has a write filter and no read filter. Asking for 2 again fails over the missing
    // read filter, yet the wait below shows that the write filter stays in force.
    EXPECT_EQ(m_poll->modify(source(), 2), -1);
    auto records = wait(kVResultOK);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].flags, 2);
}

TEST_F(VSocketPollTest, AddOfAClosedDescriptorFails)
{
    m_source->closeNow();
    // The handle is -1 by now, so the kernel has nothing to attach a filter to.
    EXPECT_EQ(m_poll->add(source(), 1), -1);
}

TEST_F(VSocketPollTest, PeerCloseIsReportedAsReadable)
{
    ASSERT_EQ(m_poll->add(source(), 1), 0);
    m_peer->closeNow();
    auto records = wait(kVResultOK);
    ASSERT_EQ(records.size(), 1u);
    // A hang-up comes as plain readability, so a reader learns of it from its next read.
    EXPECT_EQ(records[0].flags & 1, 1);
    EXPECT_EQ(records[0].flags & 8, 0);
}

TEST_F(VSocketPollTest, WakeUpsBetweenWaitsCostOneWaitAndReportNothing)
{
    m_poll->wakeUp();
    m_poll->wakeUp();
    EXPECT_TRUE(wait(kVResultSocketEmpty).empty());
    EXPECT_TRUE(wait(kVResultSocketEmpty, 0).empty());
}

TEST_F(VSocketPollTest, AtMostSixtyFourRecordsPerWait)
{
    std::vector<VSmartPtr<PairSource>> sources;
    for (int i = 0; i < 100; ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(write(pair[1], "x", 1), 1);
        sources.push_back(newObject<PairSource>(pair[0]));
        sources.push_back(newObject<PairSource>(pair[1]));
        // The end at size() - 2 is pair[0], just pushed before pair[1]. The byte went in at
        // pair[1], so the registered end is readable before the wait.
        ASSERT_EQ(m_poll->add(sources[sources.size() - 2].get(), 1), 0);
    }
    // All 100 sources are ready and the array has room for 100, so the limit of 64 comes from the
    // poll itself.
    EXPECT_EQ(wait(kVResultOK, 1000000, 100).size(), 64u);
}

TEST_F(VSocketPollTest, KernelTimers)
{
    int value = 0;
    uint64_t once = 0;
    ASSERT_EQ(m_poll->addTimer(&once, false, &value, 0.001), 0);
    EXPECT_EQ(once, 1u);
    auto records = wait(kVResultOK);
    ASSERT_EQ(records.size(), 1u);
    // For a timer the record carries the caller's pointer where a socket's record carries the
    // source.
    EXPECT_EQ(records[0].source, &value);
    EXPECT_EQ(records[0].flags, 16);
    wait(kVResultSocketEmpty, 20000);
    // A one-shot timer is gone once it has fired, so its id can no longer be removed.
    EXPECT_EQ(m_poll->removeTimer(once), -1);

    uint64_t repeating = 0;
    ASSERT_EQ(m_poll->addTimer(&repeating, true, &value, 0.001), 0);
    // Ids count up from 1 within a poll; the spent id 1 is not given out again.
    EXPECT_EQ(repeating, 2u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(wait(kVResultOK).size(), 1u);
    EXPECT_EQ(m_poll->removeTimer(repeating), 0);
    wait(kVResultSocketEmpty, 20000);
    // A caller that will not remove the timer may pass null for the id.
    ASSERT_EQ(m_poll->addTimer(nullptr, false, &value, 0.001), 0);
}

TEST(VSocketPollBase, DefaultsOfTheInterface)
{
    // Leaves wake-ups and timers to the base class, so the checks below reach the inherited
    // versions.
    class Minimal : public VSocketPoll {
    public:
        bool supportsSource(MObject*) override { return false; }
        VResult add(MRunLoopSourceNative*, int) override { return kVResultOK; }
        VResult modify(MRunLoopSourceNative*, int) override { return kVResultOK; }
        VResult remove(MRunLoopSourceNative*) override { return kVResultOK; }
        VResult wait(VSocketPollEvent*, int, int64_t*, int64_t) override { return kVResultSocketEmpty; }
    };
    VSmartPtr<Minimal> poll = newObject<Minimal>();
    EXPECT_FALSE(poll->supportsWakeUp());
    EXPECT_FALSE(poll->supportsTimers());
    poll->wakeUp();
    EXPECT_EQ(poll->addTimer(nullptr, false, nullptr, 1.0), kVResultNotImplemented);
    EXPECT_EQ(poll->removeTimer(1), kVResultNotImplemented);
}

}
