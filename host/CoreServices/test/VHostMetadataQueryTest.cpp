/*
 * Exercises metadata queries from text to delivered results: parsing and matching run on strings
 * and a hand-made item, while the other query tests build small file trees under the test root and
 * walk them. A typical run registers an observer, executes the query, pumps the main thread until
 * the finish notification arrives, and only then reads the results. Expected answers come from
 * fixed tables or from a separate Python walk of the same tree. The notification centre and the
 * settings root are shared by the whole process, so a test that registers an observer or moves the
 * root has to undo that before it ends.
 */
#include "host/CoreServices/VHostMetadataQuery.h"

#include "host/CoreFoundation/VHostLocalNotificationCenter.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// Creates the folders from the top down by cutting the path at one slash after another.
// "/Users/tester/T" gives "/Users", then "/Users/tester", and the last search finds no slash, so
// the whole path is made before the loop ends. The results of mkdir are ignored, which lets calls
// share parents that already exist.
void makeFolders(const std::string& macPath)
{
    std::string path;
    size_t at = 1;
    while (at != std::string::npos) {
        at = macPath.find('/', at + 1);
        mkdir(hostPath(macPath.substr(0, at)).c_str(), 0755);
    }
}

// The parent folder has to exist already. A modified time of 0 means "leave the time of writing",
// so the Unix epoch itself cannot be requested. A failed assertion returns from this helper only;
// the calling test carries on.
void writeFile(const std::string& macPath, size_t size, time_t modified = 0)
{
    std::string path = hostPath(macPath);
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_TRUE(file) << path;
    std::string bytes(size, 'x');
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    if (modified) {
        // Access and modification time are both set, with zero microseconds, so the date tests
        // compare whole seconds.
        struct timeval times[2] = { { modified, 0 }, { modified, 0 } };
        utimes(path.c_str(), times);
    }
}

// Runs a query to its end on the main thread; answers the paths of its
// results in result order, and the progress notifications' additions.
struct QueryRun {
    std::vector<std::string> paths;
    // Summed over the progress notifications, to be compared with the final result count; a batch
    // announced twice or left out shows up as a difference.
    size_t added = 0;
    // A count rather than a flag, so that a second finish notification is noticed.
    int finished = 0;
};

// The query has to be fresh and fully configured, since it can be executed only once. Without a
// call to setDelivery its notifications arrive through the main thread, which this function pumps
// itself.
QueryRun runQuery(const std::shared_ptr<VHostMDQuery>& query)
{
    QueryRun run;
    int observer = 0;
    // Registered before execute so that no early batch is missed. The empty name accepts every
    // notification name, and the query pointer limits delivery to this query. The address of the
    // local integer serves only as the observer's identity.
    VHostLocalNotificationCenter::localCenter().addObserver(&observer,
        [&](const std::string& name, const void*, const void* userInfo) {
            // The name is tested before the cast because userInfo is read as an update only for
            // progress notifications.
            if (name == kMDQueryProgressNotification)
                run.added += static_cast<const VHostMDQueryUpdate*>(userInfo)->addedItems.size();
            else if (name == kMDQueryDidFinishNotification)
                ++run.finished;
        },
        std::string(), query.get());
    // EXPECT is used here because the ASSERT macros return without a value and so do not compile
    // in a function that returns one.
    EXPECT_TRUE(query->execute());
    EXPECT_TRUE(pumpMainThreadUntil([&] { return run.finished > 0; }, 60));
    // The callback holds a reference to the local run, so it must be unregistered before this
    // function returns.
    VHostLocalNotificationCenter::localCenter().removeEveryObserver(&observer);
    for (size_t index = 0; index < query->resultCount(); ++index) {
        std::string path;
        EXPECT_TRUE(query->resultAtIndex(index)->textAttribute(kMDItemPath, &path));
        run.paths.push_back(path);
    }
    return run;
}

