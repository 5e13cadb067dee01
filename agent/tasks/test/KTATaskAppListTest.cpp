#include "agent/tasks/KTATaskAppList.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VNumber.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/net/VTestMainLoop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>

namespace {

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

std::string utf8(const VString* text)
{
    return text && text->UTF8String() ? text->UTF8String() : "";
}

void makeFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

void copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
}

// A bundle under the host root's /Applications with an Info.plist of the
// given entries (none: no Info.plist) and an icon file.
void makeBundle(const std::string& name, const std::vector<std::pair<std::string, std::string>>* entries,
    const std::string& iconName = "", const std::string& iconSource = "")
{
    std::string bundle = hostPath("/Applications/" + name);
    makeFolders(bundle + "/Contents/Resources");
    if (entries) {
        std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
        for (const auto& [key, value] : *entries)
            plist += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
        plist += "</dict>\n</plist>\n";
        std::ofstream(bundle + "/Contents/Info.plist", std::ios::binary) << plist;
    }
    if (!iconName.empty())
        copyFile(iconSource, bundle + "/Contents/Resources/" + iconName);
}

class Records : public VObject {
    V_OBJECT(Records, VObject)
public:
    void onResult(VSmartPtr<KTATask>, VSmartPtr<VDictionary> result, bool finished)
    {
        records.push_back(result);
        finishedFlags.push_back(finished);
    }
    bool finished() const { return !finishedFlags.empty() && finishedFlags.back(); }
    std::vector<VSmartPtr<VDictionary>> records;
    std::vector<bool> finishedFlags;
};

// Walks all results on every progress, as systems before 10.9 do.
class FullWalkAppList : public KTATaskAppList {
    V_OBJECT(FullWalkAppList, KTATaskAppList)
protected:
    bool progressHasAddedItems() override { return false; }
};

class KTATaskAppListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = new std::string(hostPath("/tmp/icons"));
        makeFolders(*folder);
        fixtures = runTestCommand({ testPython(), KT_ICON_FIXTURE_MAKER, *folder }) == 0;
    }
    static void TearDownTestSuite() { delete folder; }
    void SetUp() override { ASSERT_TRUE(fixtures); }

    // Runs a task to its finished record on the main loop.
    VSmartPtr<Records> run(const VSmartPtr<KTATask>& task)
    {
        VSmartPtr<Records> records = newObject<Records>();
        task->resultSignal().addMemberListener(records.get(), &Records::onResult);
        task->start(nullptr, KTATask::kStartTimeout);
        EXPECT_TRUE(runMainLoopUntil([&] { return records->finished(); }, 60.0));
        task->removeResultTarget(records.get());
        return records;
    }
    // The entries of all records by path, each path's count in counts.
    static std::map<std::string, VSmartPtr<VDictionary>> byPath(const Records& records, std::map<std::string, int>* counts)
    {
        std::map<std::string, VSmartPtr<VDictionary>> entries;
        for (const auto& record : records.records) {
            VSmartPtr<VArray> list = record->objectForKey(str("applications").get()).cast<VArray>();
            EXPECT_TRUE(list);
            for (int64_t index = 0; list && index < list->count(); ++index) {
                VSmartPtr<VDictionary> entry(vCast<VDictionary>(list->rawObjectAtIndex(index)));
                std::string path = utf8(entry->objectForKeyAsString(str("path").get()).get());
                entries[path] = entry;
                ++(*counts)[path];
            }
        }
        return entries;
    }
    // The PNG's size as python3-PIL reads it, and whether its pixels are
    // those of the reference PNG (when one is named).
    static std::string pngFacts(const VDictionary* entry, const std::string& reference = "")
    {
        VSmartPtr<VData> icon = entry->objectForKey(str("icon").get()).cast<VData>();
        if (!icon)
            return "none";
        std::string file = writeTestFile("icon.png",
            std::string(reinterpret_cast<const char*>(icon->bytes()), size_t(icon->length())));
        std::string output;
        std::vector<std::string> command = { testPython(), "-c",
                           "import sys\nfrom PIL import Image\n"
                           "ours = Image.open(sys.argv[1]); assert ours.format == 'PNG'\n"
                           "same = ''\n"
                           "if len(sys.argv) > 2:\n"
                           "    same = ' same' if ours.convert('RGBA').tobytes() == "
                           "Image.open(sys.argv[2]).convert('RGBA').tobytes() else ' differs'\n"
                           "print('%dx%d%s' % (ours.size[0], ours.size[1], same), end='')\n",
                           file };
        if (!reference.empty())
            command.push_back(reference);
        runTestCommand(command, &output);
        return output;
    }
    static std::string* folder;
    static bool fixtures;
};

std::string* KTATaskAppListTest::folder = nullptr;
bool KTATaskAppListTest::fixtures = false;

}

