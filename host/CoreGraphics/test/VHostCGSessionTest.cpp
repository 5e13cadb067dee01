/*
 * Exercises the table of login sessions, a property list file, through its own read, write, edit
 * and decode calls and through the session calls built on them. A test typically puts a known
 * table in place, changes it by one route and reads it back by another, such as Python's plistlib
 * or a child process. The file is shared state, so tests that touch it remove it at the end and
 * the next one starts from the default table. Steps that depend on other processes or on
 * notifications poll with a time limit. Tests that need a second user skip themselves unless run
 * as root.
 */
#include "host/CoreGraphics/VHostCGSession.h"

#include "host/CoreGraphics/VHostCGDisplayImage.h"
#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/Quartz/VHostQuartzImage.h"
#include "host/base/VHostPlist.h"
#include "host/notify/VHostNotify.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestUser.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Between two checks of the condition this waits up to 0.05 s for main-thread work and then runs
// what is pending, so handlers delivered on this thread can run while the test waits for them. It
// gives up after 20 seconds.
bool pumpUntil(const std::function<bool()>& condition)
{
    return waitUntil(condition, 20.0, [] {
        VHostMainThread::waitForWork(0.05);
        VHostMainThread::runPending();
    });
}

// The long name is derived from the short one, so "alice" gives "alice long"; the Python script
// below spells that result out. The logging-out flag keeps its default.
VHostCGSessionInfo session(int32_t id, const std::string& name, int32_t uid, bool console)
{
    VHostCGSessionInfo info;
    info.sessionID = id;
    info.userName = name;
    info.uid = uid;
    info.longUserName = name + " long";
    info.onConsole = console;
    return info;
}

// Removes the table so that the next test starts from the default.
struct TableReset {
    // A destructor also runs when a failed ASSERT returns early from the test, which an unlink on
    // the last line would miss. A table that is already gone is no error here.
    ~TableReset() { unlink(VHostCGSessionTable::path().c_str()); }
};

}

TEST(VHostCGSessionTest, TheDefaultTableIsTheCurrentUsersConsoleSession)
{
    TableReset reset;
    // A file left behind earlier would be read in place of the default table.
    unlink(VHostCGSessionTable::path().c_str());
    std::vector<VHostCGSessionInfo> sessions;
    ASSERT_TRUE(VHostCGSCopySessionList(&sessions));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].uid, int32_t(getuid()));
    EXPECT_TRUE(sessions[0].onConsole);
    EXPECT_EQ(sessions[0].sessionID, VHostCGSessionTable::kFirstSessionID);
    VHostCGSessionInfo current;
    // The default table has a single entry, so the lookup for this process must give that same
    // entry, field for field.
    ASSERT_TRUE(VHostCGSCopyCurrentSessionDictionary(&current));
    EXPECT_EQ(current, sessions[0]);
}

