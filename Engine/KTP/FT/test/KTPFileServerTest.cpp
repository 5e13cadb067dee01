/*
 * Runs the file-transfer module in-process and checks both its wire answers and what it leaves on
 * disk. A test starts the module over temporary folders (a writable share, a read-only one and a
 * folder outside both), sends requests made of a type, a number and fields, and matches each
 * answer by that number. Requests name places by viewer paths, while the disk checks use host
 * paths, so the two forms must not be mixed up. Expected hex shows the encoding: an i32 is
 * little-endian, so -2 is feffffff, and a varint is zigzag, so 20 is 28. Handles count up from 1
 * as opens succeed, which makes the order of requests matter.
 */
#include "Engine/KTP/FT/test/KTPFileTestSupport.h"

#include "Engine/KTP/FT/KTPFTUtils.h"
#include "foundation/base/VClassFactory.h"
#include "host/DiskArbitration/fake/VHostDiskArbitrationFake.h"
#include "host/base/VHostSettings.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <map>
#include <thread>
#include <set>
#include <sys/wait.h>
#include <pwd.h>

using namespace fttest;
using ktptest::hex;

namespace {

class KTPFileServerTest : public FileServerFixture { };

// One record of a folder listing, decoded. The defaults stand for fields the record does not
// carry, and flags tells which ones it does.
struct Entry {
    // Bit 1 announces a size, bit 4 a link's target type, and bits 32 and 64 one date each. Bit 2
    // marks a hidden name and adds no field. A plain file with a size and both dates has at least
    // 1 + 32 + 64 = 97.
    int64_t flags = 0;
    // The listing test sees 1 for a folder, 2 for a file and 3 for a link.
    uint8_t type = 0;
    std::string name;
    int64_t size = 0;
    // Stays 0xff when the record has no target type, as for a link that leads out of the shares.
    uint8_t target = 0xff;
};

// Reads a ReadDirReply: (status, entries).
std::pair<int32_t, std::vector<Entry>> parseReadDir(const Message& message)
{
    // Failed reads are only recorded with EXPECT, because a function that returns a value cannot
    // use ASSERT. Parsing then goes on with the defaults, so the first reported failure is the one
    // to look at.
    Reader reader(message.body);
    int32_t status = 0;
    int32_t count = 0;
    std::vector<Entry> entries;
    EXPECT_TRUE(reader.i32(&status) && reader.i32(&count));
    for (int32_t i = 0; i < count; ++i) {
        int64_t length = 0;
        Bytes bytes;
        EXPECT_TRUE(reader.varint(&length) && reader.raw(size_t(length), &bytes));
        // Each record has its own length and its own reader. A field too many or too few therefore
        // fails at that record's atEnd instead of shifting the records after it.
        Reader entryReader(bytes);
        Entry entry;
        int32_t seconds = 0;
        EXPECT_TRUE(entryReader.varint(&entry.flags) && entryReader.u8(&entry.type) && entryReader.str(&entry.name));
        bool read = true;
        // The optional fields follow the name in a fixed order: size, target type, then the two
        // dates. Reading them in another order would take bytes of one field for another.
        if (entry.flags & 1)
            read = read && entryReader.varint(&entry.size);
        if (entry.flags & 4)
            read = read && entryReader.u8(&entry.target);
        if (entry.flags & 32)
            read = read && entryReader.i32(&seconds);
        if (entry.flags & 64)
            read = read && entryReader.i32(&seconds);
        EXPECT_TRUE(read);
        EXPECT_TRUE(entryReader.atEnd());
        entries.push_back(entry);
    }
    EXPECT_TRUE(reader.atEnd());
    return { status, entries };
}

}

// The module is looked up through the class factory instead of being constructed directly, so the
// test fails if its registration is lost. The loop creates registered server modules one by one
// until the cast to the file server gives an object.
TEST(KTPFileServerRegistration, RegisteredAsChannelModule)
{
    VSmartPtr<KTPFileServer> module;
    int32_t count = VClassFactory::count<KTPServerModule>();
    for (int32_t i = 0; i < count && !module; ++i) {
        VSmartPtr<KTPServerModule> object = VClassFactory::create<KTPServerModule>(i);
        module = VSmartPtr<KTPFileServer>(vCast<KTPFileServer>(object.get()));
    }
    ASSERT_TRUE(module);
    EXPECT_TRUE(module->requiresAuth());
    // Bytes after the matching start are allowed, so "FILEX" is accepted, while the shorter "FIL"
    // is not enough.
    EXPECT_TRUE(module->accept(3, reinterpret_cast<const uint8_t*>("FILEX"), 5));
    EXPECT_FALSE(module->accept(3, reinterpret_cast<const uint8_t*>("FIL"), 3));
    EXPECT_FALSE(module->accept(3, reinterpret_cast<const uint8_t*>("VIDEO"), 5));
}

