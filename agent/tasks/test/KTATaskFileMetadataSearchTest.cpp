/*
 * Tests the search found under the tag metadata_search, first as a translator from query[...]
 * request entries to query text, then as a running search over files. A usable search answers
 * later, through the main thread's loop, so those tests pump the loop before they look at the
 * records; conditions that give no query are answered inside start(). The fixture points the host
 * root at a folder named after the running test, so a search sees only the files which that test
 * made. Its teardown also checks that no notification observer is left behind.
 */
#include "agent/tasks/KTATaskFileMetadataSearch.h"

#include "agent/tasks/test/KTATaskRecords.h"
#include "foundation/containers/VArray.h"
#include "host/CoreFoundation/VHostLocalNotificationCenter.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sys/stat.h>

namespace {

// Builds a task's parameters from key and value pairs; both sides become strings, so numbers and
// dates reach the task as text, as in "1000" or "12.5".
VSmartPtr<VDictionary> request(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    for (const auto& [key, value] : entries)
        parameters->setObjectForKey(VString::stringWithUTF8String(value), VString::stringWithUTF8String(key));
    return parameters;
}

VSmartPtr<KTATaskFileMetadataSearch> newSearch()
{
    VSmartPtr<KTATaskFileMetadataSearch> task
        = KTATask::taskForTag(VSTR("metadata_search")).cast<KTATaskFileMetadataSearch>();
    EXPECT_TRUE(task);
    return task;
}

// Paths are given as the task reports them and go through hostPath() to reach the real file. The
// file holds exactly the given number of bytes, which the size check relies on. A failed ASSERT in
// here leaves only this helper, not the test that called it.
void makeFile(const std::string& macPath, size_t size)
{
    FILE* file = fopen(hostPath(macPath).c_str(), "wb");
    ASSERT_TRUE(file) << macPath;
    std::string bytes(size, 'k');
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

// A private host root for the searches of one test, which walk it whole.
class KTATaskFileMetadataSearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The current root is read before it is replaced, so the new folder lies inside it, and
        // the test's name keeps the folders of different tests apart.
        m_root = VHostSettings::root() + "/search-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(m_root.c_str(), 0755);
        VHostSettings::setRootForTesting(m_root);
    }
    void TearDown() override
    {
        VHostSettings::setRootForTesting(std::string());
        // The test body's own smart pointers are gone by now, so an observer still counted here
        // was left registered by a search.
        EXPECT_EQ(VHostLocalNotificationCenter::localCenter().observerCount(), 0u);
    }
    std::string m_root;
};

}

