/*
 * Tests the registered App Nap implementation and the login item helper against the host layer.
 * The App Nap test compares log lines and open activities with counts taken at its start, since
 * the logger and the process are shared with other tests. The login item test runs in a home
 * folder of its own with a made-up main bundle, and pumps the main thread while it waits for
 * change notifications. Its steps build on each other: items added early are found, changed and
 * removed later.
 */
#include "foundation/runtime/appnap/VAppNap.h"
#include "foundation/runtime/appnap/VAppNapMac.h"
#include "foundation/runtime/appnap/VAutostartHelperMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VNotification.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VArray.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/CoreFoundation/VCFBundle.h"
#include "host/CoreServices/VHostLoginItems.h"
#include "host/Foundation/VHostProcessInfo.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

// Counts the log lines that contain the text. It sees just the lines the logger still holds in
// memory, so the tests set that memory to 200 lines and compare with an earlier count. A null list
// counts as zero.
int64_t logLinesHolding(const std::string& wanted)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && std::string(line->UTF8String()).find(wanted) != std::string::npos)
            ++count;
    }
    return count;
}

VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithCString(value.c_str());
}

// Points HOME at a folder of the given name until the end of the scope, then puts the earlier
// value back. The folder lies under KT_HOST_ROOT, or under /tmp when that is not set, and stays in
// place afterwards.
class ScopedHome {
public:
    explicit ScopedHome(const std::string& name)
    {
        const char* root = getenv("KT_HOST_ROOT");
        m_path = std::string(root ? root : "/tmp") + "/" + name;
        mkdir(m_path.c_str(), 0700);
        const char* previous = getenv("HOME");
        m_previous = previous ? previous : "";
        setenv("HOME", m_path.c_str(), 1);
    }
    ~ScopedHome() { setenv("HOME", m_previous.c_str(), 1); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::string m_previous;
};

// Counts change notifications and checks that they come without sender or user information. They
// are expected on the main thread, which is what lets count be a plain int.
class ChangeCounter : public VObject {
    V_OBJECT(ChangeCounter, VObject)
public:
    void changed(VNotification* notification)
    {
        EXPECT_FALSE(notification->sender());
        EXPECT_FALSE(notification->userInfo());
        EXPECT_TRUE(VHostMainThread::isMainThread());
        ++count;
    }
    int count = 0;
};

}

TEST(VAppNap, RegisteredAndShared)
{
    ASSERT_GE(VClassFactory::count<VAppNap>(), 1);
    VSmartPtr<VAppNap> shared = VAppNap::shared();
    ASSERT_TRUE(vCast<VAppNapMac>(shared.get()));
    EXPECT_EQ(shared.get(), VAppNap::shared().get());
    EXPECT_TRUE(shared->castTo(VAppNap::classKey()));
    EXPECT_GE(VClassFactory::count<VAutostartHelperMac>(), 1);
}

TEST(VAppNap, BeginDoesNotNestAndEndLogsOnlyWhenActive)
{
    VLogger::sharedLogger()->setMemoryLogLines(200);
    int64_t begins = logLinesHolding("begin app nap prevention");
    int64_t already = logLinesHolding("activity already in progress");
    int64_t ends = logLinesHolding("end app nap prevention");
    int64_t open = VHostProcessInfo::openActivityCount();
    {
        VSmartPtr<VAppNapMac> nap = newObject<VAppNapMac>();
        nap->endActivity();
        EXPECT_EQ(logLinesHolding("end app nap prevention"), ends);

        nap->beginActivity(str("remote session"));
        nap->beginActivity(str("second session"));
        EXPECT_EQ(logLinesHolding("begin app nap prevention"), begins + 1);
        EXPECT_EQ(logLinesHolding("activity already in progress"), already + 1);
        EXPECT_EQ(VHostProcessInfo::openActivityCount(), open + 1);
        // The activity opened last is at the back. Holding it here lets isOpen be asked after nap
        // has dropped its own pointer.
        std::shared_ptr<VHostProcessActivity> activity = VHostProcessInfo::activitiesForTesting().back();
        EXPECT_EQ(activity->options(), 0x00EFFFFFu);
        EXPECT_EQ(activity->reason(), "remote session");

        nap->endActivity();
        EXPECT_FALSE(nap->isActive());
        EXPECT_FALSE(activity->isOpen());
        EXPECT_EQ(logLinesHolding("end app nap prevention"), ends + 1);
        nap->endActivity();
        EXPECT_EQ(logLinesHolding("end app nap prevention"), ends + 1);

        // The destructor ends an activity still open.
        nap->beginActivity(str("again"));
    }
    EXPECT_EQ(VHostProcessInfo::openActivityCount(), open);
    // Two ends in all: the explicit one and the one from the destructor at the end of the scope.
    EXPECT_EQ(logLinesHolding("end app nap prevention"), ends + 2);
}