TEST_F(KTPFileServerTest, PathChecksOfTheShares)
{
    // "Home" writable, and a read-only drive at "/", the host root. The
    // viewer names both below "/".
    std::string home = m_root + "/ann";
    std::string vhome = viewer(home);
    std::string vtree = viewer(m_root);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m_root + "/anna").c_str(), 0755), 0);
    VSmartPtr<VMutableArray> shares = VMutableArray::array();
    // The home lies inside the "/" share, so a path below it fits both. Bit 2 of the flags goes
    // with writing: 27 = 16 + 8 + 2 + 1 has it, 5 = 4 + 1 does not. The trailing slash on the home
    // must not end up in resolved paths.
    shares->addObject(newObject<KTPFileServerShare>("Home", home + "/", 27));
    shares->addObject(newObject<KTPFileServerShare>("/", VHostSettings::root(), 5));
    startModule(shares);
    struct Case {
        std::string path;
        bool writable;
        int32_t result;
    };
    // The same "/tmp/x" passes for reading and gets -8 for writing, so the answer depends on the
    // access asked for. "anna" starts with "ann" but is another folder: a share has to match whole
    // path components, or writing there would pass as part of Home. Dot-dot gives -5 even where
    // the path would stay below "/", and backslashes separate components just as slashes do.
    const Case cases[] = {
        { vhome + "/x", true, 0 },
        { vtree + "/tmp/x", true, -8 },
        { vtree + "/tmp/x", false, 0 },
        { vhome + "/../bob", false, -5 },
        { vhome + "/..", false, -5 },
        { "\\ann\\..\\bob", false, -5 },
        { "C:\\Users", false, -8 },
        { vtree + "/anna/x", true, -8 },
        { vhome + "//./y/", true, 0 },
    };
    for (const Case& test : cases) {
        std::string resolved;
        VSmartPtr<KTPFileServerShare> share;
        EXPECT_EQ(m_module->checkPath(test.path, test.writable, &share, &resolved).code(), test.result) << test.path;
    }
    std::string resolved;
    // The share is an optional result: a caller that only needs the code and the resolved path
    // passes null.
    ASSERT_EQ(m_module->checkPath("C:\\Users", false, nullptr, &resolved).code(), -8);
    ASSERT_EQ(m_module->checkPath(vhome + "\\y", true, nullptr, &resolved).code(), 0);
    EXPECT_EQ(resolved, home + "/y");
    // A host path is read as the viewer's: below the host root, where
    // nothing is.
    ASSERT_EQ(m_module->checkPath(home + "/x", true, nullptr, &resolved).code(), -8);
    // checkPath and the wire use different codes. A refusal is -8 here and becomes -4 in an
    // answer, while -5 stays as it is. On the wire -8 has another use: the create and move tests
    // get it when something already exists at the destination.
    EXPECT_EQ(KTPFTUtils::fileStatusCode(-8), -4);
    EXPECT_EQ(KTPFTUtils::fileStatusCode(-5), -5);
}

TEST_F(KTPFileServerTest, LinksAreResolvedBeforeTheCheck)
{
    // The links cover three situations: a target outside every share, a target in the read-only
    // share, and a target that does not exist.
    startModule();
    writeFile(m_outside + "/secret", "s");
    writeFile(m_ro + "/kept", "k");
    ASSERT_EQ(symlink(m_outside.c_str(), (m_rw + "/out").c_str()), 0);
    ASSERT_EQ(symlink(m_ro.c_str(), (m_rw + "/ro").c_str()), 0);
    ASSERT_EQ(symlink((m_outside + "/nothing").c_str(), (m_rw + "/dangling").c_str()), 0);
    std::string resolved;
    EXPECT_EQ(m_module->checkPath(m_vrw + "/out/secret", false, nullptr, &resolved).code(), -8);
    // The rights come from the share where the path ends up, not from the one where the link lies.
    // The writable share holds the link, but "new" would be made in the read-only folder.
    EXPECT_EQ(m_module->checkPath(m_vrw + "/ro/new", true, nullptr, &resolved).code(), -8) << "read-only made writable";
    EXPECT_EQ(m_module->checkPath(m_vrw + "/ro/kept", false, nullptr, &resolved).code(), 0);
    EXPECT_EQ(resolved, m_ro + "/kept");
    EXPECT_EQ(m_module->checkPath(m_vrw + "/dangling/x", true, nullptr, &resolved).code(), -8);
    // The link itself is an item of its share.
    EXPECT_EQ(m_module->checkPath(m_vrw + "/out", true, nullptr, &resolved).code(), 0);
    EXPECT_EQ(resolved, m_rw + "/out");
    // The last argument makes the check follow the final component too, so the path that passed
    // just above is now refused. Deleting works on the link itself and needs the first form.
    // Opening goes through the link and has to be refused, as the dangling case below shows.
    EXPECT_EQ(m_module->checkPath(m_vrw + "/out", true, nullptr, &resolved, true).code(), -8);

    // Nothing reaches the outside through them.
    EXPECT_EQ(std::get<0>(open(1, m_vrw + "/out/secret", 0, 1)), -4);
    EXPECT_EQ(std::get<0>(open(2, m_vrw + "/out/new", 1, 2)), -4);
    EXPECT_EQ(std::get<0>(open(3, m_vrw + "/dangling", 1, 2)), -4);
    EXPECT_FALSE(exists(m_outside + "/nothing"));
    EXPECT_FALSE(exists(m_outside + "/new"));
    // The link is named directly, so it is removed as an item of the writable share. The outside
    // file must still have its contents afterwards.
    send(Builder(40, 4).str(m_vrw + "/out"));
    EXPECT_EQ(expectStatus(4).status, 0);
    EXPECT_FALSE(exists(m_rw + "/out"));
    EXPECT_EQ(readFile(m_outside + "/secret"), "s") << "delete removed the link, not its target";
}

namespace {

// Sets HOME for one test, and puts it back.
class HomeForTest {
public:
    // The environment belongs to the whole process, so the object has to be made before the module
    // starts and has to live until the shares have been read.
    explicit HomeForTest(const std::string& home)
    {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer hold it afterwards.
        const char* old = getenv("HOME");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv("HOME", home.c_str(), 1);
    }
    ~HomeForTest()
    {
        if (m_had)
            setenv("HOME", m_old.c_str(), 1);
        else
            unsetenv("HOME");
    }

private:
    // Kept apart from the value so that a HOME that was unset is unset again, and not left behind
    // as an empty string.
    bool m_had = false;
    std::string m_old;
};

// The Shares reply as the viewer receives it: (name, normal path, flags,
// path) records, each with its length.
Bytes sharesReply(int64_t number, const std::vector<std::tuple<std::string, std::string, int32_t>>& shares)
{
    // The path appears twice in a record, as the normal path and as the path. The module is
    // expected to give the same text for both.
    Builder reply(51, number);
    reply.varint(int64_t(shares.size()));
    for (const auto& [name, path, flags] : shares) {
        Bytes record = Builder(0, 0).str(name).str(path).i32(flags).str(path).bytes();
        // A builder starts with a type byte and the number as a varint. For 0 and 0 that is two
        // bytes, which are not part of a record and would falsify its length.
        record.erase(record.begin(), record.begin() + 2);
        reply.varint(int64_t(record.size())).raw(record);
    }
    // The header is dropped here as well, because a received message keeps its type and number
    // outside the body. For number 9 it is 1 + 1 = 2 bytes.
    return Bytes(reply.bytes().begin() + 1 + long(ktptest::varint(number).size()), reply.bytes().end());
}

}

