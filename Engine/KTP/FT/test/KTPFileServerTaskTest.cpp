#include "Engine/KTP/FT/test/KTPFileTestSupport.h"

#include "Engine/KTP/FT/KTPFTUtils.h"
#include "host/AppKit/VHostWorkspace.h"
#include "testing/main/VTestCommand.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

using namespace fttest;
using ktptest::hex;

namespace {

class KTPFileServerTaskTest : public FileServerFixture {
protected:
    // (bytes, files, forks, folders, links, final)
    std::vector<int64_t> statsReply(const Message& message)
    {
        EXPECT_EQ(int(message.type), 44);
        Reader reader(message.body);
        std::vector<int64_t> values(6);
        for (int64_t& value : values)
            EXPECT_TRUE(reader.varint(&value));
        EXPECT_TRUE(reader.atEnd());
        return values;
    }
};

}

TEST_F(KTPFileServerTaskTest, PathStatisticsOfFilesFoldersAndLinks)
{
    startModule();
    writeFile(m_rw + "/single", std::string(1234, 'x'));
    ASSERT_EQ(mkdir((m_rw + "/empty").c_str(), 0755), 0);
    std::string tree = m_rw + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    writeFile(tree + "/a", "aaa");
    writeFile(tree + "/sub/b", "bb");
    ASSERT_EQ(symlink(m_outside.c_str(), (tree + "/link").c_str()), 0);
    writeFile(m_outside + "/not-counted", "zzzz");
    ASSERT_EQ(symlink(tree.c_str(), (m_rw + "/folder-link").c_str()), 0);

    struct Case {
        std::string path;
        std::vector<int64_t> totals;
    };
    const Case cases[] = {
        { m_rw + "/single", { 1234, 1, 0, 0, 0, 1 } },
        { m_rw + "/empty", { 0, 0, 0, 1, 0, 1 } },
        { tree, { 5, 2, 0, 2, 1, 1 } },
        { m_rw + "/folder-link", { 0, 0, 0, 0, 1, 1 } },
    };
    int64_t number = 0;
    for (const Case& test : cases) {
        send(Builder(43, ++number).str(viewer(test.path)));
        Message reply = next();
        // Progress may come first when the main thread is pumped; here it is
        // not, so the first answer is the final one.
        EXPECT_EQ(reply.number, number);
        EXPECT_EQ(statsReply(reply), test.totals) << test.path;
    }
    // Outside every share: -4 without a path.
    send(Builder(43, 50).str(m_voutside));
    Status outside = expectStatus(50);
    EXPECT_EQ(outside.status, -4);
    EXPECT_FALSE(outside.hasPath);
    send(Builder(43, 51).str(m_vrw + "/missing"));
    Status missing = expectStatus(51);
    EXPECT_EQ(missing.status, -1);
    EXPECT_EQ(missing.path, m_vrw + "/missing");

    // The same totals as find and a sum of sizes.
    std::string files, folders, links;
    ASSERT_EQ(runTestCommand({ "find", tree, "-type", "f" }, &files), 0);
    ASSERT_EQ(runTestCommand({ "find", tree, "-type", "d" }, &folders), 0);
    ASSERT_EQ(runTestCommand({ "find", tree, "-type", "l" }, &links), 0);
    auto lines = [](const std::string& text) { return int64_t(std::count(text.begin(), text.end(), '\n')); };
    EXPECT_EQ(lines(files), 2);
    EXPECT_EQ(lines(folders), 2);
    EXPECT_EQ(lines(links), 1);
}

TEST_F(KTPFileServerTaskTest, ProgressAtMostEveryTwoSecondsOfTheClock)
{
    startModule();
    std::string tree = m_rw + "/many";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    for (int i = 0; i < 10; ++i)
        writeFile(tree + "/f" + std::to_string(i), "1234");
    // Half a second a file: reports after files 1, 5 and 9. The tenth file
    // waits until the three reports have gone out from the main thread.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto progressSeen = std::make_shared<std::atomic<int>>(0);
    m_module->setClock([calls, progressSeen]() -> uint64_t {
        int call = ++*calls;
        if (call == 10)
            waitUntil([&] { return progressSeen->load() >= 3; }, 20);
        return 10000000 + uint64_t(call - 1) * 500000;
    });
    send(Builder(43, 3).str(viewer(tree)));
    std::vector<std::vector<int64_t>> replies;
    ASSERT_TRUE(pumpMainThreadUntil(
        [&] {
            Message message;
            while (m_stream->next(&message, 0)) {
                replies.push_back(statsReply(message));
                if (replies.back()[5] == 0)
                    ++*progressSeen;
            }
            return !replies.empty() && replies.back()[5] == 1;
        },
        30));
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0], (std::vector<int64_t> { 4, 1, 0, 0, 0, 0 }));
    EXPECT_EQ(replies[1], (std::vector<int64_t> { 20, 5, 0, 0, 0, 0 }));
    EXPECT_EQ(replies[2], (std::vector<int64_t> { 36, 9, 0, 0, 0, 0 }));
    EXPECT_EQ(replies[3], (std::vector<int64_t> { 40, 10, 0, 1, 0, 1 }));
}