TEST(VAutostartHelperMac, AddFindHideRemoveAndOutsideEdits)
{
    ScopedHome home("home-autostart");
    std::string bundle = home.path() + "/Applications/KantoroAgent.app";
    mkdir((home.path() + "/Applications").c_str(), 0755);
    mkdir(bundle.c_str(), 0755);
    mkdir((bundle + "/Contents").c_str(), 0755);
    mkdir((bundle + "/Contents/Resources").c_str(), 0755);
    VCFBundle::setMainBundleResourcesPathForTesting(bundle + "/Contents/Resources");
    EXPECT_EQ(std::string(VAutostartHelperMac::mainBundlePath()->UTF8String()), bundle);

    VSmartPtr<VAutostartHelperMac> helper = newObject<VAutostartHelperMac>();
    ASSERT_TRUE(helper->hasLoginItems());
    VSmartPtr<ChangeCounter> counter = newObject<ChangeCounter>();
    VNotificationCenter::defaultCenter()->addObserver(
        VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(counter.get(), &ChangeCounter::changed)),
        str(VAutostartHelperMac::kItemsChangedNotification));

    EXPECT_FALSE(helper->containsMainBundle());
    EXPECT_TRUE(helper->addMainBundle());
    ASSERT_TRUE(pumpMainThreadUntil([&] { return counter->count >= 1; }));
    EXPECT_TRUE(helper->containsMainBundle());
    std::shared_ptr<VHostLoginItem> item = helper->findItem(str(bundle));
    ASSERT_TRUE(item);
    std::shared_ptr<VHostLoginItemList> list = VHostLoginItemList::createSessionLoginItems();
    // A separately created list reads the flag, so the hidden state must have reached the
    // session's items and not just the helper's own list object.
    EXPECT_EQ(list->hideOnLaunch(*item), 1);

    // An entry whose stored path differs only in letter case is the bundle's.
    ASSERT_TRUE(helper->removeMainBundle());
    std::string upper = home.path() + "/APPLICATIONS/kantoroagent.APP";
    // On a file system that tells letter case apart, the upper-case path is a separate folder and
    // has to exist for the item to resolve.
    mkdir((home.path() + "/APPLICATIONS").c_str(), 0755);
    mkdir(upper.c_str(), 0755);
    ASSERT_TRUE(helper->addItem(str(upper)));
    EXPECT_TRUE(helper->containsMainBundle());
    helper->setHideOnLaunch(str(bundle), false);
    EXPECT_EQ(list->hideOnLaunch(*helper->findItem(str(bundle))), 0);
    EXPECT_TRUE(helper->removeMainBundle());
    EXPECT_FALSE(helper->containsMainBundle());
    EXPECT_FALSE(helper->removeMainBundle());
    // The item is gone, so this has nothing to change and must simply return.
    helper->setHideOnLaunch(str(bundle), true);

    // A login item whose target was deleted is skipped with the error logged.
    VLogger::sharedLogger()->setMemoryLogLines(200);
    std::string gone = home.path() + "/Applications/Gone.app";
    mkdir(gone.c_str(), 0755);
    ASSERT_TRUE(helper->addItem(str(gone)));
    // Deleting the folder after adding it leaves an item whose target cannot be resolved. It was
    // added before the bundle, so findItem reaches it first; behind the bundle it would not be
    // tried at all.
    rmdir(gone.c_str());
    ASSERT_TRUE(helper->addMainBundle());
    int64_t resolveErrors = logLinesHolding("error: LSSharedFileListItemResolve(");
    EXPECT_TRUE(helper->containsMainBundle());
    EXPECT_EQ(logLinesHolding("error: LSSharedFileListItemResolve("), resolveErrors + 1);
    EXPECT_EQ(logLinesHolding("returns -43, loginItem = \""), resolveErrors + 1);

    // Another program's edit posts the notification once.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return counter->count >= 2; }));
    // The condition is never true, so this pumps for the full time limit and lets late
    // notifications from the steps above arrive before the count is taken.
    EXPECT_FALSE(pumpMainThreadUntil([&] { return false; }, 0.3));
    int before = counter->count;
    // Written straight into the list's folder, past the helper, as another program would do.
    std::ofstream(list->folder() + "/editor.desktop") << "[Desktop Entry]\nType=Application\nName=Editor\nExec=/bin/true\n";
    ASSERT_TRUE(pumpMainThreadUntil([&] { return counter->count > before; }));
    EXPECT_FALSE(pumpMainThreadUntil([&] { return counter->count > before + 1; }, 0.3));
    EXPECT_EQ(counter->count, before + 1);

    // Takes the observer off before counter goes out of scope.
    VNotificationCenter::defaultCenter()->removeObserver(counter.get());
    VCFBundle::setMainBundleResourcesPathForTesting(std::string());
}
