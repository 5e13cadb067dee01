/*
 * Runs the default file manager against a temporary folder and compares its results with what
 * direct system calls and standard streams see. The fixture supplies the folder, the shared
 * manager and the process umask, from which expected permissions are computed. Besides the plain
 * operations, it covers reads that end earlier than announced, folders exchanged for links while a
 * copy is running, removal of very deep trees, and the codes and log lines of failures. Extended
 * attributes and creation times depend on the file system, so those checks adapt to what it
 * supports. A last test loads symbols from the running program.
 */
#include "foundation/io/VFileManager.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VError.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VDLL.h"
#include "foundation/io/VDirectoryEnumerator.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileManagerPosix.h"
#include "foundation/system/VDate.h"
#include "foundation/system/VLogger.h"
#include "host/BSD/VBSDFile.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test an empty folder of its own and helpers that reach into it without the manager,
// so that the manager's work is judged by independent means. Names passed to the helpers are
// relative to that folder.
class VFileManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder = VHostSettings::root() + "/file-manager-XXXXXX";
        ASSERT_NE(mkdtemp(m_folder.data()), nullptr);
        m_manager = VFileManager::defaultManager();
        ASSERT_TRUE(m_manager);
        // The umask can only be read by setting it, so it is set to 0 and put back at once. Tests
        // use it to work out expected modes: a request for 0777 under a mask of 022 gives 0755.
        m_umask = umask(0);
        umask(m_umask);
    }

    void TearDown() override
    {
        std::string command = "rm -rf '" + m_folder + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string native(const std::string& name) const { return m_folder + "/" + name; }
    VSmartPtr<VString> path(const std::string& name) const { return VString::stringWithUTF8String(native(name).c_str()); }

    void writeFile(const std::string& name, const std::string& bytes) const
    {
        std::ofstream out(native(name), std::ios::binary);
        out << bytes;
    }

    // A missing or unreadable file gives an empty string and no error, so only a comparison with
    // nonempty text proves that the file exists.
    std::string readFile(const std::string& name) const
    {
        std::ifstream in(native(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Uses lstat, so a link's own mode is reported and not that of its target. The file type bits
    // are cut off, and the value for a failed call equals no real permission set.
    mode_t modeOf(const std::string& name) const
    {
        struct stat status;
        return lstat(native(name).c_str(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
    }

    // Tries to set an attribute on a scratch file, because support depends on the file system that
    // holds the folder. The file "probe" stays behind in the test folder until the tear-down.
    bool attributesSupported() const
    {
        writeFile("probe", "");
        return VBSDFile::setExtendedAttribute(native("probe").c_str(), "kt.probe", "1", 1) == 0;
    }

    std::string m_folder;
    VSmartPtr<VFileManager> m_manager;
    mode_t m_umask = 0;
};

// The order in which a folder lists its entries is not defined, so the names are sorted before
// they are compared. A null array gives an empty result.
std::vector<std::string> sortedNames(const VSmartPtr<VMutableArray>& names)
{
    std::vector<std::string> result;
    for (int64_t i = 0; names && i < names->count(); ++i)
        result.push_back(names->objectAtIndex(i).cast<VString>()->UTF8String());
    std::sort(result.begin(), result.end());
    return result;
}

TEST_F(VFileManagerTest, TheDefaultManagerIsTheRegisteredSingleton)
{
    EXPECT_NE(vCast<VFileManagerPosix>(m_manager.get()), nullptr);
    // Both calls must yield the same object, not merely equal ones.
    EXPECT_EQ(m_manager, VFileManager::defaultManager());
    EXPECT_GE(VClassFactory::count<VFileManager>(), 1);
}

// A temporary tree is created, listed, copied with its attributes and removed.
TEST_F(VFileManagerTest, TreeCreatedListedCopiedAndRemoved)
{
    VSmartPtr<VMutableDictionary> mode = VMutableDictionary::dictionary();
    mode->setObjectForKey(VNumber::numberWithInt(0750), kVFilePosixPermissions);
    ASSERT_EQ(m_manager->createDirectoryAtPath(path("tree/sub/deep"), true, mode).m_code, 0);
    // The requested mode passes through the umask as with mkdir: 0750 stays 0750 under 022 but
    // becomes 0700 under 077.
    EXPECT_EQ(modeOf("tree/sub/deep"), 0750u & ~m_umask);
    ASSERT_EQ(m_manager->createFileAtPath(path("tree/file.txt"), VData::dataWithBytes("contents", 8)).m_code, 0);
    ASSERT_EQ(m_manager->createFileAtPath(path("tree/sub/deep/inner"), VData::dataWithBytes("x", 1)).m_code, 0);
    ASSERT_EQ(m_manager->createSymbolicLinkAtPath(path("tree/link"), VSTR("file.txt")).m_code, 0);
    // chmod ignores the umask, so the file has exactly 0640, and the copy is later compared with
    // that value unmasked.
    ASSERT_EQ(chmod(native("tree/file.txt").c_str(), 0640), 0);
    // The first entry is the access time and the second the modification time. Half a second has
    // an exact binary form, so the copied date can be compared as a double without loss.
    struct timespec old[2] = { { 1000000000, 0 }, { 1200000000, 500000000 } };
    ASSERT_EQ(utimensat(AT_FDCWD, native("tree/file.txt").c_str(), old, 0), 0);
    bool withAttributes = attributesSupported();
    if (withAttributes) {
        // One attribute goes on a file and one on a folder, since a copy has to carry them over
        // for both kinds.
        ASSERT_EQ(VBSDFile::setExtendedAttribute(native("tree/file.txt").c_str(), "com.example.tag", "red", 3), 0);
        ASSERT_EQ(VBSDFile::setExtendedAttribute(native("tree/sub").c_str(), "com.example.folder", "f", 1), 0);
    }

    VSmartPtr<VError> error;
    EXPECT_EQ(sortedNames(m_manager->contentsOfDirectoryAtPath(path("tree"), &error)),
        (std::vector<std::string> { "file.txt", "link", "sub" }));
    EXPECT_FALSE(error);

    ASSERT_EQ(m_manager->copyItemAtPath(path("tree"), path("copy")).m_code, 0);
    EXPECT_EQ(readFile("copy/file.txt"), "contents");
    EXPECT_EQ(readFile("copy/sub/deep/inner"), "x");
    EXPECT_EQ(modeOf("copy/file.txt"), 0640u);
    EXPECT_EQ(modeOf("copy/sub/deep"), 0750u & ~m_umask);
    VSmartPtr<VString> target;
    // The link is copied as a link with its text unchanged. As that text is relative, the copied
    // link leads to the copied file and not back into the source tree.
    ASSERT_EQ(m_manager->destinationOfSymbolicLinkAtPath(path("copy/link"), target).m_code, 0);
    EXPECT_STREQ(target->UTF8String(), "file.txt");
    VSmartPtr<VMutableDictionary> copied = m_manager->attributesOfItemAtPath(path("copy/file.txt"), nullptr);
    ASSERT_TRUE(copied);
    VSmartPtr<VDate> modified = copied->objectForKeyAs<VDate>(kVFileManagerFileModificationDate);
    ASSERT_TRUE(modified);
    EXPECT_DOUBLE_EQ(modified->timeIntervalSince1970(), 1200000000.5);
    if (withAttributes) {
        // The attribute is stored as three bytes without a terminator; the zeroed buffer supplies
        // the one that the string comparison needs.
        char value[8] = {};
        EXPECT_EQ(VBSDFile::extendedAttribute(native("copy/file.txt").c_str(), "com.example.tag", value, sizeof value), 3);
        EXPECT_STREQ(value, "red");
        EXPECT_EQ(VBSDFile::extendedAttribute(native("copy/sub").c_str(), "com.example.folder", value, sizeof value), 1);
    }

    ASSERT_EQ(m_manager->removeItemAtPath(path("tree")).m_code, 0);
    ASSERT_EQ(m_manager->removeItemAtPath(path("copy")).m_code, 0);
    EXPECT_FALSE(m_manager->fileExistsAtPath(path("tree"), nullptr));
    EXPECT_FALSE(m_manager->fileExistsAtPath(path("copy"), nullptr));
    // Removing something that is already gone is an error with a code of its own, distinct from
    // the one for a null path.
    EXPECT_EQ(m_manager->removeItemAtPath(path("tree")).m_code, kVResultFileNoSuchFile);
    EXPECT_EQ(m_manager->removeItemAtPath(nullptr).m_code, kVResultInvalidArguments);
}

TEST_F(VFileManagerTest, CreatingDirectories)
{
    VSmartPtr<VMutableDictionary> mode = VMutableDictionary::dictionary();
    mode->setObjectForKey(VNumber::numberWithInt(0700), kVFilePosixPermissions);
    // The first missing folder and the one asked for get the mode; the ones
    // between get the default.
    ASSERT_EQ(m_manager->createDirectoryAtPath(path("a/b/c"), true, mode).m_code, 0);
    EXPECT_EQ(modeOf("a"), 0700u);
    EXPECT_EQ(modeOf("a/b"), 0777u & ~m_umask);
    EXPECT_EQ(modeOf("a/b/c"), 0700u);
    // With the flag for intermediate folders set, an existing folder counts as success; without
    // it, the same call reports that the folder exists, and a missing parent is an error too.
    EXPECT_EQ(m_manager->createDirectoryAtPath(path("a/b/c"), true, nullptr).m_code, 0);
    EXPECT_EQ(m_manager->createDirectoryAtPath(path("a/b/c"), false, nullptr).m_code, kVResultFileExists);
    EXPECT_EQ(m_manager->createDirectoryAtPath(path("x/y"), false, nullptr).m_code, kVResultFileNoSuchFile);
    ASSERT_EQ(m_manager->createDirectoryAtPath(path("single"), false, nullptr).m_code, 0);
    EXPECT_EQ(modeOf("single"), 0777u & ~m_umask);

    // A regular file stands where a folder would be needed, so creating intermediate folders
    // cannot help.
    writeFile("plain", "");
    EXPECT_EQ(m_manager->createDirectoryAtPath(path("plain/below"), true, nullptr).m_code, kVResultFail);
    EXPECT_EQ(m_manager->createDirectoryAtPath(VSTR(""), true, nullptr).m_code, kVResultInvalidArguments);
    EXPECT_EQ(m_manager->createDirectoryAtPath(nullptr, true, nullptr).m_code, kVResultInvalidArguments);
}

TEST_F(VFileManagerTest, WholeFiles)
{
    EXPECT_EQ(m_manager->createFileAtPath(path("data"), VData::dataWithBytes("0123456789", 10)).m_code, 0);
    VSmartPtr<VData> data = m_manager->contentsAtPath(path("data"));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), "0123456789");
    // Empty data still creates a file, and reading that file gives an object of length 0. Null is
    // kept for failure, as with the missing file below, so callers can tell the two apart.
    EXPECT_EQ(m_manager->createFileAtPath(path("empty"), VData::dataWithBytes(nullptr, 0)).m_code, 0);
    VSmartPtr<VData> empty = m_manager->contentsAtPath(path("empty"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length(), 0u);
    EXPECT_FALSE(m_manager->contentsAtPath(path("missing")));
    EXPECT_EQ(m_manager->createFileAtPath(path("data"), nullptr).m_code, kVResultFail);
    // The call with null data must be turned down before the file is opened for writing, or the
    // old contents would already be gone.
    EXPECT_EQ(readFile("data"), "0123456789");
    EXPECT_EQ(m_manager->createFileAtPath(path("no/dir"), VData::dataWithBytes("x", 1)).m_code, kVResultFail);
    EXPECT_EQ(modeOf("data"), 0644u & ~m_umask);
}

// A handle that hands out a file in short pieces and ends before the size
// it announced, as a file that shrinks while it is read does.
class VShortReadHandle : public VFileHandle {
    V_OBJECT(VShortReadHandle, VFileHandle)
public:
    // Data is reported as ready at once, so a reader that waits before each read never blocks
    // here.
    VResult waitForData(double) override { return 0; }
    // Hands out at most 3 bytes a call: the 8 stored bytes come as 3, 3 and 2. The end is reported
    // only by a further call, with a count of 0, never together with data.
    VResult read(void* buffer, uint64_t size, int64_t* count) override
    {
        uint64_t left = m_bytes.size() - m_position;
        if (!left) {
            *count = 0;
            return kVResultEOF;
        }
        uint64_t take = std::min<uint64_t>({ size, left, 3 });
        memcpy(buffer, m_bytes.data() + m_position, take);
        m_position += take;
        *count = int64_t(take);
        return 0;
    }
    VResult write(const void*, uint64_t, int64_t*) override { return kVResultFail; }
    // Announces 10 bytes although only 8 are stored, and leaves the read position where it is. A
    // reader that takes its size from here has to cope with an end that comes 2 bytes early.
    int64_t seekToEndOfFile() override { return 10; }
    VResult seekToFileOffset(uint64_t offset) override
    {
        m_position = offset;
        return 0;
    }
    int64_t offsetInFile() override { return int64_t(m_position); }
    VResult unsupportedOperation() override { return kVResultFail; }
    VResult synchronizeFile() override { return 0; }
    VResult closeFile() override { return 0; }
    // There is no descriptor behind this handle, so the data can be reached only through the
    // virtual methods.
    int32_t fileDescriptor() override { return -1; }

private:
    std::string m_bytes = "abcdefgh";
    uint64_t m_position = 0;
};

// Replaces just the step that opens a file for reading. The inherited contentsAtPath then runs
// unchanged on top of the short-reading handle.
class VShortReadManager : public VFileManagerPosix {
    V_OBJECT(VShortReadManager, VFileManagerPosix)
public:
    VResult createFileHandleForReadingAtPath(const VSmartPtr<VString>&, VSmartPtr<VFileHandle>& handle) override
    {
        handle = newObject<VShortReadHandle>();
        return 0;
    }
};

TEST_F(VFileManagerTest, ContentsAreReadToTheEndInShortPieces)
{
    VSmartPtr<VShortReadManager> manager = newObject<VShortReadManager>();
    // The path is never looked up on disk, as the override ignores it.
    VSmartPtr<VData> data = manager->contentsAtPath(VSTR("/anything"));
    ASSERT_TRUE(data);
    // The length has to be the 8 bytes that arrived, not the 10 announced; otherwise two bytes
    // that were never read would end up in the data.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), "abcdefgh");
}

TEST_F(VFileManagerTest, ExistenceAndLinks)
{
    ASSERT_EQ(mkdir(native("dir").c_str(), 0755), 0);
    writeFile("file", "x");
    // One link has an absolute target that exists, the other a relative one that does not, so
    // following a link and looking at the link itself give different answers for each.
    ASSERT_EQ(m_manager->createSymbolicLinkAtPath(path("to-dir"), path("dir")).m_code, 0);
    ASSERT_EQ(m_manager->createSymbolicLinkAtPath(path("dangling"), VSTR("nowhere")).m_code, 0);
    bool isDirectory = false;
    EXPECT_TRUE(m_manager->fileExistsAtPath(path("to-dir"), &isDirectory));
    EXPECT_TRUE(isDirectory);
    // Without following, the link exists but is not a folder. The flag was true from the call
    // before, so finding it false shows that it was written again.
    EXPECT_TRUE(m_manager->fileExistsAtPathTraversing(path("to-dir"), false, &isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_TRUE(m_manager->fileExistsAtPath(path("file"), &isDirectory));
    EXPECT_FALSE(isDirectory);
    // Following a dangling link finds nothing, while looking at the link itself finds it. Code
    // that wants to know whether a name is taken needs the second form.
    EXPECT_FALSE(m_manager->fileExistsAtPath(path("dangling"), nullptr));
    EXPECT_TRUE(m_manager->fileExistsAtPathTraversing(path("dangling"), false, nullptr));
    EXPECT_TRUE(m_manager->isSymbolicLinkAtPath(path("dangling")));
    EXPECT_FALSE(m_manager->isSymbolicLinkAtPath(path("file")));
    EXPECT_FALSE(m_manager->isSymbolicLinkAtPath(path("missing")));
    EXPECT_FALSE(m_manager->isSymbolicLinkAtPath(nullptr));
    // The name is occupied even though the link on it leads nowhere, so creating another link
    // there fails.
    EXPECT_EQ(m_manager->createSymbolicLinkAtPath(path("dangling"), VSTR("x")).m_code, kVResultFileExists);
    EXPECT_EQ(m_manager->createSymbolicLinkAtPath(nullptr, VSTR("x")).m_code, kVResultInvalidArguments);
    EXPECT_EQ(m_manager->createSymbolicLinkAtPath(path("l"), VSTR("")).m_code, kVResultInvalidArguments);
    VSmartPtr<VString> target;
    EXPECT_EQ(m_manager->destinationOfSymbolicLinkAtPath(path("file"), target).m_code, kVResultFail);
    EXPECT_EQ(m_manager->destinationOfSymbolicLinkAtPath(nullptr, target).m_code, kVResultFail);

    // A link whose target is gone is still removed; a link to a folder goes
    // without the folder.
    EXPECT_EQ(m_manager->removeItemAtPath(path("dangling")).m_code, 0);
    EXPECT_FALSE(m_manager->fileExistsAtPathTraversing(path("dangling"), false, nullptr));
    EXPECT_EQ(m_manager->removeItemAtPath(path("to-dir")).m_code, 0);
    EXPECT_TRUE(m_manager->fileExistsAtPath(path("dir"), nullptr));

    EXPECT_EQ(m_manager->moveItemAtPath(path("file"), path("dir/moved")).m_code, 0);
    EXPECT_EQ(readFile("dir/moved"), "x");
    // The earlier move took the source away, so moving it again reports a missing file.
    EXPECT_EQ(m_manager->moveItemAtPath(path("file"), path("again")).m_code, kVResultFileNoSuchFile);
    EXPECT_EQ(m_manager->moveItemAtPath(nullptr, path("again")).m_code, kVResultInvalidArguments);
    EXPECT_EQ(m_manager->copyItemAtPath(path("dir"), nullptr).m_code, kVResultInvalidArguments);
}

TEST_F(VFileManagerTest, AttributesOfAnItem)
{
    writeFile("file", "12345");
    ASSERT_EQ(chmod(native("file").c_str(), 0604), 0);
    struct stat status;
    ASSERT_EQ(lstat(native("file").c_str(), &status), 0);
    VSmartPtr<VMutableDictionary> attributes = m_manager->attributesOfItemAtPath(path("file"), nullptr);
    ASSERT_TRUE(attributes);
    EXPECT_TRUE(attributes->stringForKey(kVFileManagerFileType)->isEqual(kVFileManagerFileTypeRegular));
    EXPECT_EQ(attributes->longLongForKey(kVFileManagerFileSize), 5);
    // The value read back is the whole mode word including the file type, here 0100604 in octal,
    // and not only the permission bits that modeOf returns.
    EXPECT_EQ(attributes->longLongForKey(kVFilePosixPermissions), int64_t(S_IFREG | 0604));
    EXPECT_EQ(attributes->longLongForKey(kVFileOwnerAccountID), int64_t(status.st_uid));
    EXPECT_EQ(attributes->longLongForKey(kVFileGroupOwnerAccountID), int64_t(status.st_gid));
    EXPECT_FALSE(attributes->boolForKey(kVFileManagerHidden));
    VSmartPtr<VDate> modified = attributes->objectForKeyAs<VDate>(kVFileManagerFileModificationDate);
    ASSERT_TRUE(modified);
    // The expected value is built from seconds and nanoseconds of the same lstat call, so the
    // fraction of a second has to survive the conversion to a date.
    EXPECT_DOUBLE_EQ(modified->timeIntervalSince1970(), double(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec / 1e9);
    EXPECT_TRUE(attributes->objectForKeyAs<VDate>(kVFileManagerAttributeModificationDate));
    EXPECT_TRUE(attributes->objectForKeyAs<VDate>(kVFileManagerAccessDate));
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    // Not every file system records a creation time. Where there is none, the key has to be
    // absent, so that a reader does not mistake a made-up date for a real one.
    if (VBSDFile::birthTime(native("file").c_str(), seconds, nanoseconds)) {
        VSmartPtr<VDate> created = attributes->objectForKeyAs<VDate>(kVFileManagerFileCreationDate);
        ASSERT_TRUE(created);
        EXPECT_DOUBLE_EQ(created->timeIntervalSince1970(), double(seconds) + nanoseconds / 1e9);
    } else {
        EXPECT_FALSE(attributes->objectForKey(kVFileManagerFileCreationDate));
    }
    // What this system does not keep is left out.
    EXPECT_FALSE(attributes->objectForKey(kVFileManagerMacOSXFinderInfo));
    EXPECT_FALSE(attributes->objectForKey(kVFileManagerMacOSXTextEncodingHint));

    // A leading dot in the name is enough to make an item hidden.
    writeFile(".hidden", "");
    EXPECT_TRUE(m_manager->attributesOfItemAtPath(path(".hidden"), nullptr)->boolForKey(kVFileManagerHidden));
    // The target exists and is a regular file, so getting the link type shows that the attributes
    // describe the link itself.
    ASSERT_EQ(symlink("file", native("link").c_str()), 0);
    VSmartPtr<VMutableDictionary> link = m_manager->attributesOfItemAtPath(path("link"), nullptr);
    EXPECT_TRUE(link->stringForKey(kVFileManagerFileType)->isEqual(kVFileManagerFileTypeSymbolicLink));
    ASSERT_EQ(mkfifo(native("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(m_manager->attributesOfItemAtPath(path("fifo"), nullptr)
                    ->stringForKey(kVFileManagerFileType)
                    ->isEqual(kVFileManagerFileTypeFIFO));

    VSmartPtr<VError> error;
    // Failure is signalled twice: the result is null, and the error object passed in is filled
    // with the code.
    EXPECT_FALSE(m_manager->attributesOfItemAtPath(path("missing"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kVResultFileNoSuchFile);
}

TEST_F(VFileManagerTest, SettingAttributes)
{
    writeFile("file", "x");
    VSmartPtr<VMutableDictionary> attributes = VMutableDictionary::dictionary();
    attributes->setObjectForKey(VNumber::numberWithInt(0600), kVFilePosixPermissions);
    // A quarter of a second is exact in binary, so the date comes back unchanged from the file
    // system.
    attributes->setObjectForKey(VDate::dateWithTimeIntervalSince1970(1300000000.25), kVFileManagerFileModificationDate);
    // The key is this literal text, which serves here as a name that the manager does not know.
    attributes->setObjectForKey(VNumber::numberWithInt(1), VSTR("kVFileOwnerAccountName"));
    bool withAttributes = attributesSupported();
    if (withAttributes) {
        VSmartPtr<VMutableDictionary> xattr = VMutableDictionary::dictionary();
        // An extended attribute is described by a small dictionary, with its name under "key" and
        // its contents under "value".
        xattr->setObjectForKey(VSTR("com.example.note"), VSTR("key"));
        xattr->setObjectForKey(VSTR("caf\xC3\xA9"), VSTR("value"));
        attributes->setObjectForKey(xattr, kVFileManagerMacOSXExtendedAttribute);
    }
    // An unknown key is only logged.
    EXPECT_EQ(m_manager->setAttributesOfItemAtPath(attributes, path("file")).m_code, 0);
    EXPECT_EQ(modeOf("file"), 0600u);
    VSmartPtr<VDate> modified = m_manager->attributesOfItemAtPath(path("file"), nullptr)
                                    ->objectForKeyAs<VDate>(kVFileManagerFileModificationDate);
    EXPECT_DOUBLE_EQ(modified->timeIntervalSince1970(), 1300000000.25);
    if (withAttributes) {
        char value[16] = {};
        // The accented letter takes two bytes in UTF-8, so the four characters are stored as 5
        // bytes.
        EXPECT_EQ(VBSDFile::extendedAttribute(native("file").c_str(), "com.example.note", value, sizeof value), 5);
        EXPECT_STREQ(value, "caf\xC3\xA9");
    }

    struct Case {
        VSmartPtr<VObject> value;
        VString* key;
        int32_t expected;
    };
    // Has a name but no value, to show that a half-filled description is refused.
    VSmartPtr<VMutableDictionary> incomplete = VMutableDictionary::dictionary();
    incomplete->setObjectForKey(VSTR("name"), VSTR("key"));
    // All cases run on "file", whose name has no leading dot. Setting hidden to false therefore
    // asks for nothing new and succeeds, while true cannot be met as long as the name stays the
    // same.
    std::vector<Case> cases = {
        // Dates this system cannot set.
        { VDate::dateWithTimeIntervalSince1970(1), kVFileManagerFileCreationDate, kVResultNotImplemented },
        { VDate::dateWithTimeIntervalSince1970(1), kVFileManagerAttributeModificationDate, kVResultNotImplemented },
        // Values of the wrong class stop the walk.
        { VSTR("not a date"), kVFileManagerFileModificationDate, kVResultInvalidArguments },
        { VSTR("not a dictionary"), kVFileManagerMacOSXExtendedAttribute, kVResultInvalidArguments },
        { incomplete, kVFileManagerMacOSXExtendedAttribute, kVResultInvalidArguments },
        // Hidden is what the name says.
        { VNumber::numberWithBool(false), kVFileManagerHidden, 0 },
        { VNumber::numberWithBool(true), kVFileManagerHidden, kVResultNotImplemented },
    };
    for (const Case& c : cases) {
        // Each case gets a dictionary with a single key, so the returned code can come from that
        // key alone.
        VSmartPtr<VMutableDictionary> one = VMutableDictionary::dictionary();
        one->setObjectForKey(c.value, c.key);
        EXPECT_EQ(m_manager->setAttributesOfItemAtPath(one, path("file")).m_code, c.expected) << c.key->UTF8String();
    }
    VSmartPtr<VMutableDictionary> permissions = VMutableDictionary::dictionary();
    permissions->setObjectForKey(VNumber::numberWithInt(0644), kVFilePosixPermissions);
    // Valid attributes on a missing file give the specific code, whereas a null dictionary or a
    // null path gives the general failure.
    EXPECT_EQ(m_manager->setAttributesOfItemAtPath(permissions, path("missing")).m_code, kVResultFileNoSuchFile);
    EXPECT_EQ(m_manager->setAttributesOfItemAtPath(nullptr, path("file")).m_code, kVResultFail);
    EXPECT_EQ(m_manager->setAttributesOfItemAtPath(permissions, nullptr).m_code, kVResultFail);
}

// The newest line of the shared logger's memory.
static std::string lastLoggedLine()
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    // With no log in memory the result is an empty string, so a check on it fails with a message
    // instead of crashing the test.
    if (!lines || lines->count() == 0)
        return "";
    VSmartPtr<VString> last = lines->lastObject().cast<VString>();
    const char* text = last ? last->UTF8String() : nullptr;
    return text ? std::string(text) : std::string();
}

// The sizes are compared first because the subtraction is unsigned: for a text shorter than the
// suffix it would wrap round to a huge position.
static bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST_F(VFileManagerTest, MissingItemsAndUnknownAttributesAreLogged)
{
    // Written as a number, this also pins the value of kVResultFileNoSuchFile, which another test
    // here expects for the same call.
    EXPECT_EQ(m_manager->removeItemAtPath(path("nothing here")).m_code, -506);
    // The line has to be fetched before anything else logs, as only the newest one is looked at.
    // Just its ending is compared, so whatever the logger puts in front does not matter.
    std::string line = lastLoggedLine();
    EXPECT_TRUE(endsWith(line, "item not found.")) << line;

    // An unknown key is only reported: the keys that work still give 0.
    writeFile("plain", "x");
    VSmartPtr<VMutableDictionary> attributes = VMutableDictionary::dictionary();
    attributes->setObjectForKey(VNumber::numberWithInt(1), VSTR("no such attribute"));
    EXPECT_EQ(m_manager->setAttributesOfItemAtPath(attributes, path("plain")).m_code, 0);
    line = lastLoggedLine();
    EXPECT_TRUE(endsWith(line, "setAttributesOfItemAtPath: unknown attribute: [no such attribute].")) << line;
    // The unknown key is still in the dictionary, so the new mode can only take effect if the walk
    // carries on past it, whichever of the two comes first.
    attributes->setObjectForKey(VNumber::numberWithInt(0600), kVFilePosixPermissions);
    EXPECT_EQ(m_manager->setAttributesOfItemAtPath(attributes, path("plain")).m_code, 0);
    struct stat status;
    ASSERT_EQ(stat(native("plain").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(VFileManagerTest, EnumeratingOneFolder)
{
    ASSERT_EQ(mkdir(native("list").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(native("list/folder").c_str(), 0755), 0);
    // Lies one level down and must not turn up, since the enumerator lists a single folder and
    // does not descend.
    writeFile("list/folder/not-listed", "");
    writeFile("list/seven", "1234567");
    ASSERT_EQ(symlink("seven", native("list/link").c_str()), 0);
    VSmartPtr<VDirectoryEnumerator> enumerator = m_manager->enumeratorAtPath(path("list"));
    ASSERT_TRUE(enumerator);
    std::set<std::string> seen;
    // The null object at the end of the listing ends the loop. Inside it, the enumerator's type,
    // size and attributes belong to the entry that nextObject returned last, so they have to be
    // read before the next call.
    while (VSmartPtr<VObject> next = enumerator->nextObject()) {
        std::string name = next.cast<VString>()->UTF8String();
        seen.insert(name);
        VSmartPtr<VString> type = enumerator->fileType();
        VSmartPtr<VMutableDictionary> attributes = enumerator->fileAttributes();
        ASSERT_TRUE(attributes);
        EXPECT_TRUE(attributes->stringForKey(kVFileManagerFileType)->isEqual(type.get())) << name;
        if (name == "seven") {
            EXPECT_TRUE(type->isEqual(kVFileManagerFileTypeRegular));
            EXPECT_EQ(enumerator->fileSize(), 7);
        } else if (name == "link") {
            EXPECT_TRUE(type->isEqual(kVFileManagerFileTypeSymbolicLink));
            // A link's size is the length of its target text, 5 for "seven", and not the 7 bytes
            // of the file it names.
            EXPECT_EQ(enumerator->fileSize(), 5);
        } else {
            EXPECT_TRUE(type->isEqual(kVFileManagerFileTypeDirectory));
        }
    }
    EXPECT_EQ(seen, (std::set<std::string> { "folder", "link", "seven" }));
    // An enumerator that has reached its end stays there and does not start over.
    EXPECT_FALSE(enumerator->nextObject());

    VSmartPtr<VDirectoryEnumerator> none;
    EXPECT_EQ(m_manager->createEnumeratorAtPath(path("missing"), none).m_code, kVResultFileNoSuchFile);
    EXPECT_FALSE(none);
    // A regular file cannot be enumerated, even though it exists.
    EXPECT_FALSE(m_manager->enumeratorAtPath(path("list/seven")));
    VSmartPtr<VError> error;
    EXPECT_FALSE(m_manager->contentsOfDirectoryAtPath(path("missing"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kVResultFileNoSuchFile);
}

TEST_F(VFileManagerTest, CopiesNeverFeedOnThemselves)
{
    ASSERT_EQ(mkdir(native("src").c_str(), 0755), 0);
    writeFile("src/a", "aaa");
    // Into a folder inside the source: the copy is not copied again.
    ASSERT_EQ(m_manager->copyItemAtPath(path("src"), path("src/inner")).m_code, 0);
    EXPECT_EQ(readFile("src/inner/a"), "aaa");
    // Had the new folder been listed as part of its own source, there would be a second "inner"
    // inside the first, and so on down.
    EXPECT_FALSE(m_manager->fileExistsAtPath(path("src/inner/inner"), nullptr));
    // Onto itself: refused, and the data stays.
    EXPECT_EQ(m_manager->copyItemAtPath(path("src/a"), path("src/a")).m_code, kVResultFileExists);
    EXPECT_EQ(readFile("src/a"), "aaa");
    // A hard link is a second name for the same data, which comparing paths would not reveal.
    // Opening the destination with truncation would empty the source as well, so the contents are
    // checked after the refusal.
    ASSERT_EQ(link(native("src/a").c_str(), native("hard").c_str()), 0);
    EXPECT_EQ(m_manager->copyItemAtPath(path("src/a"), path("hard")).m_code, kVResultFileExists);
    EXPECT_EQ(readFile("hard"), "aaa");
    // A single file, and a missing source.
    EXPECT_EQ(m_manager->copyItemAtPath(path("src/a"), path("single")).m_code, 0);
    EXPECT_EQ(readFile("single"), "aaa");
    EXPECT_EQ(m_manager->copyItemAtPath(path("missing"), path("x")).m_code, kVResultFileNoSuchFile);
}

// A folder of the source swapped for a link to a folder of other files, and
// one of the copy swapped for a link to an empty folder, while many files are
// copied, round after round: nothing of the other files is read into the
// copy, and nothing lands in the empty folder.
TEST_F(VFileManagerTest, FoldersSwappedForLinksDuringACopyLeadNowhere)
{
    // The large number of files keeps a copy busy long enough for many exchanges to fall into the
    // middle of it, and several rounds raise the chance of hitting a bad moment.
    constexpr int kFiles = 2000;
    constexpr int kRounds = 8;
    for (const char* folder : { "src", "src/a", "outside", "landing" })
        ASSERT_EQ(mkdir(native(folder).c_str(), 0755), 0);
    for (int i = 0; i < kFiles; ++i) {
        // Both folders hold files of the same names, so a copy that strays through the link finds
        // every file it looks for. Only the contents, "in" or "out", tell where a file came from.
        writeFile("src/a/f" + std::to_string(i), "in");
        writeFile("outside/f" + std::to_string(i), "out");
    }
    // The folder and a link trade places in one step, so that the folder's
    // name always names one of them.
    auto swapper = [](const std::string& folder, const std::string& link, std::atomic<bool>& done,
                       std::atomic<int>& swaps) {
        while (!done) {
            if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                swaps += (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0);
        }
    };
    // The link to the outside files is itself part of the source. Left alone it is copied as a
    // link, and while exchanged it sits under the name src/a.
    ASSERT_EQ(symlink(native("outside").c_str(), native("src/b").c_str()), 0);
    ASSERT_EQ(symlink(native("landing").c_str(), native("landing-link").c_str()), 0);
    int copied = 0;
    std::atomic<int> swaps { 0 };
    for (int round = 0; round < kRounds; ++round) {
        std::filesystem::remove_all(native("copy"));
        // Belongs to one round. Both threads hold a reference to it, so they have to be joined
        // before it goes out of scope.
        std::atomic<bool> done { false };
        std::thread source(swapper, native("src/a"), native("src/b"), std::ref(done), std::ref(swaps));
        std::thread destination(swapper, native("copy/a"), native("landing-link"), std::ref(done), std::ref(swaps));
        // A copy that runs into an exchange may fail, and that is acceptable. The successes are
        // therefore only counted for a later message, not required.
        copied += m_manager->copyItemAtPath(path("src"), path("copy")).m_code == 0;
        // Has to come before the joins, since the threads loop until they see it.
        done = true;
        source.join();
        destination.join();
        int foreign = 0;
        // The iterator does not enter linked folders by default, so a link that was copied as a
        // link does not bring the outside files into the count.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(native("copy"))) {
            // is_regular_file follows links, hence the second condition, which leaves out links to
            // files.
            if (entry.is_regular_file() && !entry.is_symlink())
                foreign += readFile(entry.path().string().substr(m_folder.size() + 1)) != "in";
        }
        EXPECT_EQ(foreign, 0) << "round " << round;
        EXPECT_TRUE(std::filesystem::is_empty(native("landing"))) << "round " << round;
        // EXPECT does not stop the test, so this ends the rounds at the first failure, before the
        // next one deletes the copy that shows it.
        if (HasFailure())
            break;
    }
    // Without a single completed exchange the rounds would have proved nothing.
    EXPECT_GT(swaps, 0);
    // Untouched, the same copy goes through whole.
    std::filesystem::remove_all(native("copy"));
    // The threads have ended and the folders are back under their own names, so this copy has no
    // excuse to fail. It rules out that the rounds passed merely because copying never works on
    // this tree.
    ASSERT_EQ(m_manager->copyItemAtPath(path("src"), path("copy")).m_code, 0) << copied << " copies went through";
    EXPECT_EQ(readFile("copy/a/f" + std::to_string(kFiles - 1)), "in");
}

TEST_F(VFileManagerTest, RemovingTreesWithUnremovableParts)
{
    ASSERT_EQ(m_manager->createDirectoryAtPath(path("tree/a/b"), true, nullptr).m_code, 0);
    writeFile("tree/a/b/file", "");
    ASSERT_EQ(symlink("/nonexistent", native("tree/a/dangling").c_str()), 0);
    // A FIFO is neither a file, a folder nor a link, and serves as the entry that the removal will
    // not touch.
    ASSERT_EQ(mkfifo(native("tree/a/fifo").c_str(), 0600), 0);
    // Entries of other kinds stay, and with them their folder.
    EXPECT_LT(m_manager->removeItemAtPath(path("tree")).m_code, 0);
    EXPECT_TRUE(m_manager->fileExistsAtPathTraversing(path("tree/a/fifo"), false, nullptr));
    // The sibling folder is gone although the whole call failed: the walk removes what it can and
    // a failed removal may leave a partial tree.
    EXPECT_FALSE(m_manager->fileExistsAtPath(path("tree/a/b"), nullptr));
    // With the obstacle removed by hand, a second call finishes the job, so a failed removal can
    // be repeated.
    ASSERT_EQ(unlink(native("tree/a/fifo").c_str()), 0);
    EXPECT_EQ(m_manager->removeItemAtPath(path("tree")).m_code, 0);
}

// A link inside a removed folder goes as a link and what it names stays; a
// tree deeper than the walk enters fails the removal instead of using up
// the stack.
TEST_F(VFileManagerTest, RemovalNeverEntersLinksAndBoundsItsDepth)
{
    ASSERT_EQ(m_manager->createDirectoryAtPath(path("outside"), true, nullptr).m_code, 0);
    writeFile("outside/precious", "");
    ASSERT_EQ(m_manager->createDirectoryAtPath(path("tree/a"), true, nullptr).m_code, 0);
    ASSERT_EQ(symlink(native("outside").c_str(), native("tree/a/link").c_str()), 0);
    // The trailing slash is deliberate input: the path must still name the folder itself, which
    // the next check confirms is gone.
    EXPECT_EQ(m_manager->removeItemAtPath(path("tree/")).m_code, 0);
    EXPECT_FALSE(m_manager->fileExistsAtPathTraversing(path("tree"), false, nullptr));
    EXPECT_TRUE(m_manager->fileExistsAtPath(path("outside/precious"), nullptr));

    // The limit lies somewhere between 200 and 300 levels. At two characters a level even the
    // deeper path adds only 600 characters, far below the usual Linux path limit of 4096, so its
    // failure comes from the depth and not from the length.
    for (auto [depth, removed] : { std::pair { 200, true }, std::pair { 300, false } }) {
        std::string deep = "deep";
        for (int i = 0; i < depth; ++i)
            deep += "/d";
        ASSERT_EQ(m_manager->createDirectoryAtPath(path(deep), true, nullptr).m_code, 0) << depth;
        EXPECT_EQ(m_manager->removeItemAtPath(path("deep")).m_code == 0, removed) << depth;
        EXPECT_EQ(m_manager->fileExistsAtPath(path("deep"), nullptr), !removed) << depth;
        // The manager refuses this tree, so the standard library clears it away.
        if (!removed)
            std::filesystem::remove_all(native("deep"));
    }
}

TEST_F(VFileManagerTest, WhatThisSystemDoesNotHave)
{
    VSmartPtr<VString> resolved;
    VSmartPtr<VData> bookmark = VData::dataWithBytes("b", 1);
    // Each of the bookmark calls reports the general failure here, so callers have to be ready to
    // go on without bookmarks.
    EXPECT_EQ(m_manager->startAccessingSecurityScopedBookmark(bookmark, resolved).m_code, kVResultFail);
    EXPECT_EQ(m_manager->stopAccessingSecurityScopedBookmark(bookmark).m_code, kVResultFail);
    EXPECT_EQ(m_manager->resolveBookmark(bookmark, resolved).m_code, kVResultFail);
    VSmartPtr<VData> made;
    EXPECT_EQ(m_manager->createSecurityScopedBookmark(path("x"), made).m_code, kVResultFail);
    writeFile("file", "");
    // There is nothing to clear, yet the path is still checked: an existing file gives success and
    // a missing one fails.
    EXPECT_EQ(m_manager->clearNodeFlagsAtPath(path("file")).m_code, 0);
    EXPECT_EQ(m_manager->clearNodeFlagsAtPath(path("missing")).m_code, kVResultFail);
}

TEST_F(VFileManagerTest, HandlesFromTheManager)
{
    VSmartPtr<VFileHandle> handle;
    ASSERT_EQ(m_manager->createFileHandleForWritingAtPath(path("h"), handle).m_code, 0);
    int64_t count = 0;
    EXPECT_EQ(handle->write("ab", 2, &count).m_code, 0);
    // The new handle replaces the writing one in the same variable. Appending has to start behind
    // the existing "ab" without emptying the file, which the final "abcd" confirms.
    ASSERT_EQ(m_manager->createFileHandleForAppendingAtPath(path("h"), handle).m_code, 0);
    EXPECT_EQ(handle->write("cd", 2, &count).m_code, 0);
    // Lets go of the appending handle before the file is opened for reading.
    handle.reset();
    ASSERT_EQ(m_manager->createFileHandleForReadingAtPath(path("h"), handle).m_code, 0);
    VSmartPtr<VMutableData> data = handle->readDataToEndOfFile();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), "abcd");
}

TEST(VDLLTest, OpensTheProgramAndFindsSymbols)
{
    VSmartPtr<VDLL> program = VDLL::create();
    // A lookup before open gives null instead of searching the program by default.
    EXPECT_EQ(program->symbol(VSTR("malloc")), nullptr);
    // A null path stands for the running program together with the libraries it has loaded, which
    // is why malloc from the C library is found afterwards.
    ASSERT_EQ(program->open(nullptr).m_code, 0);
    EXPECT_NE(program->symbol(VSTR("malloc")), nullptr);
    EXPECT_EQ(program->symbol(VSTR("no_such_symbol_anywhere")), nullptr);
    VSmartPtr<VDLL> missing = VDLL::create();
    EXPECT_EQ(missing->open(VSTR("/nonexistent/library.so")).m_code, kVResultFail);
    // The object is of the POSIX class from its creation on, whether or not opening a library
    // succeeded.
    EXPECT_NE(vCast<VDLLPosix>(missing.get()), nullptr);
}

}