TEST_F(KTPFileServerTest, StandardFoldersAndDrives)
{
    std::string drive = m_root + "/drive";
    std::string readOnly = m_root + "/cdrom";
    ASSERT_EQ(mkdir(drive.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(readOnly.c_str(), 0755), 0);
    // The user's folders lie in a home inside the host root.
    std::string home = m_root + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    HomeForTest homeForTest(home);
    VHostDiskArbitrationFake disks;
    // The fake list replaces the machine's real mounts, so the expected drives do not depend on
    // where the test runs. It has to be installed before the module starts. The last volume is
    // read-only, which should show in its flags.
    disks.volumes.push_back({ { "/", "/dev/sda1", "ext4", false }, true, {}, {} });
    disks.volumes.push_back({ { drive, "/dev/sdb1", "ext4", false }, true, {}, {} });
    disks.volumes.push_back({ { readOnly, "/dev/sr0", "iso9660", true }, true, {}, {} });
    VHostDiskArbitration::setSharedForTesting(&disks);
    startModule(nullptr, false, false);
    send(Builder(50, 9));
    Message reply = expect(51, 9);
    // The fake is a local object, so it is taken out as soon as the answer is in and before the
    // assertions below, which may leave the test early.
    VHostDiskArbitration::setSharedForTesting(nullptr);
    Reader reader(reply.body);
    int64_t count = 0;
    ASSERT_TRUE(reader.varint(&count));
    std::vector<std::tuple<std::string, std::string, int32_t>> shares;
    for (int64_t i = 0; i < count; ++i) {
        int64_t length = 0;
        Bytes record;
        ASSERT_TRUE(reader.varint(&length) && reader.raw(size_t(length), &record));
        Reader recordReader(record);
        std::string name, normal, path;
        int32_t flags = 0;
        ASSERT_TRUE(recordReader.str(&name) && recordReader.str(&normal) && recordReader.i32(&flags)
            && recordReader.str(&path) && recordReader.atEnd());
        EXPECT_EQ(normal, path);
        shares.push_back({ name, path, flags });
    }
    ASSERT_TRUE(reader.atEnd());
    // The standard folders the system gives, in order, then the drives, all
    // by their paths below the host root.
    const std::vector<std::tuple<std::string, std::string, int32_t>> expected {
        { "Home", viewer(home), 27 },
        { "Desktop", viewer(home) + "/Desktop", 43 },
        { "Downloads", viewer(home) + "/Downloads", 139 },
        { "Documents", viewer(home) + "/Documents", 75 },
        { "Volumes", "/Volumes", 2059 },
        { "/", "/", 7 },
        { "drive (" + viewer(drive) + ")", viewer(drive), 7 },
        { "cdrom (" + viewer(readOnly) + ")", viewer(readOnly), 5 },
    };
    // The order counts, since whole vectors are compared. The standard folders have 11 plus one
    // bit of their own: 16, 32, 128, 64 and 2048 give 27, 43, 139, 75 and 2059. Drives have 7, or
    // 5 without the write bit 2. The test creates just the home, so Desktop, Downloads and
    // Documents are listed although they do not exist.
    EXPECT_EQ(shares, expected);
}

// Without a provider the shares are the user's folders and the volumes; "/"
// among them is the host root, never the machine's own root, and the viewer
// sees the host root as "/" in every path it is shown and names the same way.
TEST_F(KTPFileServerTest, TheRootShareIsTheHostRoot)
{
    std::string root = KTPFTUtils::normalPath(VHostSettings::root());
    // A precondition for the rest: with "/" as the host root, the lines below would write into the
    // machine's own /etc.
    ASSERT_NE(root, "/");
    // The folder may remain from an earlier run in the same root, because the end of this test
    // removes the items in it but not the folder itself.
    ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755) == 0 || errno == EEXIST, true);
    writeFile(root + "/etc/hosts", "127.0.0.1 localhost\n");
    // Ways out: a link to the machine's own folder, and one that climbs.
    ASSERT_EQ(symlink("/etc", (root + "/etc/machine").c_str()), 0);
    ASSERT_EQ(symlink("../..", (root + "/etc/up").c_str()), 0);
    // A home outside the host root has no name the viewer could use.
    HomeForTest homeForTest("/nonexistent-home-of-the-test");
    VHostDiskArbitrationFake disks;
    disks.volumes.push_back({ { "/", "/dev/sda1", "ext4", false }, true, {}, {} });
    // A volume that must not become a share: it is mounted like the other one but is absent from
    // the expected answer.
    disks.volumes.push_back({ { "/proc", "proc", "proc", false }, true, {}, {} });
    VHostDiskArbitration::setSharedForTesting(&disks);
    startModule(nullptr, false, false);
    send(Builder(50, 9));
    Message shares = expect(51, 9);
    // With the home outside the host root, Home, Desktop, Downloads and Documents all drop out,
    // leaving Volumes and "/".
    EXPECT_EQ(hex(shares.body), hex(sharesReply(9, { { "Volumes", "/Volumes", 2059 }, { "/", "/", 7 } })));

    // The host root's own file, by its path below "/".
    auto [status, handle, size] = open(1, "/etc/hosts", 0, 1);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(size, 20);
    // The request asks for 100 bytes of a 20-byte file. The answer has status 0 and the count
    // actually read: zigzag turns 20 into 40, which is 28 in hex.
    send(Builder(12, 2).i32(handle).varint(0).varint(100));
    EXPECT_EQ(hex(expect(13, 2).body), "00000000" "28" + hex(ktptest::text("127.0.0.1 localhost\n")));

    // The machine's files are out of reach: "/etc/shadow" is the host root's
    // (there is none), and neither ".." nor a link leads out.
    struct Case {
        std::string path;
        int32_t status;
    };
    // The codes keep three outcomes apart. -9 means the path was looked up below the host root and
    // nothing is there, -5 that it contains dot-dot, and -4 that a link on the way leads out of
    // the shares. The last case is a host path, which is looked up below the root once more and so
    // finds nothing.
    const Case cases[] = {
        { "/etc/shadow", -9 },
        { "/etc/passwd", -9 },
        { "/proc/self/environ", -9 },
        { "/../etc/passwd", -5 },
        { "/etc/../../etc/passwd", -5 },
        { "\\..\\etc\\passwd", -5 },
        { "/etc/machine/passwd", -4 },
        { "/etc/up/etc/passwd", -4 },
        { root + "/etc/hosts", -9 },
    };
    int64_t number = 10;
    for (const Case& test : cases)
        EXPECT_EQ(std::get<0>(open(++number, test.path, 0, 1)), test.status) << test.path;
    EXPECT_EQ(std::get<0>(open(30, "/etc/machine/new", 1, 2)), -4);
    EXPECT_EQ(std::get<0>(open(31, "/etc/up/new", 1, 2)), -4);

    // Writes land in the host root; a status names the place as the viewer
    // does, byte for byte.
    send(Builder(36, 40).str("/etc/made").u8(0));
    // The expected bytes come from a builder whose two header bytes are cut off as four hex
    // digits. Comparing the whole body also proves that no host path appears in the answer.
    EXPECT_EQ(hex(expect(3, 40).body), hex(Builder(0, 0).varint(0).varint(2).str("/etc/made").bytes()).substr(4));
    EXPECT_TRUE(exists(root + "/etc/made"));
    // The receive session and the item sent into it share number 41. A file named "hosts" already
    // exists, so the item gets -8 and the old contents must stay.
    send(Builder(60, 41).str("/etc"));
    send(Builder(66, 41).u8(0).str("hosts").varint(1).varint(1).u8(0));
    EXPECT_EQ(hex(expect(3, 41).body), hex(Builder(0, 0).varint(-8).varint(2).str("/etc/hosts").bytes()).substr(4));
    EXPECT_EQ(readFile(root + "/etc/hosts"), "127.0.0.1 localhost\n");
    VHostDiskArbitration::setSharedForTesting(nullptr);
    // These items lie directly in the host root and not in the test's own folder. A link left
    // behind would make the symlink calls above fail in the next run.
    for (const char* made : { "/etc/made", "/etc/machine", "/etc/up", "/etc/hosts" })
        (void)remove((root + made).c_str());
}

