/*
 * Tests both directions of a tree transfer against a running module, with real files below a
 * share. In a send session the module streams totals, items, data and level-ups, which sendStream
 * turns into lines to compare; in a receive session the test plays the client and then looks at
 * the disk and the status replies. A receive session is opened by message 60, fed with 66, 67 and
 * 68, and ended by the finish 62 or the cancel 64. Checks that no reply was queued count as much
 * as the replies themselves.
 */
#include "Engine/KTP/FT/test/KTPFileTestSupport.h"

#include "testing/main/VTestCommand.h"

#include <dirent.h>

using namespace fttest;
using ktptest::hex;

namespace {

class KTPFileServerSessionTest : public FileServerFixture {
protected:
    // The names of a folder in the system's listing order.
    std::vector<std::string> listing(const std::string& folder)
    {
        std::vector<std::string> names;
        DIR* directory = opendir(folder.c_str());
        while (struct dirent* entry = directory ? readdir(directory) : nullptr) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        if (directory)
            closedir(directory);
        return names;
    }

    // A readable line per message of a send session, until its finish or a
    // status.
    std::vector<std::string> sendStream(int64_t number)
    {
        std::vector<std::string> lines;
        for (;;) {
            Message message = next();
            EXPECT_EQ(message.number, number);
            Reader reader(message.body);
            std::string line;
            if (message.type == 65) {
                // In the tests below the first value is the bytes of the files, the second the
                // files, the fourth the folders and the fifth the links.
                std::vector<int64_t> values(5);
                for (int64_t& value : values)
                    EXPECT_TRUE(reader.varint(&value));
                line = "stats";
                for (int64_t value : values)
                    line += " " + std::to_string(value);
            } else if (message.type == 66) {
                // Kind 0 is a file with its size, 1 a link with its target, and 2 a folder, which
                // adds nothing.
                uint8_t kind = 0;
                std::string name;
                EXPECT_TRUE(reader.u8(&kind) && reader.str(&name));
                line = "item " + std::to_string(kind) + " " + name;
                if (kind == 0) {
                    int64_t size = 0;
                    EXPECT_TRUE(reader.varint(&size));
                    line += " " + std::to_string(size);
                } else if (kind == 1) {
                    std::string target;
                    EXPECT_TRUE(reader.str(&target));
                    line += " -> " + target;
                }
                // The attribute block depends on the times and modes of the test's files, so it is
                // read past by its length and left out of the line.
                int64_t length = 0;
                Bytes block;
                EXPECT_TRUE(reader.varint(&length) && reader.raw(size_t(length), &block));
            } else if (message.type == 67) {
                int64_t length = 0;
                Bytes bytes;
                EXPECT_TRUE(reader.varint(&length) && reader.raw(size_t(length), &bytes));
                line = "data " + std::to_string(length);
            } else if (message.type == 68) {
                line = "up";
            } else if (message.type == 62) {
                line = "finish";
            } else if (message.type == 3) {
                Status status;
                EXPECT_TRUE(parseStatus(message, &status));
                line = "status " + std::to_string(status.status) + " " + status.path;
            } else {
                line = "type " + std::to_string(message.type);
            }
            // Leftover bytes would mean that a field was missed or its width misread. A status is
            // exempt, as parseStatus reads the message on its own and leaves this reader at the
            // start.
            EXPECT_TRUE(message.type == 3 || reader.atEnd()) << line;
            lines.push_back(line);
            if (message.type == 62 || message.type == 3)
                return lines;
        }
    }

    // The default attributes are one zero byte, a block whose flags announce no field, so the item
    // is made without dates or permissions from the client.
    void sendItem(int64_t number, uint8_t kind, const std::string& name, int64_t size = 0,
        const std::string& target = {}, const Bytes& attributes = { 0 })
    {
        Builder item(66, number);
        item.u8(kind).str(name);
        if (kind == 0)
            item.varint(size);
        if (kind == 1)
            item.str(target);
        item.varint(int64_t(attributes.size())).raw(attributes);
        send(item);
    }
};

}