// The independent answer: python's os.walk (no links followed, one file
// system) with os.lstat, filtered by the given predicate over (name, lstat),
// as macOS paths below the scope.
std::set<std::string> pythonMatches(const std::string& scope, const std::string& predicate)
{
    // Only entries below the scope are tested, not the scope folder itself. os.walk lists links to
    // folders among dirs, but lstat shows them as links, so they are reported and not kept for
    // descent; a folder on another device is treated the same way. Assigning to dirs[:] changes
    // the list in place, which is what prunes the walk. The leading slash is stripped from the
    // scope because os.path.join would otherwise discard the root.
    std::string script = "import os, stat, sys\n"
                         "root = sys.argv[1]\nscope = sys.argv[2]\n"
                         "base = os.path.join(root, scope.lstrip('/'))\n"
                         "dev = os.lstat(base).st_dev\n"
                         "def want(name, st):\n    return "
        + predicate
        + "\n"
          "for folder, dirs, files in os.walk(base):\n"
          "    keep = []\n"
          "    for name in dirs + files:\n"
          "        full = os.path.join(folder, name)\n"
          "        st = os.lstat(full)\n"
          "        if want(name, st):\n"
          "            sys.stdout.buffer.write(('/' + os.path.relpath(full, root)).encode('utf-8', 'surrogateescape') + b'\\0')\n"
          "        if name in dirs and stat.S_ISDIR(st.st_mode) and st.st_dev == dev:\n"
          "            keep.append(name)\n"
          "    dirs[:] = [d for d in dirs if d in keep]\n";
    std::string output;
    // With -c, Python sets argv[0] to "-c", so the root is argv[1] and the scope argv[2].
    EXPECT_EQ(runTestCommand({ testPython(), "-c", script, VHostSettings::root(), scope }, &output), 0);
    std::set<std::string> paths;
    size_t start = 0;
    // Paths are ended by a zero byte, the one byte that cannot occur in them, so names with
    // newlines or odd bytes survive. Each path includes its terminator in the output, hence
    // nothing is left over after the last one.
    for (size_t at = output.find('\0'); at != std::string::npos; at = output.find('\0', start)) {
        paths.insert(output.substr(start, at - start));
        start = at + 1;
    }
    return paths;
}

class VHostMetadataQueryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder is named after the running test, so files written by one test stay out of the
        // walks of another that searches its own scope.
        m_scope = std::string("/Users/tester/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        makeFolders(m_scope);
    }
    std::string m_scope;
};

}

TEST(VHostMDQueryText, ReadsComparisons)
{
    struct Case {
        const char* text;
        bool reads;
        // Compared only for texts that read; the zeros in the failing rows are placeholders.
        size_t comparisons;
    };
    const Case cases[] = {
        { "kMDItemFSName == \"*report*\"", true, 1 },
        { "kMDItemFSSize > 1000", true, 1 },
        { "kMDItemFSSize < -5", true, 1 },
        { "kMDItemContentModificationDate > 100.000000 && kMDItemContentModificationDate < 200.000000", true, 2 },
        { "kMDItemContentType == 'com.apple.application-bundle'", true, 1 },
        { "kMDItemFSName == \"a\\\"b\\\\c\"", true, 1 },
        { "kMDItemFSName == \"unterminated", false, 0 },
        { "kMDItemFSName == \"ends in backslash\\", false, 0 },
        { "kMDItemFSName = \"x\"", false, 0 },
        { "kMDItemFSName == x", false, 0 },
        { "== 3", false, 0 },
        { "kMDItemFSSize > 1 &&", false, 0 },
        { "kMDItemFSSize > 1 kMDItemFSSize < 2", false, 0 },
        { "", false, 0 },
        { "kMDItemFSSize > 1e999", false, 0 },
    };
    for (const Case& item : cases) {
        std::vector<VHostMDQuery::Comparison> comparisons;
        EXPECT_EQ(VHostMDParseQuery(item.text, &comparisons), item.reads) << item.text;
        if (item.reads) {
            EXPECT_EQ(comparisons.size(), item.comparisons) << item.text;
        }
        // Creating a query must agree with the parser: a text that does not parse gives a null
        // query, not one that matches nothing.
        EXPECT_EQ(VHostMDQuery::create(item.text) != nullptr, item.reads) << item.text;
    }

    std::vector<VHostMDQuery::Comparison> comparisons;
    // After C++ unescaping the value is a\"b\\c\*d*e. The escaped quote, backslash and star become
    // plain characters, and only the bare star splits the text, leaving the pieces a"b\c*d and e.
    ASSERT_TRUE(VHostMDParseQuery("kMDItemFSName == \"a\\\"b\\\\c\\*d*e\"", &comparisons));
    ASSERT_EQ(comparisons.size(), 1u);
    EXPECT_TRUE(comparisons[0].isText);
    EXPECT_EQ(comparisons[0].pieces, (std::vector<std::string> { "a\"b\\c*d", "e" }));
    // The vector still holds the text comparison from the previous call, so finding the integer at
    // index 0 also shows that parsing replaces the old contents. The value is the largest 64-bit
    // integer, which a double cannot hold exactly; it has to be kept as an integer.
    ASSERT_TRUE(VHostMDParseQuery("kMDItemFSSize > 9223372036854775807", &comparisons));
    EXPECT_TRUE(comparisons[0].isInteger);
    EXPECT_EQ(comparisons[0].integer, INT64_MAX);

    // Bounded: a text longer than the limit, or with too many comparisons.
    EXPECT_FALSE(VHostMDQuery::create(std::string(VHostMDQuery::kMaxQueryTextLength + 1, ' ')));
    std::string many = "kMDItemFSSize > 1";
    // Starts from one comparison and adds the maximum number, ending exactly one above the limit.
    for (size_t index = 0; index < VHostMDQuery::kMaxComparisons; ++index)
        many += " && kMDItemFSSize > 1";
    EXPECT_FALSE(VHostMDQuery::create(many));
}