TEST_F(KTPFileServerTest, NoSharesFromTheProvider)
{
    // The module is wired up by hand because its provider has to exist and yet give no shares.
    // That differs from having no provider: an empty list stays empty and is not filled with the
    // standard folders.
    VSmartPtr<ShareList> provider = newObject<ShareList>();
    m_params = newObject<KTPServerParams>();
    m_params->setFileShareProvider(provider);
    m_stream = newObject<CaptureStream>();
    m_module = newObject<KTPFileServer>();
    m_module->startWithChannelStream(m_params, m_stream);
    send(Builder(50, 1));
    EXPECT_EQ(hex(expect(51, 1).body), "00");
    // With no share to belong to, a path that is valid in the other tests is refused.
    EXPECT_EQ(std::get<0>(open(2, m_vrw, 0, 1)), -4);
}

TEST_F(KTPFileServerTest, OpenModes)
{
    startModule();
    struct Case {
        uint8_t mode;
        bool exists;
        int32_t status;
        const char* after; // contents after writing "xy" at offset 0
    };
    // Mode 0 only makes new files, 1 replaces or makes, 2 appends to an existing file, 3 appends
    // or makes, 4 empties an existing file, and 5 is refused. The result "xy" proves that the old
    // contents were dropped first, since writing over "old" would leave "xyd". In the append modes
    // the data lands at the end although the request gives offset 0.
    const Case cases[] = {
        { 0, true, -8, "old" },
        { 0, false, 0, "xy" },
        { 1, true, 0, "xy" },
        { 1, false, 0, "xy" },
        { 2, true, 0, "oldxy" },
        { 2, false, -9, "<missing>" },
        { 3, true, 0, "oldxy" },
        { 3, false, 0, "xy" },
        { 4, true, 0, "xy" },
        { 4, false, -9, "<missing>" },
        { 5, true, -5, "old" },
    };
    // A successful case takes three numbers and a failed one takes one. With 7 successes and 4
    // failures the last number is 125, clear of the 200s used below.
    int64_t number = 100;
    int32_t expectedHandle = 1;
    for (const Case& test : cases) {
        std::string path = m_rw + "/mode" + std::to_string(test.mode) + (test.exists ? "e" : "n");
        if (test.exists)
            writeFile(path, "old");
        auto [status, handle, size] = open(++number, viewer(path), test.mode, 2);
        EXPECT_EQ(status, test.status) << path;
        if (status == 0) {
            EXPECT_EQ(handle, expectedHandle++) << "handles count up, failures use none";
            send(Builder(14, ++number).i32(handle).varint(0).varint(2).raw(ktptest::text("xy")));
            Message reply = expect(15, number);
            // Status 0, then the number of bytes written: 2, which zigzag encodes as 04.
            EXPECT_EQ(hex(reply.body), "00000000" "04");
            send(Builder(18, ++number).i32(handle));
            EXPECT_EQ(expectStatus(number).status, 0);
        } else {
            EXPECT_EQ(handle, 0);
            EXPECT_EQ(size, 0);
        }
        EXPECT_EQ(readFile(path), test.after) << path;
    }
    // Reading: the mode is not looked at; unknown access is refused.
    writeFile(m_rw + "/r", "hello");
    auto [status, handle, size] = open(200, m_vrw + "/r", 9, 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(std::get<0>(open(201, m_vrw + "/r", 0, 3)), -5);
    EXPECT_EQ(std::get<0>(open(202, m_vrw + "/missing", 0, 1)), -9);
    EXPECT_EQ(std::get<0>(open(203, m_vro + "/x", 1, 2)), -4);
    // Read past the end, a short read, closing twice.
    send(Builder(12, 204).i32(handle).varint(10).varint(4));
    EXPECT_EQ(hex(expect(13, 204).body), "feffffff" "00");
    // From offset 3 only 5 - 3 = 2 bytes are left, "lo". A short read still has status 0.
    send(Builder(12, 205).i32(handle).varint(3).varint(100));
    EXPECT_EQ(hex(expect(13, 205).body), "00000000" "04" "6c6f");
    send(Builder(12, 206).i32(99).varint(0).varint(1));
    EXPECT_EQ(hex(expect(13, 206).body), "ffffffff" "00");
    send(Builder(18, 207).i32(handle));
    EXPECT_EQ(expectStatus(207).status, 0);
    // The code for a handle that is not open depends on the request: closing answers -3, while
    // reading and writing answer -1 with a count of 0.
    send(Builder(18, 208).i32(handle));
    EXPECT_EQ(expectStatus(208).status, -3);
    send(Builder(14, 209).i32(handle).varint(0).varint(1).u8('z'));
    EXPECT_EQ(hex(expect(15, 209).body), "ffffffff" "00");
}

TEST_F(KTPFileServerTest, ReadsAreCutAtOneMebibyte)
{
    startModule();
    // The file has 3 MiB and the request asks for 2, so the cut to 1 MiB can come neither from the
    // end of the file nor from the size asked for.
    writeFile(m_rw + "/big", std::string(3 << 20, 'b'));
    auto [status, handle, size] = open(1, m_vrw + "/big", 0, 1);
    ASSERT_EQ(status, 0);
    send(Builder(12, 2).i32(handle).varint(0).varint(int64_t(2) << 20));
    Message reply = expect(13, 2);
    Reader reader(reply.body);
    int32_t readStatus = -1;
    int64_t count = 0;
    ASSERT_TRUE(reader.i32(&readStatus) && reader.varint(&count));
    // The cut is no error: the status stays 0, and the count is the only sign that more has to be
    // requested.
    EXPECT_EQ(readStatus, 0);
    EXPECT_EQ(count, 1 << 20);
    // A pipe is no file to open: nothing may block on it.
    ASSERT_EQ(mkfifo((m_rw + "/pipe").c_str(), 0644), 0);
    EXPECT_EQ(std::get<0>(open(3, m_vrw + "/pipe", 0, 1)), -1);
}

TEST_F(KTPFileServerTest, ListingsOfFolders)
{
    startModule();
    std::string folder = m_rw + "/list";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(folder + "/file", "12345");
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
    writeFile(folder + "/.hidden", "");
    writeFile(m_outside + "/secret", "s");
    writeFile(m_ro + "/shared", "r");
    ASSERT_EQ(symlink((m_outside + "/secret").c_str(), (m_rw + "/out").c_str()), 0);
    // The link is relative and must be resolved from the folder it lies in. It leads into the
    // read-only share, which is enough for showing its target.
    ASSERT_EQ(symlink("../ro/shared", (m_rw + "/in").c_str()), 0);

    send(Builder(30, 1).str(viewer(folder)));
    EXPECT_EQ(hex(expect(31, 1).body), "00000000" "01000000");
    send(Builder(32, 2).i32(1).varint(100));
    auto [status, entries] = parseReadDir(expect(33, 2));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(entries.size(), 3u);
    // A folder is read in no particular order, so the entries are recognized by name. The last
    // branch then insists on the one name left.
    for (const Entry& entry : entries) {
        if (entry.name == "file") {
            EXPECT_EQ(entry.type, 2);
            EXPECT_EQ(entry.flags & 1, 1);
            EXPECT_EQ(entry.size, 5);
        } else if (entry.name == "sub") {
            EXPECT_EQ(entry.type, 1);
            EXPECT_EQ(entry.flags & 1, 0) << "a folder has no size";
        } else {
            EXPECT_EQ(entry.name, ".hidden");
            EXPECT_EQ(entry.flags & 2, 2);
        }
        EXPECT_EQ(entry.flags & 96, 96) << "both dates";
    }
    // The first read returned everything, so the next one gives -2 with no entries. A handle that
    // was never given out gets -3 instead.
    send(Builder(32, 3).i32(1).varint(100));
    EXPECT_EQ(hex(expect(33, 3).body), "feffffff" "00000000");
    send(Builder(32, 4).i32(7).varint(100));
    EXPECT_EQ(hex(expect(33, 4).body), "fdffffff" "00000000");
    send(Builder(34, 5).i32(1));
    EXPECT_EQ(expectStatus(5).status, 0);
    send(Builder(34, 6).i32(1));
    EXPECT_EQ(expectStatus(6).status, -3);

    // Links: one out of the shares has no target type, one into a share has.
    send(Builder(30, 7).str(m_vrw));
    // Folder handles go on counting after a close: 1 is not handed out again, so a late request
    // for it cannot reach the new listing.
    EXPECT_EQ(hex(expect(31, 7).body), "00000000" "02000000");
    // Asking for no entries also answers -2, but it uses nothing up: the next request on the same
    // handle still gets the listing.
    send(Builder(32, 8).i32(2).varint(0));
    EXPECT_EQ(hex(expect(33, 8).body), "feffffff" "00000000") << "a request for no entries";
    send(Builder(32, 9).i32(2).varint(100));
    auto [linkStatus, links] = parseReadDir(expect(33, 9));
    EXPECT_EQ(linkStatus, 0);
    // The loop checks nothing if a name is absent, so both links are counted to prove that they
    // were listed.
    int seen = 0;
    for (const Entry& entry : links) {
        if (entry.name == "out") {
            EXPECT_EQ(entry.type, 3);
            EXPECT_EQ(entry.flags & 4, 0);
            ++seen;
        } else if (entry.name == "in") {
            EXPECT_EQ(entry.flags & 4, 4);
            EXPECT_EQ(entry.target, 2);
            ++seen;
        }
    }
    EXPECT_EQ(seen, 2);
    // Opening agrees with the listing: the link without a target type is refused, and the one with
    // a target type can be read.
    EXPECT_EQ(std::get<0>(open(10, m_vrw + "/out", 0, 1)), -4);
    EXPECT_EQ(std::get<0>(open(11, m_vrw + "/in", 0, 1)), 0);
    // Outside the shares, and a folder through a link out of them.
    send(Builder(30, 12).str(m_voutside));
    EXPECT_EQ(hex(expect(31, 12).body), "fcffffff" "00000000");
    ASSERT_EQ(symlink(m_outside.c_str(), (m_rw + "/outdir").c_str()), 0);
    send(Builder(30, 13).str(m_vrw + "/outdir"));
    EXPECT_EQ(hex(expect(31, 13).body), "fcffffff" "00000000");
}

TEST_F(KTPFileServerTest, CreateDeleteAndMove)
{
    startModule();
    send(Builder(36, 1).str(m_vrw + "/a").u8(0));
    Status created = expectStatus(1);
    EXPECT_EQ(created.status, 0);
    EXPECT_EQ(created.path, m_vrw + "/a");
    send(Builder(36, 2).str(m_vrw + "/a").u8(0));
    EXPECT_EQ(expectStatus(2).status, -8);
    // The parents p and p/q do not exist yet and are made along with r. The delete below then
    // takes the whole tree, including the file inside it.
    send(Builder(36, 3).str(m_vrw + "/p/q/r").u8(1));
    EXPECT_EQ(expectStatus(3).status, 0);
    send(Builder(36, 4).str(m_vro + "/a").u8(0));
    EXPECT_EQ(expectStatus(4).status, -4);
    writeFile(m_rw + "/p/q/r/f", "x");
    send(Builder(40, 5).str(m_vrw + "/p"));
    EXPECT_EQ(expectStatus(5).status, 0);
    EXPECT_FALSE(exists(m_rw + "/p"));

    // A move never replaces: both items stay.
    writeFile(m_rw + "/one", "1");
    writeFile(m_rw + "/two", "2");
    send(Builder(42, 6).str(m_vrw + "/one").str(m_vrw + "/two"));
    Status refused = expectStatus(6);
    EXPECT_EQ(refused.status, -8);
    EXPECT_EQ(refused.path, m_vrw + "/two");
    EXPECT_EQ(readFile(m_rw + "/one"), "1");
    EXPECT_EQ(readFile(m_rw + "/two"), "2");
    // A dangling link counts as something there.
    ASSERT_EQ(symlink((m_outside + "/x").c_str(), (m_rw + "/dangling").c_str()), 0);
    send(Builder(42, 7).str(m_vrw + "/one").str(m_vrw + "/dangling"));
    EXPECT_EQ(expectStatus(7).status, -8);
    EXPECT_FALSE(exists(m_outside + "/x"));
    send(Builder(42, 8).str(m_vrw + "/one").str(m_vrw + "/a/one"));
    Status moved = expectStatus(8);
    EXPECT_EQ(moved.status, 0);
    // A successful move names no path, unlike a successful create. A failed one names the side at
    // fault: the destination if something is there, the source if it is missing.
    EXPECT_FALSE(moved.hasPath);
    EXPECT_EQ(readFile(m_rw + "/a/one"), "1");
    // Out of a read-only share, or into one: refused.
    writeFile(m_ro + "/kept", "k");
    // Moving takes the item away from its old place, so the source needs a writable share as much
    // as the destination does.
    send(Builder(42, 9).str(m_vro + "/kept").str(m_vrw + "/kept"));
    EXPECT_EQ(expectStatus(9).status, -4);
    send(Builder(42, 10).str(m_vrw + "/two").str(m_vro + "/two"));
    EXPECT_EQ(expectStatus(10).status, -4);
    send(Builder(42, 11).str(m_vrw + "/missing").str(m_vrw + "/b"));
    Status missing = expectStatus(11);
    EXPECT_EQ(missing.status, -9);
    EXPECT_EQ(missing.path, m_vrw + "/missing");
}

// A folder of a writable share trades places, again and again, with a link
// to a folder outside every share while the viewer makes, removes, renames,
// opens and receives items in it: a request checked while the folder was in
// place never acts where the link leads once it has been swapped in.
TEST_F(KTPFileServerTest, AFolderSwappedForALinkNeverTakesARequestOutOfItsShare)
{
    constexpr int kItems = 300;
    std::string folder = m_rw + "/sub";
    std::string link = m_rw + "/sub-link";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(symlink(m_outside.c_str(), link.c_str()), 0);
    // Pairs each name with the contents of the file, so the comparison at the end notices an
    // overwritten file as well as an added or a missing one.
    auto listing = [](const std::string& where) {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(where))
            names.insert(entry.path().filename().string() + "=" + readFile(entry.path().string()));
        return names;
    };
    // Both folders get the same names but different contents, "in" and "out", so files of one can
    // be told from files of the other.
    for (int i = 0; i < kItems; ++i) {
        for (const char* name : { "victim", "mv" }) {
            writeFile(folder + "/" + name + std::to_string(i), "in");
            writeFile(m_outside + "/" + name + std::to_string(i), "out");
        }
    }
    std::set<std::string> before = listing(m_outside);
    startModule();
    std::atomic<bool> done { false };
    std::atomic<int> swaps { 0 };
    // RENAME_EXCHANGE swaps the two names in one step, so neither of them is ever missing. Each
    // pass swaps and swaps back, and the counter only grows when both calls succeeded.
    std::thread swapper([&] {
        while (!done) {
            if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                swaps += renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
        }
    });
    // Each round's requests, then one whose answer says they have all been
    // answered (a receive session that could not start answers at once and
    // again at its finish).
    int64_t number = 0;
    for (int i = 0; i < kItems; ++i) {
        std::string item = std::to_string(i);
        send(Builder(36, ++number).str(folder + "/dir" + item).u8(i % 2));
        send(Builder(40, ++number).str(folder + "/victim" + item));
        send(Builder(42, ++number).str(folder + "/mv" + item).str(folder + "/moved" + item));
        send(Builder(10, ++number).u8(0).u8(2).str(folder + "/new" + item));
        send(Builder(60, ++number).str(folder));
        send(Builder(66, number).u8(0).str("received" + item).varint(0).varint(1).raw(Bytes { 0 }));
        send(Builder(62, number));
        send(Builder(40, ++number).str(m_rw + "/nothing"));
        Message answer;
        // Skips the other answers of the round until the status of the last request arrives. If
        // nothing comes for 20 seconds the loop ends as well, and the assertion below reports the
        // wrong number.
        while (m_stream->next(&answer, 20) && !(answer.type == 3 && answer.number == number)) { }
        ASSERT_EQ(answer.number, number);
    }
    done = true;
    swapper.join();
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(listing(m_outside), before);
}

