/*
 * Runs the upload task against real files under the host root and checks which of them come back,
 * under which names and with which contents. The fixture's run method drives a task from creation
 * by tag to its single record, then unpacks each entry with two separate decompressors. Records
 * collects whatever a task sends, and HeldUpload lets a test stop the worker at a known point.
 * Tests join the worker before they look at the records, which is what makes reading them without
 * the mutex sound. The screenshot stub is checked here too.
 */
#include "service/tasks/KTATaskScreenshotStub.h"
#include "service/tasks/KTATaskUploadLogs.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

std::string utf8(const VString* text)
{
    return text && text->UTF8String() ? text->UTF8String() : "";
}

// Writes a file under the host root, making its folders.
void writeHostFile(const std::string& macPath, const std::string& contents)
{
    std::string path = hostPath(macPath);
    // Creates each parent in turn: for "/a/b/c.log" it makes "/a" and then "/a/b". The search
    // starts at 1 to pass over the leading slash. Results of mkdir are ignored because the folders
    // often exist already; a real failure shows up when fopen fails.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_TRUE(file) << path;
    fwrite(contents.data(), 1, contents.size(), file);
    fclose(file);
}

// Listener that stores the records a task fires. The upload task fires from its worker thread,
// hence the mutex around the two vectors, which grow together so that equal indexes belong to the
// same record.
class Records : public VObject {
    V_OBJECT(Records, VObject)
public:
    void onResult(VSmartPtr<KTATask>, VSmartPtr<VDictionary> result, bool finished)
    {
        std::lock_guard<std::mutex> guard(mutex);
        records.push_back(result);
        finishedFlags.push_back(finished);
    }
    std::mutex mutex;
    std::vector<VSmartPtr<VDictionary>> records;
    std::vector<bool> finishedFlags;
};

// Opens the task's mutex to the test. As the mutex is recursive, the thread that called hold can
// still call start and cancel, while the worker blocks. The same thread has to call letGo.
class HeldUpload : public KTATaskUploadLogs {
    V_OBJECT(HeldUpload, KTATaskUploadLogs)
public:
    void hold() { m_lock.lock(); }
    void letGo() { m_lock.unlock(); }
};

class KTATaskUploadLogsTest : public ::testing::Test {
protected:
    // Runs the task with the given log_paths (none: no parameters) to its
    // end; the decompressed files by path, or a failure.
    std::map<std::string, std::string> run(const std::vector<std::string>* paths, bool withParameters = true)
    {
        VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
        // The upload task does not read this entry; it only looks at "log_paths".
        parameters->setObjectForKey(str("uploadLogs"), str("action"));
        if (paths) {
            VSmartPtr<VMutableArray> list = VMutableArray::array();
            for (const std::string& path : *paths)
                list->addObject(str(path));
            parameters->setObjectForKey(list, str("log_paths"));
        }
        VSmartPtr<KTATask> task = KTATask::taskForTag(str("uploadLogs").get());
        EXPECT_TRUE(vCast<KTATaskUploadLogs>(task.get()));
        VSmartPtr<Records> records = newObject<Records>();
        task->resultSignal().addMemberListener(records.get(), &Records::onResult);
        task->start(withParameters ? VSmartPtr<VDictionary>(parameters) : nullptr, KTATask::kStartTimeout);
        // Waits for the worker, after which the record has either arrived or will not come.
        vCast<KTATaskUploadLogs>(task.get())->joinWorker();
        task->removeResultTarget(records.get());
        std::map<std::string, std::string> files;
        // ASSERT macros need a function returning void, so the count is expected here and then
        // tested again to leave before the first record is indexed.
        EXPECT_EQ(records->records.size(), 1u);
        if (records->records.size() != 1)
            return files;
        EXPECT_TRUE(records->finishedFlags[0]);
        VDictionary* result = records->records[0].get();
        // Exactly "status" and "gzipped_logs"; an additional key in the record would fail here.
        EXPECT_EQ(result->count(), 2);
        EXPECT_EQ(result->objectForKeyAsNumber(str("status").get())->longLongValue(), 0);
        VSmartPtr<VDictionary> logs = result->objectForKey(str("gzipped_logs").get()).cast<VDictionary>();
        EXPECT_TRUE(logs);
        VSmartPtr<VArray> keys = logs ? logs->allKeys() : nullptr;
        for (int64_t index = 0; keys && index < keys->count(); ++index) {
            VString* key = vCast<VString>(keys->rawObjectAtIndex(index));
            VSmartPtr<VData> data = logs->objectForKey(key).cast<VData>();
            EXPECT_TRUE(data);
            std::string gz(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
            files[utf8(key)] = gunzipBoth(gz);
        }
        return files;
    }
    // Decompressed by gzip -dc and by python3's gzip, which must agree.
    static std::string gunzipBoth(const std::string& gz)
    {
        std::string file = writeTestFile("upload.gz", gz);
        std::string byGzip;
        std::string byPython;
        EXPECT_EQ(runTestCommand({ "gzip", "-dc", file }, &byGzip), 0);
        // The script also asserts the first three bytes, the gzip magic number followed by the
        // deflate method, so a bare deflate or zlib stream would not pass.
        EXPECT_EQ(runTestCommand({ testPython(), "-c",
                      "import gzip, sys\n"
                      "data = open(sys.argv[1], 'rb').read()\n"
                      "assert data[:3] == b'\\x1f\\x8b\\x08', data[:3]\n"
                      "sys.stdout.buffer.write(gzip.decompress(data))\n",
                      file },
                      &byPython),
            0);
        EXPECT_EQ(byGzip, byPython);
        return byGzip;
    }
    const std::string m_folder = "/Library/Logs/" + VHostSettings::bundleIdentifier();
};

}