TEST(VHostMDQueryText, MatchesItems)
{
    VHostMDItem item;
    item.attributes[kMDItemFSName] = VHostMDValue::makeText("Q3 \"report\" back\\slash *star* é.pdf");
    item.attributes[kMDItemFSSize] = VHostMDValue::makeInteger(1500);
    item.attributes[kMDItemContentModificationDate] = VHostMDValue::makeDate(150.5);
    VHostMDValue kind = VHostMDValue::makeText("Alias");
    // An attribute may hold several texts, and a comparison holds if one of them matches: both
    // "Alias" and "Link" are expected to succeed below.
    kind.texts.push_back("Link");
    item.attributes[kMDItemKind] = kind;
    struct Case {
        const char* text;
        bool matches;
    };
    // Text matching respects case and covers the whole value, so "Q3" without a star fails. Pieces
    // between stars must occur in order: "Q3*star*report*" fails because report stands before star
    // in the name. An escaped star is a literal one, and no star directly precedes report. Values
    // of different types do not match, so the size 1500 is not equal to the text "1500", yet it is
    // less than the fraction 1500.5. An absent attribute fails even against "*".
    const Case cases[] = {
        { "kMDItemFSName == \"*report*\"", true },
        { "kMDItemFSName == \"*Report*\"", false },
        { "kMDItemFSName == \"*.pdf\"", true },
        { "kMDItemFSName == \"Q3*\"", true },
        { "kMDItemFSName == \"Q3\"", false },
        { "kMDItemFSName == \"*\\\"report\\\"*\"", true },
        { "kMDItemFSName == \"*back\\\\slash*\"", true },
        { "kMDItemFSName == \"*\\*star\\**\"", true },
        { "kMDItemFSName == \"*\\*report*\"", false },
        { "kMDItemFSName == \"* é.pdf\"", true },
        { "kMDItemFSName == \"Q3*report*star*pdf\"", true },
        { "kMDItemFSName == \"Q3*star*report*\"", false },
        { "kMDItemFSName == \"*\"", true },
        { "kMDItemFSSize > 1000", true },
        { "kMDItemFSSize > 1500", false },
        { "kMDItemFSSize == 1500", true },
        { "kMDItemFSSize < 1500.5", true },
        { "kMDItemFSSize == \"1500\"", false },
        { "kMDItemFSName > 5", false },
        { "kMDItemContentModificationDate > 100.000000 && kMDItemContentModificationDate < 200.000000", true },
        { "kMDItemContentModificationDate > 100.000000 && kMDItemContentModificationDate < 150.000000", false },
        { "kMDItemContentModificationDate == 150.500000", true },
        { "kMDItemKind == \"Alias\"", true },
        { "kMDItemKind == \"Link\"", true },
        { "kMDItemKind == \"Folder\"", false },
        { "kMDItemVersion == \"*\"", false },
    };
    for (const Case& test : cases) {
        std::vector<VHostMDQuery::Comparison> comparisons;
        ASSERT_TRUE(VHostMDParseQuery(test.text, &comparisons)) << test.text;
        EXPECT_EQ(VHostMDMatches(comparisons, item), test.matches) << test.text;
    }
}