TEST_F(KTPFileServerTest, ObserveModeIsReadOnly)
{
    // The second argument turns observing on. The shares keep their flags, so the refusals below
    // come from the mode and not from the share.
    startModule(nullptr, true);
    writeFile(m_rw + "/f", "f");
    EXPECT_EQ(std::get<0>(open(1, m_vrw + "/f", 1, 2)), -4);
    EXPECT_EQ(std::get<0>(open(2, m_vrw + "/f", 0, 1)), 0);
    send(Builder(36, 3).str(m_vrw + "/d").u8(0));
    EXPECT_EQ(expectStatus(3).status, -4);
    send(Builder(40, 4).str(m_vrw + "/f"));
    EXPECT_EQ(expectStatus(4).status, -4);
    send(Builder(42, 5).str(m_vrw + "/f").str(m_vrw + "/g"));
    EXPECT_EQ(expectStatus(5).status, -4);
    // A receive session is refused when it starts, before any item is sent.
    send(Builder(60, 6).str(m_vrw));
    EXPECT_EQ(expectStatus(6).status, -4);
    EXPECT_EQ(readFile(m_rw + "/f"), "f");
}

TEST_F(KTPFileServerTest, SharesGiveTheirOwnerToNewItems)
{
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    // Each default share now names an account that is to own what the viewer creates or moves
    // there.
    startModule(defaultShares("nobody"));
    send(Builder(36, 1).str(m_vrw + "/owned").u8(0));
    Status created = expectStatus(1);
    struct stat status;
    ASSERT_EQ(lstat((m_rw + "/owned").c_str(), &status), 0);
    // Root may give the folder to anyone, and a process already running as nobody has nothing to
    // change. Other users cannot change the owner, which the else branch expects to be reported.
    if (geteuid() == 0 || geteuid() == nobody->pw_uid) {
        EXPECT_EQ(created.status, 0);
        EXPECT_EQ(status.st_uid, nobody->pw_uid);
    } else {
        // Not ours to give away: the folder stays and the status says why.
        EXPECT_EQ(created.status, -4);
        EXPECT_EQ(created.text, "failed to set directory owner");
    }
    writeFile(m_rw + "/moved", "m");
    // A moved file exists already under its old owner, so the owner has to be set for moves too
    // and not just for newly made items.
    send(Builder(42, 2).str(m_vrw + "/moved").str(m_vrw + "/owned/moved"));
    Status moved = expectStatus(2);
    ASSERT_EQ(lstat((m_rw + "/owned/moved").c_str(), &status), 0);
    if (geteuid() == 0) {
        EXPECT_EQ(moved.status, 0);
        EXPECT_EQ(status.st_uid, nobody->pw_uid);
    }
    // An account that does not exist fails; the folder is still made.
    stopModule();
    // The owner belongs to the shares given at the start, so the module is stopped and started
    // again with new ones. The folder is made before its owner is set, which is why it exists
    // despite the -12.
    startModule(defaultShares("no-such-account-here"));
    send(Builder(36, 3).str(m_vrw + "/unowned").u8(0));
    Status unknown = expectStatus(3);
    EXPECT_EQ(unknown.status, -12);
    EXPECT_TRUE(exists(m_rw + "/unowned"));
}