TEST_F(KTPFileServerSessionTest, SendingAFolderGivesTheItemStream)
{
    startModule();
    std::string a = m_rw + "/A";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    writeFile(a + "/b", "abc");
    ASSERT_EQ(mkdir((a + "/c").c_str(), 0755), 0);
    send(Builder(61, 5).varint(1).str(viewer(a)));
    // Three bytes in one file and two folders, since A itself counts along with c.
    std::vector<std::string> expected { "stats 3 1 0 2 0", "item 2 A" };
    // A folder item enters the folder and "up" leaves it, so the empty c gives the two in a row,
    // and A is closed after its last child.
    for (const std::string& name : listing(a)) {
        if (name == "b") {
            expected.push_back("item 0 b 3");
            expected.push_back("data 3");
        } else {
            expected.push_back("item 2 c");
            expected.push_back("up");
        }
    }
    expected.push_back("up");
    expected.push_back("finish");
    EXPECT_EQ(sendStream(5), expected);

    // No paths: zero totals and the finish.
    send(Builder(61, 6).varint(0));
    EXPECT_EQ(sendStream(6), (std::vector<std::string> { "stats 0 0 0 0 0", "finish" }));
    // 200,000 bytes in pieces of 65,536.
    writeFile(m_rw + "/big", std::string(200000, 'z'));
    send(Builder(61, 7).varint(1).str(m_vrw + "/big"));
    // Three full pieces make 196608 bytes, which leaves 3392 for the last.
    EXPECT_EQ(sendStream(7), (std::vector<std::string> { "stats 200000 1 0 0 0", "item 0 big 200000", "data 65536",
                                 "data 65536", "data 65536", "data 3392", "finish" }));
    // A link is sent as a link; a path out of the shares stops the session.
    ASSERT_EQ(symlink("../outside/x", (m_rw + "/l").c_str()), 0);
    send(Builder(61, 8).varint(1).str(m_vrw + "/l"));
    // The target leads out of the share and does not have to exist: sending reports the link's
    // text and does not follow it.
    EXPECT_EQ(sendStream(8), (std::vector<std::string> { "stats 0 0 0 0 1", "item 1 l -> ../outside/x", "finish" }));
    // An absolute target goes by the viewer's name for it.
    ASSERT_EQ(symlink((m_rw + "/big").c_str(), (m_rw + "/abs").c_str()), 0);
    send(Builder(61, 10).varint(1).str(m_vrw + "/abs"));
    EXPECT_EQ(sendStream(10), (std::vector<std::string> { "stats 0 0 0 0 1", "item 1 abs -> " + m_vrw + "/big", "finish" }));
    send(Builder(61, 9).varint(2).str(m_vrw + "/big").str(m_voutside));
    // The good path comes first, yet the status is the first message of the session: the paths are
    // checked before the totals or any item go out.
    EXPECT_EQ(sendStream(9), (std::vector<std::string> { "status -4 " + m_voutside }));
}

TEST_F(KTPFileServerSessionTest, CancelWhileDrainingEndsWithoutFinish)
{
    startModule();
    writeFile(m_rw + "/big", std::string(300000, 'z'));
    // Makes the stream report a megabyte as still queued, so the sender has to wait before it goes
    // on with the data.
    m_stream->setBacklog(1 << 20);
    send(Builder(61, 4).varint(1).str(m_vrw + "/big"));
    expect(65, 4);
    expect(66, 4);
    // Cancelling before this point could hit the session ahead of its wait, and the test would
    // then pass without covering it.
    ASSERT_TRUE(waitUntil([&] { return m_stream->waits() > 0; }, 20)) << "the sender waits for the channel";
    send(Builder(64, 4));
    EXPECT_EQ(expectStatus(4).status, -14);
    // Stopped first, so that nothing more can be queued while the leftovers are read without
    // waiting.
    stopModule();
    Message message;
    while (m_stream->next(&message, 0))
        EXPECT_NE(int(message.type), 62) << "no finish after a cancel";
}