TEST(VHostCGSessionTest, TablesAreBinaryPropertyListsThatPlistlibReadsAndWrites)
{
    TableReset reset;
    int consoleChanges = 0;
    int userChanges = 0;
    int32_t first = -1;
    int32_t second = -1;
    // The handlers count instead of setting a flag, so the wait below can ask for exactly one post
    // of each kind.
    ASSERT_EQ(VHostNotifyRegisterDispatch(kVHostCGSConsoleChangedNotification, &first, [&](int32_t) { ++consoleChanges; }),
        kVHostNotifyStatusOK);
    ASSERT_EQ(VHostNotifyRegisterDispatch(kVHostCGSUserChangedNotification, &second, [&](int32_t) { ++userChanges; }),
        kVHostNotifyStatusOK);
    std::vector<VHostCGSessionInfo> written = { session(300, "alice", 1001, false), session(301, "root", 0, true) };
    // Set on one entry of the two, so the script sees a true value where the default would give
    // false.
    written[0].loggingOut = true;
    ASSERT_TRUE(VHostCGSessionTable::write(written));
    // One write must post both notifications. The test is for equality, so a second post of either
    // kind seen before the condition holds would make the wait run out.
    EXPECT_TRUE(pumpUntil([&] { return consoleChanges == 1 && userChanges == 1; }));

    std::string output;
    // The script compares the first entry with a whole dictionary, so an extra or missing key
    // fails as well as a wrong value. It then appends an entry with just an ID, a name and a uid,
    // and writes the file back, which gives the reader below a table made by plistlib with the
    // remaining keys left out.
    std::string script = "import plistlib,sys\n"
                         "t=plistlib.load(open(sys.argv[1],'rb'))\n"
                         "assert t[0]=={'kCGSSessionIDKey':300,'kCGSSessionUserNameKey':'alice','kCGSSessionUserIDKey':1001,"
                         "'kCGSessionLongUserNameKey':'alice long','kCGSSessionOnConsoleKey':False,"
                         "'kCGSSessionIsLoggingOutKey':True},t\n"
                         "assert t[1]['kCGSSessionOnConsoleKey'] is True\n"
                         "t.append({'kCGSSessionIDKey':302,'kCGSSessionUserNameKey':'b\\u00f6b','kCGSSessionUserIDKey':1002})\n"
                         "plistlib.dump(t,open(sys.argv[1],'wb'),fmt=plistlib.FMT_BINARY)\n";
    ASSERT_EQ(runTestCommand({ testPython(), "-c", script, VHostCGSessionTable::path() }), 0);
    std::vector<VHostCGSessionInfo> sessions;
    ASSERT_TRUE(VHostCGSessionTable::read(&sessions));
    ASSERT_EQ(sessions.size(), 3u);
    // This entry has gone from our writer through plistlib and back to our reader unchanged.
    EXPECT_EQ(sessions[0], written[0]);
    // A binary property list stores a name outside ASCII as UTF-16, so this checks the conversion
    // back to UTF-8.
    EXPECT_EQ(sessions[2].userName, "böb");
    // The appended entry has no console key, and a missing key reads as false.
    EXPECT_FALSE(sessions[2].onConsole);

    // A process named to a session belongs to it; otherwise to its uid's console one.
    VHostSettings::setSessionIDForTesting("300");
    VHostCGSessionInfo current;
    ASSERT_TRUE(VHostCGSCopyCurrentSessionDictionary(&current));
    EXPECT_EQ(current.userName, "alice");
    // No entry has this ID. A process named to a session that does not exist gets no answer, with
    // no fallback to its uid.
    VHostSettings::setSessionIDForTesting("999");
    EXPECT_FALSE(VHostCGSCopyCurrentSessionDictionary(&current));
    VHostSettings::setSessionIDForTesting("");
    // Root's session 301 is the one entry on the console in this table, so the lookup by uid
    // succeeds exactly when the test runs as uid 0.
    EXPECT_EQ(VHostCGSCopyCurrentSessionDictionary(&current), getuid() == 0);

    // The login window takes the console; ending a session removes it.
    ASSERT_TRUE(VHostCGSessionTable::write({ session(300, "alice", 1001, true) }));
    // The switch keeps alice's entry, takes the console from it and appends a new session of uid
    // 0, so index 0 is the old session and index 1 the login window's.
    ASSERT_TRUE(VHostCGSSwitchToLoginWindow());
    ASSERT_TRUE(VHostCGSessionTable::read(&sessions));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_FALSE(sessions[0].onConsole);
    EXPECT_TRUE(sessions[1].onConsole);
    EXPECT_EQ(sessions[1].uid, 0);
    EXPECT_TRUE(VHostCGSEndSession(300));
    // The first call has removed the entry, so the same ID is now unknown and the call reports
    // that.
    EXPECT_FALSE(VHostCGSEndSession(300));
    // The handlers hold references to this test's counters, so the registrations must end before
    // the counters do.
    VHostNotifyCancel(first);
    VHostNotifyCancel(second);
}