TEST_F(KTPFileServerTest, UnknownAndEmptyMessages)
{
    startModule();
    // An unknown type is answered under the request's own number. An empty message has no number
    // to read, so its answer carries 0.
    send(Builder(99, 42));
    Status unknown = expectStatus(42);
    EXPECT_EQ(unknown.status, -6);
    deliver(Bytes {});
    EXPECT_EQ(expectStatus(0).status, -6);
    send(Builder(1, 5).i32(7));
    Message caps = expect(2, 5);
    // The body is compared byte for byte, so a changed order, an added value or another width
    // fails here.
    EXPECT_EQ(hex(caps.body), "01000000" "26" "14181c243c404448505464787a" "8001" "7c" "8201840186018801" "5e");
}

TEST_F(KTPFileServerTest, HandleTablesAreBounded)
{
    startModule();
    writeFile(m_rw + "/f", "f");
    // Many opens in one delivery, as a viewer may send them.
    Bytes batch;
    // Each message is preceded by its length as a varint, which lets one delivery carry many. The
    // loop makes one request more than the table holds. They all open the same file, and each open
    // takes an entry of its own.
    for (int i = 0; i < int(KTPFileServer::kMaximumOpenFiles) + 1; ++i) {
        Bytes message = Builder(10, i).u8(0).u8(1).str(m_vrw + "/f").bytes();
        batch = ktptest::concat({ batch, ktptest::varint(int64_t(message.size())), message });
    }
    m_module->onData(7, batch.data(), batch.size());
    for (int i = 0; i < int(KTPFileServer::kMaximumOpenFiles); ++i)
        expect(11, i);
    // The open beyond the limit fails with -1, handle 0 and size 0, while the earlier ones were
    // all answered as usual.
    EXPECT_EQ(hex(expect(11, int64_t(KTPFileServer::kMaximumOpenFiles)).body), "ffffffff" "00000000" "00");
}