TEST_F(VHostMetadataQueryTest, ResultsEqualPythonsWalk)
{
    // The names contain the characters that need escaping in a query, a quote, a backslash and a
    // star, along with a two-byte UTF-8 letter and one name that the report query must leave out.
    const std::string odd[] = { "plain report.txt", "with \"quote\" report", "back\\slash report", "star*report",
        "r\xc3\xa9port non-ascii.txt", "unrelated.txt" };
    makeFolders(m_scope + "/a/b/c");
    makeFolders(m_scope + "/report folder");
    for (size_t index = 0; index < std::size(odd); ++index) {
        // These sizes run from 0 to 50 bytes, below the 1000 of the size query, while the copies
        // in a/b have 2000 to 2005 bytes and lie above it.
        writeFile(m_scope + "/" + odd[index], 10 * index);
        writeFile(m_scope + "/a/b/" + odd[index], 2000 + index, 900000000 + time_t(index) * 100000);
    }
    // Query dates are counted from Unix time 978307200. This file is therefore at date 150, inside
    // the range 100 to 200, and old.bin at 50 is outside it. The copies in a/b, at 900000000 to
    // 900500000, have negative dates and answer the "< 0" query.
    writeFile(m_scope + "/a/b/c/big.bin", 5000, 978307200 + 150);
    writeFile(m_scope + "/a/b/c/old.bin", 5000, 978307200 + 50);
    // A link into the tree is reported as itself, never followed.
    makeFolders("/tmp/outside/report-inside");
    // The link's own name contains "report", so it must be found once; the folder behind it holds
    // another matching name that would appear as an extra result if the link were followed.
    ASSERT_EQ(symlink(hostPath("/tmp/outside").c_str(), hostPath(m_scope + "/link to report").c_str()), 0);

    struct Case {
        std::string query;
        std::string predicate;
    };
    // Each predicate is pasted into Python source, so it carries a second layer of escaping: the
    // doubled backslashes here reach Python as its own escape sequences. The size predicate asks
    // for regular files because folders have no size attribute in a query, whereas lstat does
    // report a size for them.
    const Case cases[] = {
        { "kMDItemFSName == \"*report*\"", "'report' in name" },
        { "kMDItemFSName == \"*\\\"*\"", "'\"' in name" },
        { "kMDItemFSName == \"*\\\\*\"", "'\\\\' in name" },
        { "kMDItemFSName == \"*\\**\"", "'*' in name" },
        { "kMDItemFSName == \"r\xc3\xa9*\"", "name.startswith('r\\u00e9')" },
        { "kMDItemFSSize > 1000", "stat.S_ISREG(st.st_mode) and st.st_size > 1000" },
        { "kMDItemKind == \"Folder\"", "stat.S_ISDIR(st.st_mode)" },
        { "kMDItemKind == \"Link\"", "stat.S_ISLNK(st.st_mode)" },
        { "kMDItemContentModificationDate > 100.000000 && kMDItemContentModificationDate < 200.000000",
            "100 < st.st_mtime - 978307200 < 200" },
        { "kMDItemContentModificationDate < 0", "st.st_mtime < 978307200" },
        { "kMDItemFSOwnerUserID == " + std::to_string(getuid()), "st.st_uid == " + std::to_string(getuid()) },
    };
    for (const Case& test : cases) {
        std::shared_ptr<VHostMDQuery> query = VHostMDQuery::create(test.query);
        ASSERT_TRUE(query) << test.query;
        query->setSearchScopes({ m_scope });
        QueryRun run = runQuery(query);
        std::set<std::string> expected = pythonMatches(m_scope, test.predicate);
        // Without this, a broken predicate and a broken query could agree on finding nothing.
        EXPECT_FALSE(expected.empty()) << test.query;
        EXPECT_EQ(std::set<std::string>(run.paths.begin(), run.paths.end()), expected) << test.query;
        // The comparison of sets hides duplicates; comparing the sizes reveals a path reported
        // twice.
        EXPECT_EQ(run.paths.size(), expected.size()) << test.query;
        EXPECT_EQ(run.added, run.paths.size()) << test.query;
        EXPECT_EQ(run.finished, 1) << test.query;
        EXPECT_FALSE(query->isGathering());
    }
}