// Readers ask for the table often; one unchanged since the last read is not
// read again, and yet every change reaches the next reader: a replacement, a
// rewrite in place of the same length, a removal.
TEST(VHostCGSessionTest, AnUnchangedTableIsNotReadAgainAndEveryChangeIsSeen)
{
    TableReset reset;
    const std::vector<VHostCGSessionInfo> first = { session(300, "alice", 1001, true) };
    ASSERT_TRUE(VHostCGSessionTable::write(first));
    std::vector<VHostCGSessionInfo> sessions;
    // A table written a moment ago is read from its file each time: a change
    // within the same tick of the file system's clock would look the same.
    ASSERT_TRUE(waitUntil([&] {
        // The counter is taken just before the read. If it has not moved afterwards, the read was
        // answered from the kept table, and the wait is over.
        uint64_t before = VHostCGSessionTable::fileReads();
        return VHostCGSessionTable::read(&sessions) && VHostCGSessionTable::fileReads() == before;
    }));
    EXPECT_EQ(sessions, first);
    // From here the count must stand still: a hundred reads, each with the right content, and not
    // one more of the file.
    const uint64_t settled = VHostCGSessionTable::fileReads();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(VHostCGSessionTable::read(&sessions));
        ASSERT_EQ(sessions, first);
    }
    EXPECT_EQ(VHostCGSessionTable::fileReads(), settled);

    struct Change {
        const char* what;
        std::vector<VHostCGSessionInfo> sessions;
        // Picks the route: true overwrites the bytes of the existing file, false goes through the
        // table's own write.
        bool inPlace;
    };
    // Both tables hold the same two sessions with the console flags swapped. Each has one true and
    // one false there, so they encode to the same length, which the second case depends on.
    const Change changes[] = {
        { "replaced", { session(300, "alice", 1001, false), session(301, "bob", 1002, true) }, false },
        { "rewritten in place", { session(300, "alice", 1001, true), session(301, "bob", 1002, false) }, true },
    };
    for (const Change& change : changes) {
        if (change.inPlace) {
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(VHostCGSessionTable::encode(change.sessions, &bytes));
            struct stat status {};
            ASSERT_EQ(stat(VHostCGSessionTable::path().c_str(), &status), 0);
            // Checks the premise of this case: with a different length the size alone would give
            // the change away.
            ASSERT_EQ(uint64_t(status.st_size), bytes.size()) << change.what;
            // Without O_TRUNC or O_CREAT the file keeps its inode and its length, so neither can
            // tell a reader that the content is new.
            int descriptor = open(VHostCGSessionTable::path().c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(descriptor, 0);
            EXPECT_EQ(write(descriptor, bytes.data(), bytes.size()), ssize_t(bytes.size()));
            close(descriptor);
        } else {
            ASSERT_TRUE(VHostCGSessionTable::write(change.sessions));
        }
        // Reads straight after the change, with no wait. The table kept from before must not be
        // returned, not even once.
        ASSERT_TRUE(VHostCGSessionTable::read(&sessions));
        EXPECT_EQ(sessions, change.sessions) << change.what;
        // Let it settle and be kept, so that the next change meets a kept table.
        ASSERT_TRUE(waitUntil([&] {
            uint64_t before = VHostCGSessionTable::fileReads();
            return VHostCGSessionTable::read(&sessions) && VHostCGSessionTable::fileReads() == before;
        }));
        // The read that ended the wait came from the kept copy, so this checks that the copy has
        // the new content too.
        EXPECT_EQ(sessions, change.sessions) << change.what;
    }
    // With the file gone a reader must return to the default table, and not go on answering from
    // the copy it kept.
    unlink(VHostCGSessionTable::path().c_str());
    ASSERT_TRUE(VHostCGSessionTable::read(&sessions));
    EXPECT_EQ(sessions, VHostCGSessionTable::defaultTable());
}