TEST_F(KTPFileServerTest, ListingRepliesAreCutAtOneMebibyte)
{
    startModule();
    std::string folder = m_rw + "/long";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::set<std::string> names;
    // The names take 5000 * 240 bytes plus 18,890 digits, together 1,218,890. That is more than 1
    // MiB but well below 2, hence exactly two replies. The longest name has 244 characters, within
    // the usual limit of 255.
    for (int i = 0; i < 5000; ++i) {
        std::string name = std::to_string(i) + std::string(240, 'n');
        writeFile(folder + "/" + name, "");
        names.insert(name);
    }
    send(Builder(30, 1).str(viewer(folder)));
    expect(31, 1);
    std::set<std::string> listed;
    int64_t number = 1;
    int replies = 0;
    for (;;) {
        // Asks for far more entries than exist, so only the size of the reply can end it early.
        send(Builder(32, ++number).i32(1).varint(100000));
        Message reply = expect(33, number);
        // The 8 bytes are the status and the count, two i32 values in front of the entries. The
        // limit applies to the entries alone.
        EXPECT_LE(reply.body.size(), size_t(8 + (1 << 20)));
        auto [status, entries] = parseReadDir(reply);
        if (status == -2)
            break;
        ++replies;
        // The second reply has to continue right after the last entry of the first. A repeated
        // entry fails here, and a skipped one fails in the final comparison of the sets.
        for (const Entry& entry : entries)
            EXPECT_TRUE(listed.insert(entry.name).second) << "listed twice";
    }
    EXPECT_EQ(replies, 2);
    EXPECT_EQ(listed, names);
}