TEST(KTATaskFileMetadataSearchText, QueryTextsByteForByte)
{
    struct Case {
        std::initializer_list<std::pair<const char*, const char*>> parameters;
        const char* text;
    };
    // The type decides the operator or where the stars go: contains gives *report*, ends_with
    // gives *.pdf. Numbers that cannot be read become 0, as "lots" does, and dates are written
    // with six decimals. Quotes and backslashes are escaped, so a\"b\\c stands for the input a"b\c
    // and a value cannot close its literal early. For kind and group the type itself supplies the
    // value, and no query[string] is needed.
    const Case cases[] = {
        { { { "query[attribute]", "name" }, { "query[type]", "contains" }, { "query[string]", "report" } },
            "kMDItemFSName == \"*report*\"" },
        { { { "query[attribute]", "extension" }, { "query[type]", "ends_with" }, { "query[string]", ".pdf" } },
            "kMDItemFSName == \"*.pdf\"" },
        { { { "query[attribute]", "size" }, { "query[type]", "is_greater_than" }, { "query[string]", "1000" } },
            "kMDItemFSSize > 1000" },
        { { { "query[attribute]", "size" }, { "query[type]", "is_greater_than" }, { "query[string]", "lots" } },
            "kMDItemFSSize > 0" },
        { { { "query[attribute]", "size" }, { "query[type]", "is_less_than" }, { "query[string]", "-20" } },
            "kMDItemFSSize < -20" },
        { { { "query[attribute]", "owner" }, { "query[type]", "numeric_is" }, { "query[string]", "501" } },
            "kMDItemFSOwnerUserID == 501" },
        { { { "query[attribute]", "date_modified" }, { "query[type]", "is_between" }, { "query[from]", "100" },
              { "query[to]", "200" } },
            "kMDItemContentModificationDate > 100.000000 && kMDItemContentModificationDate < 200.000000" },
        { { { "query[attribute]", "date_created" }, { "query[type]", "is_before" }, { "query[string]", "12.5" } },
            "kMDItemContentCreationDate < 12.500000" },
        { { { "query[attribute]", "date_created" }, { "query[type]", "date_is" }, { "query[string]", "soon" } },
            "kMDItemContentCreationDate == 0.000000" },
        { { { "query[attribute]", "name" }, { "query[type]", "string_is" }, { "query[string]", "a\"b\\c" } },
            "kMDItemFSName == \"a\\\"b\\\\c\"" },
        { { { "query[attribute]", "name" }, { "query[type]", "starts_with" }, { "query[string]", "\" || x == \"" } },
            "kMDItemFSName == \"\\\" || x == \\\"*\"" },
        { { { "query[attribute]", "version_string" }, { "query[type]", "wildcard" }, { "query[string]", "1.*" } },
            "kMDItemVersion == \"1.*\"" },
        { { { "query[attribute]", "kind" }, { "query[type]", "application" } }, "kMDItemKind == \"Application\"" },
        { { { "query[attribute]", "kind" }, { "query[type]", "font" } }, "kMDItemKind == \"*font\"" },
        { { { "query[attribute]", "kind" }, { "query[type]", "file" } }, "kMDItemKind == \"Document\"" },
        { { { "query[attribute]", "group" }, { "query[type]", "link" } }, "kMDItemFSOwnerGroupID == \"Link\"" },
    };
    // One task builds all the texts, without being started, so a result must not depend on the
    // conditions handled before it.
    VSmartPtr<KTATaskFileMetadataSearch> task = newSearch();
    ASSERT_TRUE(task);
    for (const Case& test : cases) {
        VSmartPtr<VString> text = task->queryText(request(test.parameters).get());
        ASSERT_TRUE(text) << test.text;
        EXPECT_STREQ(text->UTF8String(), test.text);
    }
    // Each entry lacks a needed part or names an unknown one: no attribute, no type, the attribute
    // colour, the type resembles, no string for a name, number or date, and a range with its start
    // but no end. All of these must give no text at all, not a partial query.
    const std::initializer_list<std::pair<const char*, const char*>> refused[] = {
        { { "query[type]", "contains" }, { "query[string]", "x" } },
        { { "query[attribute]", "name" }, { "query[string]", "x" } },
        { { "query[attribute]", "colour" }, { "query[type]", "contains" }, { "query[string]", "x" } },
        { { "query[attribute]", "name" }, { "query[type]", "resembles" }, { "query[string]", "x" } },
        { { "query[attribute]", "name" }, { "query[type]", "contains" } },
        { { "query[attribute]", "size" }, { "query[type]", "numeric_is" } },
        { { "query[attribute]", "date_modified" }, { "query[type]", "is_after" } },
        { { "query[attribute]", "date_modified" }, { "query[type]", "is_between" }, { "query[from]", "1" } },
    };
    for (const auto& parameters : refused)
        EXPECT_FALSE(task->queryText(request(parameters).get()));
    EXPECT_FALSE(task->queryText(nullptr));
}