TEST_F(KTATaskUploadLogsTest, WithoutNamesTheServicesOwnLogIsSent)
{
    // Removes a log left by an earlier run. The next line then shows that a missing log still
    // gives a finished record with status 0, only with no files in it.
    unlink(hostPath(m_folder + "/daemon.log").c_str());
    EXPECT_TRUE(run(nullptr, false).empty());
    std::string log;
    for (int line = 0; line < 2000; ++line)
        log += "12:00:00 [KTAgent] line " + std::to_string(line) + "\n";
    writeHostFile(m_folder + "/daemon.log", log);
    // Spelled out in full instead of built from m_folder, so that a change to the folder, the
    // bundle identifier or the file name is noticed.
    EXPECT_EQ(utf8(KTATaskUploadLogs::serviceLogPath().get()), "/Library/Logs/com.velmor.ktagentmac/daemon.log");
    std::vector<std::string> none;
    // The three ways to name nothing: null parameters, parameters without "log_paths", and an
    // empty list.
    for (auto files : { run(nullptr, false), run(nullptr), run(&none) }) {
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[m_folder + "/daemon.log"], log);
    }
}

TEST_F(KTATaskUploadLogsTest, OnlyReadableFilesOfTheLogFoldersCount)
{
    writeHostFile(m_folder + "/daemon.1.log", "older\n");
    writeHostFile(m_folder + "/empty.log", "");
    writeHostFile("/Users/alice/Library/Logs/" + VHostSettings::bundleIdentifier() + "/agent.log", "alice's\n");
    // Lies in a user's log folder but under another bundle's name, so it must be refused on the
    // bundle alone.
    writeHostFile("/Users/alice/Library/Logs/other.app/x.log", "other\n");
    writeHostFile("/Users/alice/notes.txt", "private\n");
    writeHostFile("/private/secret", "secret\n");
    // A link in the folder to a file outside it, and a second name of an
    // outside file made inside it.
    symlink(hostPath("/private/secret").c_str(), hostPath(m_folder + "/link.log").c_str());
    // link fails if the name exists, so one left by an earlier run has to go first.
    unlink(hostPath(m_folder + "/hard.log").c_str());
    ASSERT_EQ(link(hostPath("/private/secret").c_str(), hostPath(m_folder + "/hard.log").c_str()), 0);
    // Over the bound: left out without being read.
    int big = open(hostPath(m_folder + "/big.log").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(big, 0);
    // Extends the file to 16 MiB plus one byte, the smallest size that is refused, without writing
    // any data.
    ASSERT_EQ(ftruncate(big, off_t(KTATaskUploadLogs::kMaxLogFileSize + 1)), 0);
    close(big);
    mkdir(hostPath(m_folder + "/folder.log").c_str(), 0755);

    // Fourteen names, of which two may come back. The one with "../../../" climbs from the
    // bundle's folder through Logs and Library to the root and so resolves to "/private/secret";
    // it starts with the right folder only as text.
    std::vector<std::string> paths = { m_folder + "/missing.log", m_folder + "/daemon.1.log", m_folder + "/empty.log",
        "/Users/alice/Library/Logs/" + VHostSettings::bundleIdentifier() + "/agent.log",
        "/Users/alice/Library/Logs/other.app/x.log", "/Users/alice/notes.txt", "/private/secret",
        m_folder + "/link.log", m_folder + "/hard.log", m_folder + "/big.log", m_folder + "/folder.log",
        m_folder + "/../../../private/secret", "relative.log", "" };
    std::map<std::string, std::string> files = run(&paths);
    // The size is checked before the lookups because operator[] on a map inserts a missing key.
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files[m_folder + "/daemon.1.log"], "older\n");
    EXPECT_EQ(files["/Users/alice/Library/Logs/" + VHostSettings::bundleIdentifier() + "/agent.log"], "alice's\n");
}