TEST_F(KTPFileServerTest, OwnerThatCannotBeSetLeavesTheItem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the case of a process that may not give items away runs as root giving itself up";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    // The child runs as another user, who needs write access to the share and a way through the
    // folders above it.
    ASSERT_EQ(chmod(m_rw.c_str(), 0777), 0);
    ASSERT_EQ(chmod(m_root.c_str(), 0755), 0);
    // The test's own root is private: the other user may pass through it.
    std::string hostRoot = m_root.substr(0, m_root.rfind('/'));
    struct stat rootStatus;
    ASSERT_EQ(stat(hostRoot.c_str(), &rootStatus), 0);
    // Adds only the execute bits for group and others, which allow passing through the folder but
    // not listing it.
    ASSERT_EQ(chmod(hostRoot.c_str(), rootStatus.st_mode | 0011), 0);
    // The process forks before the module starts, because fork copies only the calling thread and
    // the module's own threads would be missing in the child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // A failed assertion in the child would not reach the parent's test result, so each outcome
    // has its own exit code: 2 for the change of user, 3 for no usable answer, 4 for a wrong
    // result. _exit also keeps the child from running the fixture's cleanup. The group is changed
    // first, because after setuid the process may no longer do so.
    if (child == 0) {
        // A user that may not give items to root.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(2);
        startModule(defaultShares("root"));
        send(Builder(36, 1).str(m_vrw + "/made").u8(0));
        Message message;
        Status status;
        if (!m_stream->next(&message, 20) || !parseStatus(message, &status))
            _exit(3);
        struct stat item;
        // The folder has to remain, still owned by the user that made it, and the status has to
        // name both the failure and the path.
        bool stays = lstat((m_rw + "/made").c_str(), &item) == 0 && item.st_uid == nobody->pw_uid;
        bool said = status.status == -4 && status.text == "failed to set directory owner" && status.path == m_vrw + "/made";
        m_module->stop();
        _exit(stays && said ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The mode is put back before the exit code is judged, so a failed child does not leave the
    // root open to others. The mask removes the file type bits that st_mode also contains.
    chmod(hostRoot.c_str(), rootStatus.st_mode & 07777);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An item given to a share's owner while it is swapped, again and again,
// for a link to a file of root's: the link is given away, never what it
// names.
TEST(KTPFTUtilsOwner, AnItemSwappedForALinkNeverGivesAwayItsTarget)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    std::string folder = VHostSettings::root() + "/owner-race";
    mkdir(folder.c_str(), 0755);
    std::string target = folder + "/roots";
    std::string item = folder + "/item";
    std::string spare = folder + "/spare";
    // Creates the file and closes it at once. It is given to root explicitly, so the owner checked
    // at the end is known from the start.
    close(open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(chown(target.c_str(), 0, 0), 0);
    std::atomic<bool> done { false };
    // Each new item is prepared as "spare" and renamed over "item", which replaces it in one step.
    // The name therefore switches between a plain file and a link to root's file without a gap
    // after the first rename.
    std::thread swapper([&] {
        while (!done) {
            close(open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            (void)rename(spare.c_str(), item.c_str());
            (void)symlink(target.c_str(), spare.c_str());
            (void)rename(spare.c_str(), item.c_str());
        }
    });
    // The result is dropped, because a round may meet the file, the link or, at the very start,
    // nothing. Only the target's owner counts: a change of owner that followed the link even once
    // would leave it with the uid of nobody.
    for (int round = 0; round < 5000; ++round)
        (void)KTPFTUtils::setOwner(item, "nobody");
    done = true;
    swapper.join();
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
}