TEST_F(KTPFileServerSessionTest, ReceivingATree)
{
    startModule();
    send(Builder(60, 3).str(m_vrw));
    // Stats, a folder with a file, a link and an empty file, then a file at
    // the top, set-id bits in its mode.
    send(Builder(65, 3).varint(8).varint(2).varint(0).varint(1).varint(1));
    // Attribute block: modification date (bit 1) and permissions (bit 5).
    Bytes folderAttributes = Builder(0, 0).bytes();
    // A block is a varint of flags followed by the flagged fields: 32 announces permissions alone,
    // and 0750 is their value.
    folderAttributes = ktptest::concat({ ktptest::varint(32), ktptest::varint(0750) });
    sendItem(3, 2, "dir", 0, {}, folderAttributes);
    // 2 | 32 announces the modification date, 1000 ms after the start of 2001, and then the
    // permissions. The date has to survive the writes that follow, so it is checked at the end.
    sendItem(3, 0, "inner", 5, {}, ktptest::concat({ ktptest::varint(2 | 32), ktptest::varint(1000), ktptest::varint(0640) }));
    // The five bytes come in pieces of 2 and 3; the file is complete when the announced size is
    // reached, without a message of its own to end it.
    send(Builder(67, 3).varint(2).raw(ktptest::text("he")));
    send(Builder(67, 3).varint(3).raw(ktptest::text("llo")));
    // Neither the link nor the empty file takes any data: the next item may follow at once, and
    // both land in dir because no level-up has been sent yet.
    sendItem(3, 1, "link", 0, "inner");
    sendItem(3, 0, "empty", 0);
    // Leaves dir, so that "top" is made in the destination.
    send(Builder(68, 3));
    sendItem(3, 0, "top", 3, {}, ktptest::concat({ ktptest::varint(32), ktptest::varint(06755) }));
    send(Builder(67, 3).varint(3).raw(ktptest::text("top")));
    send(Builder(62, 3));
    Status finished = expectStatus(3);
    EXPECT_EQ(finished.status, 0);
    EXPECT_FALSE(finished.hasPath);
    EXPECT_EQ(readFile(m_rw + "/dir/inner"), "hello");
    EXPECT_EQ(readFile(m_rw + "/dir/empty"), "");
    EXPECT_EQ(readFile(m_rw + "/top"), "top");
    // readlink does not terminate what it writes; the zeroed buffer and the byte held back do.
    char target[64] = {};
    ASSERT_GT(readlink((m_rw + "/dir/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "inner");
    struct stat status;
    ASSERT_EQ(stat((m_rw + "/top").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u) << "set-id and sticky bits cleared";
    ASSERT_EQ(stat((m_rw + "/dir").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    ASSERT_EQ(stat((m_rw + "/dir/inner").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(int64_t(status.st_mtim.tv_sec), 978307201) << "one second after 2001";
    // The session is gone.
    send(Builder(62, 3));
    // A successful finish removes the session, so a second one names an unknown number and gets
    // -12.
    EXPECT_EQ(expectStatus(3).status, -12);
}

TEST_F(KTPFileServerSessionTest, ReceivedItemsFailTheSession)
{
    startModule();
    struct Case {
        std::string name;
        int64_t status;
    };
    // None of these names a new item in the current folder: they mean the folder itself or its
    // parent, contain a separator, or are empty or blank.
    const Case names[] = { { "..", -1 }, { "", -1 }, { "   ", -1 }, { "a/b", -1 }, { ".", -1 } };
    int64_t number = 10;
    for (const Case& test : names) {
        // The number is raised before use, so the five sessions are 11 to 15 and a late reply
        // cannot be taken for that of another case.
        send(Builder(60, ++number).str(m_vrw));
        sendItem(number, 0, test.name, 1);
        Status status = expectStatus(number);
        EXPECT_EQ(status.status, test.status) << "'" << test.name << "'";
        EXPECT_FALSE(status.hasPath);
        // Cancelled: later items are ignored.
        sendItem(number, 0, "fine", 1);
        send(Builder(62, number));
        send(Builder(64, number));
        // The failed session stays known until the client cancels it. The item and the finish sent
        // before get no answer, so the next status is the cancel's -14.
        EXPECT_EQ(expectStatus(number).status, -14);
    }
    EXPECT_FALSE(exists(m_rw + "/fine"));

    // A dangling link inside the share, then a file of the same name: the
    // link is never followed.
    send(Builder(60, 20).str(m_vrw));
    sendItem(20, 1, "trap", 0, "planted");
    // Opening "trap" for writing through the link would create "planted" next to it. The name
    // being taken has to be the failure instead, -8, with the item's path in the viewer's form.
    sendItem(20, 0, "trap", 4);
    Status trapped = expectStatus(20);
    EXPECT_EQ(trapped.status, -8);
    EXPECT_EQ(trapped.path, m_vrw + "/trap");
    send(Builder(67, 20).varint(4).raw(ktptest::text("evil")));
    EXPECT_FALSE(exists(m_rw + "/planted"));
    // The data for the failed item was dropped without a second status.
    EXPECT_EQ(m_stream->queued(), 0u);

    // Links are made only where their target stays inside the share.
    ASSERT_EQ(symlink(m_outside.c_str(), (m_rw + "/door").c_str()), 0);
    // Targets are judged by where they lead from the folder of the link, not by their spelling.
    // "a/../b" comes back inside, though a does not exist, while "a/../../outside" climbs one
    // level above the share. "door/planted" looks like a path inside, but door is a link that
    // leads out, so the links on the way have to be resolved.
    struct LinkCase {
        std::string target;
        bool made;
    } links[] = {
        { "sibling", true },
        { "a/../b", true },
        { m_vrw + "/absolute", true },
        { m_voutside + "/planted", false },
        { m_outside + "/planted", false },
        { "../outside/planted", false },
        { "a/../../outside", false },
        { "door/planted", false },
        { "/", false },
    };
    int64_t linkNumber = 100;
    for (const LinkCase& link : links) {
        // The name takes the number before it is raised: link100 is made by session 101, and the
        // third target, the absolute one, becomes link102, which is read back below.
        std::string name = "link" + std::to_string(linkNumber);
        send(Builder(60, ++linkNumber).str(m_vrw));
        sendItem(linkNumber, 1, name, 0, link.target);
        send(Builder(62, linkNumber));
        Status status = expectStatus(linkNumber);
        // One status is read per case: the finish's 0 when the link was made, or the -4 that the
        // refused item has already caused.
        EXPECT_EQ(status.status, link.made ? 0 : -4) << link.target;
        EXPECT_EQ(exists(m_rw + "/" + name), link.made) << link.target;
    }
    // The viewer's absolute target is made as the host path it names.
    char written[PATH_MAX] = {};
    ASSERT_GT(readlink((m_rw + "/link102").c_str(), written, sizeof written - 1), 0);
    EXPECT_EQ(std::string(written), m_rw + "/absolute");

    // An existing file is never replaced.
    writeFile(m_rw + "/kept", "old");
    send(Builder(60, 21).str(m_vrw));
    sendItem(21, 0, "kept", 3);
    Status kept = expectStatus(21);
    EXPECT_EQ(kept.status, -8);
    EXPECT_EQ(kept.path, m_vrw + "/kept");
    EXPECT_EQ(readFile(m_rw + "/kept"), "old");

    // Level up at the destination, data without a file, data after the end.
    send(Builder(60, 22).str(m_vrw));
    send(Builder(68, 22));
    Status up = expectStatus(22);
    EXPECT_EQ(up.status, -4);
    EXPECT_EQ(up.path, m_vrw);
    send(Builder(60, 23).str(m_vrw));
    send(Builder(67, 23).varint(1).u8('x'));
    EXPECT_EQ(expectStatus(23).status, -9);
    send(Builder(60, 24).str(m_vrw));
    // The first byte completes the file of size 1, so the second finds no current file. It fails
    // with -9 like data sent before any file, and the path is the current folder's, not the
    // file's.
    sendItem(24, 0, "done", 1);
    send(Builder(67, 24).varint(1).u8('x'));
    send(Builder(67, 24).varint(1).u8('y'));
    Status after = expectStatus(24);
    EXPECT_EQ(after.status, -9);
    EXPECT_EQ(after.path, m_vrw);
    EXPECT_EQ(readFile(m_rw + "/done"), "x");

    // Unknown numbers, read-only and outside destinations.
    sendItem(99, 0, "x", 1);
    EXPECT_EQ(expectStatus(99).status, -12);
    // Being inside a share is not enough for a destination: the read-only share is refused at the
    // opening with the same -4 as a folder outside the shares.
    send(Builder(60, 25).str(m_vro));
    EXPECT_EQ(expectStatus(25).status, -4);
    send(Builder(60, 26).str(m_voutside));
    Status outside = expectStatus(26);
    EXPECT_EQ(outside.status, -4);
    EXPECT_EQ(outside.path, m_voutside);
}

TEST_F(KTPFileServerSessionTest, CancelMidFileRemovesIt)
{
    startModule();
    send(Builder(60, 5).str(m_vrw));
    sendItem(5, 0, "first", 1);
    send(Builder(67, 5).varint(1).u8('1'));
    // Ten bytes are announced and three sent, which leaves the file open and incomplete when the
    // cancel comes. "first" had reached its size before and is no longer the current file.
    sendItem(5, 0, "partial", 10);
    send(Builder(67, 5).varint(3).raw(ktptest::text("abc")));
    // Shows that the file was there, as the later check would also pass if it had never been made.
    ASSERT_TRUE(exists(m_rw + "/partial"));
    send(Builder(64, 5));
    EXPECT_EQ(expectStatus(5).status, -14);
    EXPECT_FALSE(exists(m_rw + "/partial"));
    EXPECT_EQ(readFile(m_rw + "/first"), "1") << "completed items stay";
    send(Builder(64, 5));
    // The answered cancel has removed the session, so the same cancel again finds no such number.
    EXPECT_EQ(expectStatus(5).status, -12);
    // A status from the client cancels the same way, without an answer.
    send(Builder(60, 6).str(m_vrw));
    sendItem(6, 0, "other", 10);
    // A status of -14 with flags 0, so neither a message nor a path follows. The first reply read
    // for session 6 is the -12 of the cancel after it, which shows both that the session is gone
    // and that the status got no answer.
    send(Builder(3, 6).varint(-14).varint(0));
    send(Builder(64, 6));
    EXPECT_EQ(expectStatus(6).status, -12);
    EXPECT_FALSE(exists(m_rw + "/other"));
}

TEST_F(KTPFileServerSessionTest, NestingIsBounded)
{
    startModule();
    send(Builder(60, 1).str(m_vrw));
    // Each "d" is made inside the one before, down to the limit of 256 folders below the
    // destination, and none of them may cause a reply. The next one is one too deep and fails with
    // -1, but the session still exists, so the cancel is answered with -14 and not -12.
    for (int i = 0; i < 256; ++i)
        sendItem(1, 2, "d");
    EXPECT_EQ(m_stream->queued(), 0u);
    sendItem(1, 2, "d");
    Status deep = expectStatus(1);
    EXPECT_EQ(deep.status, -1);
    send(Builder(64, 1));
    EXPECT_EQ(expectStatus(1).status, -14);
}