TEST_F(VHostMetadataQueryTest, StopsAtTheMaximumCount)
{
    for (int index = 0; index < 250; ++index)
        writeFile(m_scope + "/match " + std::to_string(index), 1);
    // Confirms that all 250 files exist, so that a result of 100 comes from the limit and not from
    // a shortage of matches.
    std::set<std::string> all = pythonMatches(m_scope, "name.startswith('match ')");
    ASSERT_EQ(all.size(), 250u);
    std::shared_ptr<VHostMDQuery> query = VHostMDQuery::create("kMDItemFSName == \"match *\"");
    ASSERT_TRUE(query);
    query->setSearchScopes({ m_scope });
    query->setMaxCount(100);
    QueryRun run = runQuery(query);
    EXPECT_EQ(run.paths.size(), 100u);
    EXPECT_EQ(run.added, 100u);
    // Which 100 files are returned is left open. The test asks only that each is a real match and,
    // through the set below, that none is repeated.
    for (const std::string& path : run.paths)
        EXPECT_TRUE(all.count(path)) << path;
    EXPECT_EQ(std::set<std::string>(run.paths.begin(), run.paths.end()).size(), 100u);
    // A query runs once.
    EXPECT_FALSE(query->execute());
}

TEST_F(VHostMetadataQueryTest, BundlesAndKinds)
{
    makeFolders(m_scope + "/Applications/Editor.app/Contents");
    // The nested dictionary places a version of 9.9 before the real 2.4.1, and CFBundleVersion
    // offers 77. Taking the first matching key at any depth, or the wrong key, would give a
    // different version from the one expected.
    FILE* file = fopen(hostPath(m_scope + "/Applications/Editor.app/Contents/Info.plist").c_str(), "w");
    ASSERT_TRUE(file);
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>CFBundleVersion</key><string>77</string>"
          "<key>Nested</key><dict><key>CFBundleShortVersionString</key><string>9.9</string></dict>"
          "<key>CFBundleShortVersionString</key><string>2.4.1</string></dict></plist>\n",
        file);
    fclose(file);
    makeFolders(m_scope + "/Applications/Bare.app");
    // A bundle whose Contents is a link to another bundle's: no version.
    makeFolders(m_scope + "/Applications/Linked.app");
    ASSERT_EQ(symlink(hostPath(m_scope + "/Applications/Editor.app/Contents").c_str(),
                  hostPath(m_scope + "/Applications/Linked.app/Contents").c_str()),
        0);
    makeFolders(m_scope + "/Library/Plug.bundle");
    makeFolders(m_scope + "/Library/Receipts");
    writeFile(m_scope + "/Library/Receipts/thing.plist", 3);
    writeFile(m_scope + "/Library/Install.pkg", 3);
    writeFile(m_scope + "/Library/Sans.ttf", 3);
    // The upper-case extension checks that the kind is found regardless of case.
    writeFile(m_scope + "/Library/Serif.OTF", 3);

    struct Case {
        std::string name;
        const char* kind;
        const char* contentType;
        const char* displayName;
        // Null means that the item must have no version attribute at all, not an empty one.
        const char* version;
        bool hasSize;
    };
    // The display name drops ".app" but keeps the other extensions, including ".bundle". Bundles
    // and folders have no size; the plain files do.
    const Case cases[] = {
        { "/Applications/Editor.app", "Application", "com.apple.application-bundle", "Editor", "2.4.1", false },
        { "/Applications/Bare.app", "Application", "com.apple.application-bundle", "Bare", nullptr, false },
        { "/Applications/Linked.app", "Application", "com.apple.application-bundle", "Linked", nullptr, false },
        { "/Library/Plug.bundle", "Bundle", "com.apple.bundle", "Plug.bundle", nullptr, false },
        { "/Library/Receipts", "Folder", "public.folder", "Receipts", nullptr, false },
        { "/Library/Receipts/thing.plist", "Receipt", "com.apple.receipt", "thing.plist", nullptr, true },
        { "/Library/Install.pkg", "Package", "com.apple.installer-package-archive", "Install.pkg", nullptr, true },
        { "/Library/Sans.ttf", "TrueType font", "public.font", "Sans.ttf", nullptr, true },
        { "/Library/Serif.OTF", "OpenType font", "public.font", "Serif.OTF", nullptr, true },
    };
    for (const Case& test : cases) {
        VHostMDItemRef item = VHostMDItem::itemAtPath(m_scope + test.name);
        ASSERT_TRUE(item) << test.name;
        std::string text;
        EXPECT_TRUE(item->textAttribute(kMDItemKind, &text));
        EXPECT_EQ(text, test.kind) << test.name;
        EXPECT_TRUE(item->textAttribute(kMDItemContentType, &text));
        EXPECT_EQ(text, test.contentType) << test.name;
        EXPECT_TRUE(item->textAttribute(kMDItemDisplayName, &text));
        EXPECT_EQ(text, test.displayName) << test.name;
        EXPECT_EQ(item->textAttribute(kMDItemVersion, &text), test.version != nullptr) << test.name;
        // The string is reused between attributes and may still hold the display name, so it is
        // compared only where a version is expected.
        if (test.version) {
            EXPECT_EQ(text, test.version) << test.name;
        }
        int64_t size = 0;
        EXPECT_EQ(item->integerAttribute(kMDItemFSSize, &size), test.hasSize) << test.name;
    }

    std::shared_ptr<VHostMDQuery> query = VHostMDQuery::create("kMDItemContentType == 'com.apple.application-bundle'");
    ASSERT_TRUE(query);
    // The scope ends in a slash on purpose: the result paths must still come out without a doubled
    // one.
    query->setSearchScopes({ m_scope + "/Applications/" });
    QueryRun run = runQuery(query);
    // Compared as a list, so order counts: Bare comes before Editor although Editor was created
    // first.
    EXPECT_EQ(run.paths,
        (std::vector<std::string> { m_scope + "/Applications/Bare.app", m_scope + "/Applications/Editor.app",
            m_scope + "/Applications/Linked.app" }));
    EXPECT_FALSE(VHostMDItem::itemAtPath(m_scope + "/missing"));
}