TEST(VHostCGSessionTest, MalformedTablesAreRefused)
{
    TableReset reset;
    std::vector<VHostCGSessionInfo> sessions;
    VHostPlistValue wrongType = VHostPlistValue::makeArray();
    VHostPlistValue entry = VHostPlistValue::makeDictionary();
    // The text would parse as a valid ID, so it is the type of the value that has to be checked,
    // not whether it looks like a number.
    entry.set(kVHostCGSSessionIDKey, VHostPlistValue::makeString("300"));
    entry.set(kVHostCGSSessionUserIDKey, VHostPlistValue::makeInteger(0));
    entry.set(kVHostCGSSessionUserNameKey, VHostPlistValue::makeString("root"));
    wrongType.array.push_back(entry);
    VHostPlistValue negative = wrongType;
    // Here the type is right and the value is out of range.
    negative.array[0].set(kVHostCGSSessionIDKey, VHostPlistValue::makeInteger(-1));
    VHostPlistValue tooMany = VHostPlistValue::makeArray();
    VHostPlistValue good = entry;
    good.set(kVHostCGSSessionIDKey, VHostPlistValue::makeInteger(300));
    // One entry more than the limit, each a copy of the same well-formed one.
    tooMany.array.assign(VHostCGSessionTable::kMaxSessions + 1, good);
    // The last of the four is a well-formed entry encoded bare: a dictionary at the top level,
    // where a table is an array of them.
    for (const VHostPlistValue* table : { &wrongType, &negative, &tooMany, &good }) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(VHostPlistEncode(*table, &bytes));
        EXPECT_FALSE(VHostCGSessionTable::decode(bytes.data(), bytes.size(), &sessions));
    }
    // A table that cannot be read gives no list.
    std::string garbage = "bplist00 not really";
    std::string path = VHostCGSessionTable::path();
    // No table has been written in this test, so the folder may not exist yet, and O_CREAT makes a
    // file but not its folders.
    ASSERT_EQ(runTestCommand({ "/bin/mkdir", "-p", path.substr(0, path.rfind('/')) }), 0);
    int descriptor = open(VHostCGSessionTable::path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(write(descriptor, garbage.data(), garbage.size()), ssize_t(garbage.size()));
    close(descriptor);
    // A broken file differs from a missing one: the missing one gives the default table, the
    // broken one makes the call fail.
    EXPECT_FALSE(VHostCGSCopySessionList(&sessions));
}

TEST(VHostCGSessionTest, LoginSessionsAreCreatedForTheRightPasswordOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a user needs root";
    TableReset reset;
    VTestUser user("cg", "Right-Pass1");
    ASSERT_TRUE(user.made());
    // The creation data as another implementation (python3's plistlib) writes it.
    auto data = [&](const std::string& password) {
        // The list is binary, so the script prints it as hex and the loop below turns each pair of
        // digits into a byte: "62" becomes 0x62, the "b" that starts "bplist00".
        std::string output;
        std::string script = "import plistlib,sys\n"
                             "sys.stdout.write(plistlib.dumps({'dsAttrTypeStandard:RecordName':[sys.argv[1]],"
                             "'username':sys.argv[1],'UserPasswordKey':sys.argv[2]},fmt=plistlib.FMT_BINARY).hex())\n";
        // An EXPECT, because an ASSERT returns without a value and cannot be used in a function
        // that returns one.
        EXPECT_EQ(runTestCommand({ testPython(), "-c", script, user.name(), password }, &output), 0);
        std::vector<uint8_t> bytes;
        // Testing index + 1 keeps a lone last character from being taken for a pair.
        for (size_t index = 0; index + 1 < output.size(); index += 2)
            bytes.push_back(uint8_t(std::stoi(output.substr(index, 2), nullptr, 16)));
        return bytes;
    };
    int32_t created = 0;
    // Well-formed data with a wrong password and data that is no property list give different
    // errors, so the caller can tell a refused login from a bad argument. Neither may make a
    // session.
    std::vector<uint8_t> wrong = data("Wrong-Pass");
    EXPECT_EQ(VHostCGSCreateLoginSessionWithDataAndVisibility(wrong.data(), wrong.size(), false, &created),
        kVHostCGErrorFailure);
    // A failed call leaves the caller's ID as it was.
    EXPECT_EQ(created, 0);
    std::vector<uint8_t> garbage = { 1, 2, 3 };
    EXPECT_EQ(VHostCGSCreateLoginSessionWithDataAndVisibility(garbage.data(), garbage.size(), false, &created),
        kVHostCGErrorIllegalArgument);
    std::vector<uint8_t> right = data(user.password());
    ASSERT_EQ(VHostCGSCreateLoginSessionWithDataAndVisibility(right.data(), right.size(), false, &created),
        kVHostCGErrorSuccess);
    std::vector<VHostCGSessionInfo> sessions;
    ASSERT_TRUE(VHostCGSessionTable::read(&sessions));
    // No table was written before, so the first entry is the default session and the new one is
    // appended after it, off the console.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].sessionID, created);
    EXPECT_EQ(sessions[1].userName, user.name());
    EXPECT_FALSE(sessions[1].onConsole);
    // The password is nowhere in the table.
    EXPECT_EQ(readTestFile(VHostCGSessionTable::path()).find(user.password()), std::string::npos);
}