TEST_F(KTATaskUploadLogsTest, ACancelledUploadSendsNothing)
{
    writeHostFile(m_folder + "/a.log", "a\n");
    writeHostFile(m_folder + "/b.log", "b\n");
    VSmartPtr<HeldUpload> task = newObject<HeldUpload>();
    VSmartPtr<Records> records = newObject<Records>();
    task->resultSignal().addMemberListener(records.get(), &Records::onResult);
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    list->addObject(str(m_folder + "/a.log"));
    list->addObject(str(m_folder + "/b.log"));
    parameters->setObjectForKey(list, str("log_paths"));
    // The worker waits for the task's lock while the cancel comes in.
    task->hold();
    // The worker cannot pass its first lock until letGo, so the cancel is certain to be in place
    // when it checks before a.log. Without the hold, the upload could finish before cancel is
    // called.
    task->start(parameters, KTATask::kStartTimeout);
    task->cancel();
    task->letGo();
    task->joinWorker();
    EXPECT_TRUE(records->records.empty());
    task->removeResultTarget(records.get());
}

TEST(KTATaskScreenshotStubTest, WantsASessionAgentAndSendsNothing)
{
    VSmartPtr<KTATask> task = KTATask::taskForTag(str("screenshot").get());
    ASSERT_TRUE(vCast<KTATaskScreenshotStub>(task.get()));
    EXPECT_TRUE(task->wantsSessionAgent(nullptr));
    VSmartPtr<Records> records = newObject<Records>();
    task->resultSignal().addMemberListener(records.get(), &Records::onResult);
    // The stub starts no thread, so the records can be checked at once, with no join.
    task->start(VMutableDictionary::dictionary(), KTATask::kStartTimeout);
    task->cancel();
    EXPECT_TRUE(records->records.empty());
    // The upload task, in contrast, runs in the service itself and asks for no session agent.
    EXPECT_FALSE(newObject<KTATaskUploadLogs>()->wantsSessionAgent(nullptr));
}

TEST_F(KTATaskUploadLogsTest, OnlyTheFirstNamesAreRead)
{
    writeHostFile(m_folder + "/one.log", "one\n");
    writeHostFile(m_folder + "/two.log", "two\n");
    // Spellings of one file are names of their own.
    std::vector<std::string> paths;
    // Builds 63 names for the same file, with 1 to 63 slashes before "one.log". The first two.log
    // added below is then the 64th and last name read; the other two come 65th and 66th.
    for (int64_t index = 0; index < KTATaskUploadLogs::kMaxLogPaths - 1; ++index)
        paths.push_back(m_folder + std::string(size_t(index + 1), '/') + "one.log");
    paths.push_back(m_folder + "/two.log");
    paths.push_back(m_folder + "/two.log");
    paths.push_back(m_folder + "//two.log");
    std::map<std::string, std::string> files = run(&paths);
    // All 64 names come back although they lead to two files, since entries are keyed by the
    // requested spelling.
    EXPECT_EQ(files.size(), size_t(KTATaskUploadLogs::kMaxLogPaths));
    EXPECT_EQ(files[m_folder + "/two.log"], "two\n");
    // The 66th name has a spelling not used before, so it would show up as a key of its own if the
    // limit were not kept. The repeated two.log could not reveal that.
    EXPECT_FALSE(files.count(m_folder + "//two.log"));
}