TEST_F(VHostMetadataQueryTest, DefaultScopesAreTheVolumes)
{
    // A root of its own keeps this walk away from the folders other tests leave under the usual
    // root, since a query without scopes searches everything there.
    std::string root = VHostSettings::root() + "/volumes-root";
    mkdir(root.c_str(), 0755);
    // Must come before the files are written, because the helpers resolve Mac paths against the
    // current root.
    VHostSettings::setRootForTesting(root);
    makeFolders("/Users/someone");
    makeFolders("/Volumes/External/Stuff");
    writeFile("/Users/someone/needle.txt", 1);
    writeFile("/Volumes/External/Stuff/needle.txt", 1);
    std::shared_ptr<VHostMDQuery> query = VHostMDQuery::create("kMDItemFSName == \"needle.txt\"");
    ASSERT_TRUE(query);
    QueryRun run = runQuery(query);
    // Changed back only once the query has finished, as the walk depends on the root. The
    // collected paths are Mac paths and stay comparable afterwards.
    VHostSettings::setRootForTesting(std::string());
    // Each file once: the volumes folder is walked as its own scope.
    EXPECT_EQ(run.paths,
        (std::vector<std::string> { "/Users/someone/needle.txt", "/Volumes/External/Stuff/needle.txt" }));
}

TEST_F(VHostMetadataQueryTest, StopEndsTheNotifications)
{
    for (int index = 0; index < 300; ++index)
        writeFile(m_scope + "/file " + std::to_string(index), 1);
    std::shared_ptr<VHostMDQuery> query = VHostMDQuery::create("kMDItemFSSize > 0");
    ASSERT_TRUE(query);
    query->setSearchScopes({ m_scope });
    int notifications = 0;
    int observer = 0;
    VHostLocalNotificationCenter::localCenter().addObserver(&observer,
        [&](const std::string&, const void*, const void*) { ++notifications; }, std::string(), query.get());
    ASSERT_TRUE(query->execute());
    // The main thread has not been pumped since execute, so no notification can have been
    // delivered yet; the zero expected below is not a matter of timing.
    query->stop();
    EXPECT_TRUE(query->isStopped());
    EXPECT_FALSE(query->isGathering());
    // Whatever the walker had queued is delivered as nothing.
    pumpMainThreadFor(0.2);
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(query->resultCount(), 0u);
    VHostLocalNotificationCenter::localCenter().removeEveryObserver(&observer);
    // The centre is shared by the process, so this also fails if an earlier test left an observer
    // behind.
    EXPECT_EQ(VHostLocalNotificationCenter::localCenter().observerCount(), 0u);

    // Dropped while walking: the walker is waited for, later deliveries find
    // no query.
    std::shared_ptr<VHostMDQuery> dropped = VHostMDQuery::create("kMDItemFSSize > 0");
    dropped->setSearchScopes({ m_scope });
    ASSERT_TRUE(dropped->execute());
    // Releases the only reference the test holds while the walk may still be running. No
    // expectation follows: the check is that pumping the leftover deliveries does not touch the
    // destroyed query.
    dropped.reset();
    pumpMainThreadFor(0.05);
}