TEST_F(KTATaskAppListTest, BundlesWithNamesVersionsAndIcons)
{
    std::vector<std::pair<std::string, std::string>> alpha = { { "CFBundleIconFile", "Alpha" },
        { "CFBundleShortVersionString", "2.1" } };
    std::vector<std::pair<std::string, std::string>> beta = { { "CFBundleIconFile", "beta.icns" } };
    std::vector<std::pair<std::string, std::string>> plain = { { "CFBundleName", "Gamma" } };
    std::vector<std::pair<std::string, std::string>> outside = { { "CFBundleIconFile", "../../../tmp/icons/all" } };
    makeBundle("Alpha.app", &alpha, "Alpha.icns", *folder + "/ordered.icns");
    makeBundle("Beta.app", &beta, "beta.icns", *folder + "/first16.icns");
    makeBundle("Gamma.app", &plain);
    makeBundle("Delta.app", nullptr);
    makeBundle("Outside.app", &outside);
    // "Café" with a combining accent.
    makeBundle("Cafe\xCC\x81.app", nullptr);
    makeBundle("Utilities/Tool.app", nullptr);
    makeFolders(hostPath("/Applications/Documents"));
    std::ofstream(hostPath("/Applications/readme.txt")) << "not an application";

    VSmartPtr<KTATask> task = KTATask::taskForTag(str("appsRequest").get());
    ASSERT_TRUE(vCast<KTATaskAppList>(task.get()));
    EXPECT_FALSE(task->wantsSessionAgent(nullptr));
    VSmartPtr<Records> records = run(task);
    ASSERT_GE(records->records.size(), 2u);
    for (size_t index = 0; index < records->records.size(); ++index) {
        VDictionary* record = records->records[index].get();
        EXPECT_EQ(record->count(), 3);
        EXPECT_EQ(record->objectForKeyAsNumber(str("seq").get())->longLongValue(), int64_t(index));
        EXPECT_EQ(record->objectForKeyAsNumber(str("status").get())->longLongValue(), 0);
        EXPECT_EQ(records->finishedFlags[index], index + 1 == records->records.size());
    }
    VSmartPtr<VArray> lastList = records->records.back()->objectForKey(str("applications").get()).cast<VArray>();
    ASSERT_TRUE(lastList);
    EXPECT_EQ(lastList->count(), 0);

    std::map<std::string, int> counts;
    auto entries = byPath(*records, &counts);
    std::set<std::string> paths;
    for (const auto& [path, count] : counts) {
        paths.insert(path);
        EXPECT_EQ(count, 1) << path;
    }
    std::string app = "/Applications/";
    EXPECT_EQ(paths,
        (std::set<std::string> { app + "Alpha.app", app + "Beta.app", app + "Gamma.app", app + "Delta.app",
            app + "Outside.app", app + "Cafe\xCC\x81.app", app + "Utilities/Tool.app" }));

    VDictionary* alphaEntry = entries[app + "Alpha.app"].get();
    EXPECT_EQ(utf8(alphaEntry->objectForKeyAsString(str("name").get()).get()), "Alpha");
    EXPECT_EQ(utf8(alphaEntry->objectForKeyAsString(str("version").get()).get()), "2.1");
    // 1024, 512, 256, 128, 64 and 32 in that order: the 64-pixel one.
    EXPECT_EQ(pngFacts(alphaEntry, *folder + "/p64.png"), "64x64 same");
    // A first representation of 16 pixels stays the choice.
    VDictionary* betaEntry = entries[app + "Beta.app"].get();
    EXPECT_EQ(pngFacts(betaEntry, *folder + "/p16.png"), "16x16 same");
    EXPECT_FALSE(betaEntry->objectForKey(str("version").get()));
    // No icon file named, no Info.plist, or a name that leaves the bundle:
    // the generic application icon.
    std::string generic = pngFacts(entries[app + "Gamma.app"].get());
    EXPECT_NE(generic, "none");
    EXPECT_EQ(pngFacts(entries[app + "Delta.app"].get()), generic);
    EXPECT_EQ(pngFacts(entries[app + "Outside.app"].get()), generic);
    EXPECT_EQ(utf8(entries[app + "Cafe\xCC\x81.app"]->objectForKeyAsString(str("name").get()).get()), "Caf\xC3\xA9");
    EXPECT_EQ(utf8(entries[app + "Utilities/Tool.app"]->objectForKeyAsString(str("name").get()).get()), "Tool");
}

TEST_F(KTATaskAppListTest, AnApplicationSeenAgainIsListedOnce)
{
    // Enough bundles for several progress notifications; each walks all
    // results found so far.
    std::vector<std::pair<std::string, std::string>> small = { { "CFBundleIconFile", "small" } };
    for (int index = 0; index < 150; ++index)
        makeBundle("Many/App" + std::to_string(index) + ".app", &small, "small.icns", *folder + "/small.icns");
    VSmartPtr<Records> records = run(newObject<FullWalkAppList>());
    EXPECT_GE(records->records.size(), 3u);
    std::map<std::string, int> counts;
    byPath(*records, &counts);
    int many = 0;
    for (const auto& [path, count] : counts) {
        EXPECT_EQ(count, 1) << path;
        many += path.find("/Many/") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(many, 150);
}

TEST_F(KTATaskAppListTest, IconsOfBundlesRead)
{
    std::vector<std::pair<std::string, std::string>> named = { { "CFBundleIconFile", "x.icns" } };
    makeBundle("Broken.app", &named);
    std::ofstream(hostPath("/Applications/Broken.app/Contents/Resources/x.icns")) << "icns\x00\x00\x00\x08";
    // An icon file that does not read, or is not there, falls back to the
    // generic icon.
    EXPECT_TRUE(KTATaskAppList::iconForApplication(str("/Applications/Broken.app").get()));
    makeBundle("Missing.app", &named);
    EXPECT_TRUE(KTATaskAppList::iconForApplication(str("/Applications/Missing.app").get()));
    // An Info.plist over the bound is not read.
    makeBundle("Huge.app", nullptr);
    std::ofstream huge(hostPath("/Applications/Huge.app/Contents/Info.plist"), std::ios::binary);
    huge << std::string(KTATaskAppList::kMaxInfoPlistSize + 1, ' ');
    huge.close();
    EXPECT_TRUE(KTATaskAppList::iconForApplication(str("/Applications/Huge.app").get()));
    EXPECT_FALSE(KTATaskAppList::iconForApplication(str("").get()));
}