TEST_F(KTATaskFileMetadataSearchTest, AtMostAHundredFilesAndNoFolders)
{
    mkdir(hostPath("/Users").c_str(), 0755);
    mkdir(hostPath("/Users/tester").c_str(), 0755);
    // The folder's name matches the query as well, so only its being a folder can keep it out of
    // the results.
    mkdir(hostPath("/Users/tester/report folder").c_str(), 0755);
    // The index is also the size, so the files have 0 to 129 bytes and a size reported for the
    // wrong file would show. With 130 matching files, the limit of 100 is really reached.
    for (int index = 0; index < 130; ++index)
        makeFile("/Users/tester/report " + std::to_string(index) + ".txt", size_t(index));
    makeFile("/Users/tester/other.txt", 5);

    VSmartPtr<KTATaskFileMetadataSearch> task = newSearch();
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->wantsSessionAgent(nullptr));
    VSmartPtr<KTATaskRecords> records = newObject<KTATaskRecords>();
    records->listen(task.get());
    VSmartPtr<VDictionary> parameters
        = request({ { "query[attribute]", "name" }, { "query[type]", "contains" }, { "query[string]", "report" } });
    task->start(parameters, KTATask::kStartTimeout);
    // Nothing may be delivered inside start(); the record needs the main thread's loop, which the
    // next line runs for up to 30 seconds.
    EXPECT_EQ(records->count(), 0u);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return records->count() > 0; }, 30));
    // A second start finds the query there and does nothing.
    task->start(parameters, KTATask::kStartTimeout);
    // A second query would need the loop to deliver its record, so the loop runs a little longer
    // before the count is checked.
    pumpMainThreadFor(0.1);
    ASSERT_EQ(records->count(), 1u);
    EXPECT_TRUE(records->finished(0));
    VSmartPtr<VDictionary> record = records->record(0);
    EXPECT_EQ(record->count(), 1);
    VSmartPtr<VArray> files = record->objectForKeyAsArray(VSTR("files"));
    ASSERT_TRUE(files);
    EXPECT_EQ(files->count(), 100);
    std::set<std::string> paths;
    for (int64_t index = 0; index < files->count(); ++index) {
        auto* entry = vCast<VDictionary>(files->objectAtIndex(index).get());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->count(), 3);
        std::string name = entry->objectForKeyAsString(VSTR("name"))->UTF8String();
        std::string path = entry->objectForKeyAsString(VSTR("path"))->UTF8String();
        EXPECT_EQ(path, "/Users/tester/" + name);
        struct stat info;
        // lstat() does not follow a link, so S_ISREG below holds only for a regular file itself
        // and not for a link to one.
        ASSERT_EQ(lstat(hostPath(path).c_str(), &info), 0) << path;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << path;
        EXPECT_EQ(entry->objectForKeyAsNumber(VSTR("size"))->longLongValue(), int64_t(info.st_size));
        paths.insert(path);
    }
    // The set drops repeats, so 100 paths here mean that no file was listed twice to fill the
    // list.
    EXPECT_EQ(paths.size(), 100u);
}

TEST_F(KTATaskFileMetadataSearchTest, UnusableConditionsAnswerAnEmptyListAtOnce)
{
    const std::initializer_list<std::pair<const char*, const char*>> cases[] = {
        { { "query[attribute]", "name" }, { "query[type]", "resembles" }, { "query[string]", "x" } },
        { { "query[type]", "contains" }, { "query[string]", "x" } },
    };
    // A query text too long to be read.
    std::string longValue(20000, 'x');
    std::vector<VSmartPtr<VDictionary>> requests;
    for (const auto& parameters : cases)
        requests.push_back(request(parameters));
    requests.push_back(
        request({ { "query[attribute]", "name" }, { "query[type]", "contains" }, { "query[string]", longValue.c_str() } }));
    for (const VSmartPtr<VDictionary>& parameters : requests) {
        // Each request gets a new task, since a task that has been started once may ignore a
        // second start.
        VSmartPtr<KTATaskFileMetadataSearch> task = newSearch();
        VSmartPtr<KTATaskRecords> records = newObject<KTATaskRecords>();
        records->listen(task.get());
        task->start(parameters, KTATask::kStartTimeout);
        // The loop is not pumped here, so the record must have been sent before start() returned.
        ASSERT_EQ(records->count(), 1u);
        EXPECT_TRUE(records->finished(0));
        VSmartPtr<VArray> files = records->record(0)->objectForKeyAsArray(VSTR("files"));
        // The key must be present with an empty array; a record without files would fail here.
        ASSERT_TRUE(files);
        EXPECT_EQ(files->count(), 0);
    }
}

TEST_F(KTATaskFileMetadataSearchTest, CancelledSearchSendsNothing)
{
    // Every file holds one byte and so matches the query "size greater than 0" below. The search
    // has results to send if the cancel does not hold it back.
    for (int index = 0; index < 50; ++index)
        makeFile("/file " + std::to_string(index), 1);
    VSmartPtr<KTATaskFileMetadataSearch> task = newSearch();
    VSmartPtr<KTATaskRecords> records = newObject<KTATaskRecords>();
    records->listen(task.get());
    task->start(request({ { "query[attribute]", "size" }, { "query[type]", "is_greater_than" }, { "query[string]", "0" } }),
        KTATask::kStartTimeout);
    // No pumping happens between start() and cancel(), so the search has had no turn of the loop
    // in which to deliver. The pump that follows gives a wrongly surviving query time to show
    // itself.
    task->cancel();
    pumpMainThreadFor(0.3);
    EXPECT_EQ(records->count(), 0u);
    task->removeResultTarget(records.get());
    // Dropping the last reference held here ends the task before TearDown counts the observers.
    task = nullptr;
}