TEST(VHostCGSessionTest, SessionProgramsHoldTheConsoleUntilTheyExit)
{
    TableReset reset;
    ASSERT_TRUE(VHostCGSessionTable::write({ session(300, "alice", 1001, true) }));
    ASSERT_EQ(runTestCommand({ "/bin/mkdir", "-p", hostPath("/tmp") }), 0);
    // The fifo controls how long the program lives: its last command opens the fifo for reading
    // and blocks there until this test opens it for writing.
    std::string fifo = hostPath("/tmp/release");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string descriptors = hostPath("/tmp/descriptors");
    // The first argument is the fifo, the second the file to report in. The report is the session
    // ID from the environment on the first line, then the names of the open descriptors, one to a
    // line.
    std::string program = writeTestFile("program.sh",
        "#!/bin/sh\necho \"$KT_HOST_SESSION_ID\" > \"$2\"\nls /proc/self/fd >> \"$2\"\nread line < \"$1\"\n");
    chmod(program.c_str(), 0755);
    // A descriptor of ours that the program must not get.
    int leaked = open("/dev/null", O_RDONLY);
    // It was opened without O_CLOEXEC, so it would survive into the program unless the launcher
    // closes it. A number of 3 or more also keeps it apart from the standard streams.
    ASSERT_GE(leaked, 3);
    int32_t created = 0;
    ASSERT_EQ(VHostCGSSessionCreateSessionIDWithOptions("/tmp/program.sh", { "program.sh", fifo, descriptors }, 3,
                  &created),
        kVHostCGErrorSuccess);
    close(leaked);
    std::vector<VHostCGSessionInfo> sessions;
    ASSERT_TRUE(VHostCGSessionTable::read(&sessions));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_FALSE(sessions[0].onConsole);
    // The program's session belongs to root whoever runs the test, and it has taken the console
    // from alice's.
    EXPECT_EQ(sessions[1], (VHostCGSessionInfo { created, "root", 0, "System Administrator", true, false }));
    ASSERT_TRUE(waitUntil([&] { return readTestFile(descriptors).find("\n2\n") != std::string::npos; }));
    EXPECT_TRUE(waitUntil([&] { return readTestFile(descriptors).size() >= 8; }));
    std::string listed = readTestFile(descriptors);
    // The program must find its own session's ID in its environment, the same one the call
    // returned.
    EXPECT_EQ(listed.substr(0, listed.find('\n')), std::to_string(created));
    // Only 0, 1, 2 and the one ls opens for its listing.
    EXPECT_EQ(listed.substr(listed.find('\n') + 1), "0\n1\n2\n3\n");

    // Opening for writing waits until the program has the other end open. One line then lets its
    // read return and the script ends.
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "x\n", 2), 2);
    close(writer);
    // The program's exit is noticed some time later, hence the wait. Its session is then gone and
    // alice's has the console back.
    EXPECT_TRUE(waitUntil([&] {
        return VHostCGSessionTable::read(&sessions) && sessions.size() == 1 && sessions[0].onConsole;
    }));
    // A program that does not exist is reported by the call itself.
    EXPECT_EQ(VHostCGSSessionCreateSessionIDWithOptions("/tmp/missing", { "missing" }, 3, &created),
        kVHostCGErrorFailure);
}