TEST_F(KTPFileServerTaskTest, CancelledWalkAnswersWithTheLastPath)
{
    startModule();
    std::string tree = m_rw + "/many";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    for (int i = 0; i < 5; ++i)
        writeFile(tree + "/f" + std::to_string(i), "1");
    // The workers call the clock until the module stops, after this body's
    // locals are gone: the clock holds its own state.
    auto inWalk = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    m_module->setClock([inWalk, release]() -> uint64_t {
        *inWalk = true;
        waitUntil([&] { return release->load(); }, 20);
        return 0;
    });
    send(Builder(43, 8).str(viewer(tree)));
    ASSERT_TRUE(waitUntil([&] { return inWalk->load(); }, 20));
    send(Builder(64, 8));
    Status answer = expectStatus(8);
    EXPECT_EQ(answer.status, -14);
    EXPECT_FALSE(answer.hasPath);
    *release = true;
    Status stopped = expectStatus(8);
    EXPECT_EQ(stopped.status, -14);
    ASSERT_TRUE(stopped.hasPath);
    EXPECT_EQ(stopped.path.rfind(viewer(tree) + "/f", 0), 0u) << stopped.path;
    // A second cancel finds nothing.
    send(Builder(64, 8));
    EXPECT_EQ(expectStatus(8).status, -12);
}

TEST_F(KTPFileServerTaskTest, IconsAreNumberedAndSixRequestsStartFiveWorkers)
{
    std::string theme = m_root + "/theme";
    std::string files = m_rw + "/icons";
    ASSERT_EQ(mkdir(theme.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
    ASSERT_EQ(runTestCommand({ testPython(), KT_FIXTURE_THEME_MAKER, theme, files }), 0);
    VHostWorkspace::setIconThemeForTesting(theme);
    startModule();
    send(Builder(19, 1).str(viewer(files) + "/notes.txt"));
    Message first = expect(20, 1);
    send(Builder(19, 2).str(viewer(files) + "/other.txt"));
    Message second = expect(20, 2);
    Reader firstReader(first.body);
    int64_t flags = 0, index = -1, length = 0;
    ASSERT_TRUE(firstReader.varint(&flags) && firstReader.varint(&index) && firstReader.varint(&length));
    EXPECT_EQ(flags, 3);
    EXPECT_EQ(index, 0);
    Bytes png;
    ASSERT_TRUE(firstReader.raw(size_t(length), &png) && firstReader.atEnd());
    EXPECT_EQ(hex(Bytes(png.begin(), png.begin() + 8)), "89504e470d0a1a0a");
    EXPECT_EQ(hex(second.body), "02" "00") << "flags 1, the same index";
    send(Builder(19, 3).str(m_voutside + "/x"));
    Status refused = expectStatus(3);
    EXPECT_EQ(refused.status, -4);
    EXPECT_EQ(refused.path, m_voutside + "/x");

    // Six requests in one delivery: no worker can take a task while the
    // delivery is handled, so five start and the sixth task waits.
    Bytes batch;
    for (int i = 0; i < 6; ++i) {
        Bytes message = Builder(19, 10 + i).str(viewer(files) + "/folder").bytes();
        batch = ktptest::concat({ batch, ktptest::varint(int64_t(message.size())), message });
    }
    ASSERT_TRUE(waitUntil([&] { return m_module->workerCount() == 0; }, 20));
    size_t before = m_module->workersStarted();
    m_module->onData(7, batch.data(), batch.size());
    EXPECT_EQ(m_module->workersStarted() - before, 5u);
    std::set<int64_t> answered;
    for (int i = 0; i < 6; ++i)
        answered.insert(next().number);
    EXPECT_EQ(answered, (std::set<int64_t> { 10, 11, 12, 13, 14, 15 }));
    stopModule();
    VHostWorkspace::setIconThemeForTesting(std::string());
}

TEST_F(KTPFileServerTaskTest, PendingTasksAreBounded)
{
    startModule();
    writeFile(m_rw + "/f", "1");
    // The pending walks call the clock until the module stops, after this
    // body's locals are gone: the clock holds its own state.
    auto release = std::make_shared<std::atomic<bool>>(false);
    m_module->setClock([release]() -> uint64_t {
        waitUntil([&] { return release->load(); }, 30);
        return 0;
    });
    // Five walks hold the workers; then the pending list fills.
    Bytes batch;
    int total = 5 + int(KTPFileServer::kMaximumPendingTasks) + 1;
    for (int i = 0; i < total; ++i) {
        Bytes message = Builder(43, i).str(m_vrw + "/f").bytes();
        batch = ktptest::concat({ batch, ktptest::varint(int64_t(message.size())), message });
    }
    m_module->onData(7, batch.data(), batch.size());
    // At least the last one found the list full (the workers may have taken
    // up to five meanwhile).
    bool refused = false;
    Message message;
    while (m_stream->next(&message, 0.5)) {
        Status status;
        if (parseStatus(message, &status) && status.status == -1)
            refused = true;
    }
    EXPECT_TRUE(refused);
    *release = true;
}