TEST(VHostLocalNotificationCenter, DeliversByNameAndObject)
{
    VHostLocalNotificationCenter& center = VHostLocalNotificationCenter::localCenter();
    int objectA = 0, objectB = 0;
    int first = 0, second = 0;
    std::vector<std::string> seen;
    // The digit put before the name tells which registration was called, so one list records both
    // receivers and order.
    center.addObserver(&first, [&](const std::string& name, const void*, const void*) { seen.push_back("1" + name); },
        "n", &objectA);
    center.addObserver(&second,
        [&](const std::string& name, const void*, const void*) {
            seen.push_back("2" + name);
            // Removing the first observer while a delivery runs keeps it
            // from being called by that delivery.
            if (name == "n")
                center.removeEveryObserver(&first);
        },
        std::string(), nullptr);
    // The first observer wants "n" from objectA and is passed over on both counts; the second has
    // no filter and records "2m".
    center.postNotification("m", &objectB, nullptr);
    // Observers are called in order of registration: the first records "1n", then the second
    // records "2n" and removes the first.
    center.postNotification("n", &objectA, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string> { "2m", "1n", "2n" }));
    // Registering again puts the first observer behind the second. The next "n" reaches the second
    // one first, which removes it before its turn, so "3n" is never recorded even though its
    // filter matches.
    center.addObserver(&first, [&](const std::string& name, const void*, const void*) { seen.push_back("3" + name); },
        "n", nullptr);
    seen.clear();
    center.postNotification("n", &objectB, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string> { "2n" }));
    center.removeEveryObserver(&second);
    EXPECT_EQ(center.observerCount(), 0u);
}

// A query whose results go to another queue than the main thread's: nothing
// arrives until that queue's owner runs what was handed to it.
TEST_F(VHostMetadataQueryTest, ResultsGoToTheChosenDelivery)
{
    writeFile(m_scope + "/one.txt", 1);
    writeFile(m_scope + "/two.txt", 2);
    // Guards the queue between the thread that hands over work and this one, which takes it out.
    std::mutex mutex;
    std::vector<std::function<void()>> queued;
    std::shared_ptr<VHostMDQuery> query = VHostMDQuery::create("kMDItemFSName == \"*.txt\"");
    ASSERT_TRUE(query);
    query->setSearchScopes({ m_scope });
    query->setDelivery([&](std::function<void()> work) {
        std::lock_guard<std::mutex> guard(mutex);
        queued.push_back(std::move(work));
    });
    std::vector<std::string> names;
    int observer = 0;
    VHostLocalNotificationCenter::localCenter().addObserver(&observer,
        [&](const std::string& name, const void*, const void*) { names.push_back(name); }, std::string(), query.get());
    ASSERT_TRUE(query->execute());
    // Holds even if the walk is already over, because gathering ends when the finish is delivered
    // and nothing has been run from the queue yet.
    EXPECT_TRUE(query->isGathering());
    auto drain = [&] {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The batch is swapped out under the lock and run after it is released, so the work
            // may cause more to be queued without deadlocking, and the walker is not held up by
            // the observers.
            work.swap(queued);
        }
        for (auto& each : work)
            each();
    };
    // Draining is part of the condition, so every check moves the query forward; merely waiting
    // would never see the finish.
    ASSERT_TRUE(waitUntil([&] {
        drain();
        return !names.empty() && names.back() == kMDQueryDidFinishNotification;
    }));
    VHostLocalNotificationCenter::localCenter().removeEveryObserver(&observer);
    // Progress (one batch, or more on a slow walk), then the finish once.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string(kMDQueryDidFinishNotification)), 1);
    // The finish accounts for one entry and progress for all the rest, which rules out
    // notifications of any other name.
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string(kMDQueryProgressNotification)), ptrdiff_t(names.size() - 1));
    EXPECT_EQ(query->resultCount(), 2u);
    EXPECT_FALSE(query->isGathering());
}