TEST(VHostCGSessionTest, DisplayImagesShowTheDisplay)
{
    VHostCGDirectDisplayID display = VHostCGMainDisplayID();
    // The rectangle covers x from 10 to 39 and y from 20 to 59, so the pixel at 15, 25 checked
    // below lies inside it.
    ASSERT_EQ(VHostCGDisplayFill(display, VHostCGRect { 10, 20, 30, 40 }, 0xFF3366CCu), kVHostCGErrorSuccess);
    std::shared_ptr<VHostQuartzImage> image = VHostCGDisplayCreateImage(display);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width(), 1920);
    ASSERT_EQ(image->height(), 1080);
    std::vector<uint8_t> pixels(size_t(1920 * 1080 * 4));
    ASSERT_EQ(image->readPixels(pixels.data(), 1920 * 4, false), 0);
    // Four bytes a pixel and no padding: (25 * 1920 + 15) * 4 is byte 192060. The bytes come as
    // red, green, blue, while the fill's colour is a 0xAARRGGBB number.
    const uint8_t* inside = pixels.data() + (25 * 1920 + 15) * 4;
    EXPECT_EQ(inside[0], 0x33);
    EXPECT_EQ(inside[1], 0x66);
    EXPECT_EQ(inside[2], 0xCC);
    // An ID that belongs to no display gives a null image.
    EXPECT_FALSE(VHostCGDisplayCreateImage(display + 100));
}

// Another user holds whatever of the table it can open: its lock folder is
// closed to it, and a lock it takes on the table file itself holds up
// neither a reader nor an edit.
TEST(VHostCGSessionTest, AnotherUserHoldsUpNoReaderAndNoEdit)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the holder runs as another user";
    ASSERT_TRUE(VHostCGSessionTable::write({ VHostCGSessionTable::defaultTable() }));
    // This edit changes nothing. The lock has to exist before the holder starts, since the holder
    // must be refused for lack of permission and not because the file is missing.
    ASSERT_TRUE(VHostCGSessionTable::edit([](std::vector<VHostCGSessionInfo>&) { return true; }));
    // The other user must be able to pass through the folders above the table, or it could not
    // open the table at all and would hold nothing.
    for (const std::string& folder : { VHostSettings::root(), hostPath("/var"), hostPath("/var/run") })
        chmod(folder.c_str(), 0755);
    std::string table = VHostCGSessionTable::path();
    // Groups and gid are given up before the uid, because after setuid the process may no longer
    // change them. The list keeps the files open: a file object that is collected closes its
    // descriptor and drops its lock. The sleep keeps the locks held for longer than the checks
    // take.
    std::string script = "import fcntl,os,sys,time\n"
                         "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
                         "held = []\n"
                         "for path in sys.argv[1:]:\n"
                         "    try:\n"
                         "        f = open(path, 'rb')\n"
                         "        fcntl.flock(f, fcntl.LOCK_EX)\n"
                         "        held.append(f)\n"
                         "        print('held ' + path, flush=True)\n"
                         "    except OSError as e:\n"
                         "        print('refused %s %d' % (path, e.errno), flush=True)\n"
                         "print('ready', flush=True)\n"
                         "time.sleep(60)\n";
    VTestChildProcess holder({ testPython(), "-c", script, table, table + ".d/lock", table + ".lock" }, {},
        VHostSettings::root() + "/holder.log");
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(waitUntil([&] { return holder.output().find("ready") != std::string::npos; }, 30.0))
        << holder.output();
    EXPECT_NE(holder.output().find("held " + table + "\n"), std::string::npos) << holder.output();
    // Errno 13 is EACCES.
    EXPECT_NE(holder.output().find("refused " + table + ".d/lock 13"), std::string::npos) << holder.output();
    struct stat status {};
    ASSERT_EQ(stat((table + ".d").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((table + ".d/lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // The holder sleeps for a minute with the table locked, so a read or an edit that waited for
    // that lock would go far over the one second allowed.
    auto start = std::chrono::steady_clock::now();
    std::vector<VHostCGSessionInfo> sessions;
    EXPECT_TRUE(VHostCGSessionTable::read(&sessions));
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(VHostCGSessionTable::edit([](std::vector<VHostCGSessionInfo>& list) {
        list.front().loggingOut = true;
        return true;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    holder.signal(SIGKILL);
    int exitStatus = 0;
    EXPECT_TRUE(holder.waitForExit(30.0, &exitStatus));
    unlink(table.c_str());
}
