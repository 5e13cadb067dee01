#include "service/discovery/KTAgentServiceUpdater.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentServiceDesc.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VNumber.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VThread.h"
#include "host/ServiceManagement/VHostServiceManagement.h"
#include "host/ServiceManagement/fake/VHostServiceManagementFake.h"
#include "service/discovery/VNetScannerServer.h"
#include "service/discovery/VNetScannerService.h"
#include "testing/main/VTestMainThread.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

class ServicesListener : public VObject {
    V_OBJECT(ServicesListener, VObject)
public:
    void servicesChanged(VSmartPtr<KTAgentServiceUpdater>, VSmartPtr<VArray> services)
    {
        reports.push_back(services ? VArray::arrayWithArray(services.get()) : VArray::array());
        onMainThread = onMainThread && VThread::isMainThread();
    }
    std::vector<VSmartPtr<VArray>> reports;
    bool onMainThread = true;
};

class Marker : public VObject {
    V_OBJECT(Marker, VObject)
public:
    void run() { ran = true; }
    bool ran = false;
};

std::string describe(const VArray* services)
{
    std::string text;
    for (int64_t i = 0; services && i < services->count(); ++i) {
        VSmartPtr<VString> one = services->rawObjectAtIndex(i)->description();
        text += std::string(i ? ", " : "") + one->cStringUsingEncoding(kVStringEncodingUTF8);
    }
    return text;
}

class KTAgentServiceUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = std::make_shared<VHostServiceManagementFake>();
        VHostServiceManagement::setForTesting(fake);
        updater = newObject<KTAgentServiceUpdater>(180.0, 30.0);
        updater->listeners().addMemberListener(listener.get(), &ServicesListener::servicesChanged);
    }
    void TearDown() override
    {
        updater->stop();
        // Whatever the passes posted runs before the updater goes.
        drainMainThread();
        updater = nullptr;
        VHostServiceManagement::setForTesting(nullptr);
    }

    VSmartPtr<KTAgentSettings> settings(bool vnc, int vncPort, bool rdp, int rdpPort)
    {
        VSmartPtr<KTAgentSettings> made = newObject<KTAgentSettings>(newObject<KTAgentDefaultsAgent>());
        made->setValueForKey(VNumber::numberWithBool(vnc), kKTAgentKey_enableVNC);
        made->setIntForKey(vncPort, kKTAgentKey_vncPort);
        made->setValueForKey(VNumber::numberWithBool(rdp), kKTAgentKey_enableRDP);
        made->setIntForKey(rdpPort, kKTAgentKey_rdpPort);
        return made;
    }

    // Runs the main thread until a closure queued now has run.
    void drainMainThread()
    {
        VSmartPtr<Marker> marker = newObject<Marker>();
        performOnMainThread(VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(marker.get(), &Marker::run)), false);
        ASSERT_TRUE(pumpMainThreadUntil([&] { return marker->ran; }));
    }

    bool waitForReports(size_t count, double seconds = 20.0)
    {
        return pumpMainThreadUntil([&] { return listener->reports.size() >= count; }, seconds);
    }

    std::shared_ptr<VHostServiceManagementFake> fake;
    VSmartPtr<ServicesListener> listener = newObject<ServicesListener>();
    VSmartPtr<KTAgentServiceUpdater> updater;
};

TEST_F(KTAgentServiceUpdaterTest, ScreenSharingDecidesTheVNCEntryAndTheNextPass)
{
    struct Case {
        bool sharing;
        bool vnc;
        int vncPort;
        bool rdp;
        const char* expected;
        double nextPass;
    } cases[] = {
        { true, true, 5900, false, "vnc:5900 online", 180 },
        { false, true, 5900, false, "vnc:5900 offline", 30 },
        // Screen sharing counts as found even when no entry is on 5900.
        { true, true, 5901, false, "vnc:5901 offline", 180 },
        // Only probing finds RDP.
        { true, true, 5900, true, "vnc:5900 online, rdp:3389 offline", 180 },
        { false, false, 5900, false, "", 30 },
        { true, false, 5900, false, "", 180 },
    };
    for (const Case& c : cases) {
        listener->reports.clear();
        fake->setEnabled(c.sharing);
        updater->configure(settings(c.vnc, c.vncPort, c.rdp, 3389).get());
        EXPECT_EQ(updater->pendingRescanDelay(), -1);
        updater->start();
        // The pass ends on a later turn of the main loop.
        EXPECT_TRUE(listener->reports.empty());
        ASSERT_TRUE(waitForReports(1));
        EXPECT_EQ(describe(listener->reports[0].get()), c.expected);
        EXPECT_EQ(updater->pendingRescanDelay(), c.nextPass) << c.expected;
        EXPECT_TRUE(updater->scanFinished());
    }
    EXPECT_TRUE(listener->onMainThread);
}

TEST_F(KTAgentServiceUpdaterTest, SharingSwitchedOffBetweenPasses)
{
    fake->setEnabled(true);
    updater->configure(settings(true, 5900, false, 3389).get());
    updater->start();
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(describe(listener->reports[0].get()), "vnc:5900 online");
    EXPECT_EQ(updater->pendingRescanDelay(), 180);

    fake->setEnabled(false);
    updater->fireRescanForTesting();
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(describe(listener->reports[1].get()), "vnc:5900 offline");
    EXPECT_EQ(updater->pendingRescanDelay(), 30);

    // configure cancels the pending pass; start begins a fresh one at once.
    updater->configure(settings(true, 5900, false, 3389).get());
    EXPECT_EQ(updater->pendingRescanDelay(), -1);
    updater->start();
    ASSERT_TRUE(waitForReports(3));
    EXPECT_EQ(listener->reports.size(), 3u);
}

TEST_F(KTAgentServiceUpdaterTest, StopDropsAPostedCompletion)
{
    fake->setEnabled(true);
    updater->configure(settings(true, 5900, false, 3389).get());
    updater->start();
    updater->stop();
    drainMainThread();
    EXPECT_TRUE(listener->reports.empty());
    EXPECT_EQ(updater->pendingRescanDelay(), -1);
}

// The probing road: an RFB banner and an accepted connection on 127.0.0.1
// mark their entries online, on the main thread.
TEST_F(KTAgentServiceUpdaterTest, ProbingFindsLocalVNCAndRDP)
{
    int vncPort = freeLoopbackPort();
    int rdpPort = freeLoopbackPort();
    int silentPort = freeLoopbackPort();
    const char* root = getenv("KT_HOST_ROOT");
    VTestPeerProcess peers({ "python3", KT_PROBE_PEERS_SCRIPT, "rfb:" + std::to_string(vncPort),
                               "plain:" + std::to_string(rdpPort), "silent:" + std::to_string(silentPort) },
        std::string(root ? root : "/tmp") + "/updater-peers.log");
    ASSERT_TRUE(peers.waitForPort(vncPort));
    ASSERT_TRUE(peers.waitForPort(rdpPort));
    ASSERT_TRUE(peers.waitForPort(silentPort));

    fake->setEnabled(false);
    updater->setProbePorts(true);
    updater->setProbeTimeoutForTesting(1.0);
    updater->configure(settings(true, vncPort, true, rdpPort).get());
    updater->start();
    EXPECT_FALSE(updater->scanFinished());
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(describe(listener->reports[0].get()),
        "vnc:" + std::to_string(vncPort) + " online, rdp:" + std::to_string(rdpPort) + " online");
    EXPECT_EQ(updater->pendingRescanDelay(), 180);
    EXPECT_TRUE(listener->onMainThread);
    ASSERT_TRUE(updater->localServer());
    auto* rfb = vCast<VNetScannerServiceRFB>(updater->localServer()->serviceWithKind(0).get());
    ASSERT_TRUE(rfb);
    EXPECT_EQ(rfb->minorVersion(), 8u);

    // Nothing answers: the next pass follows after the retry interval.
    updater->configure(settings(true, silentPort, false, rdpPort).get());
    updater->start();
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(describe(listener->reports[1].get()), "vnc:" + std::to_string(silentPort) + " offline");
    EXPECT_EQ(updater->pendingRescanDelay(), 30);

    // stop in the middle of a probing pass: its completion never comes.
    updater->setProbeTimeoutForTesting(30.0);
    updater->fireRescanForTesting();
    ASSERT_TRUE(updater->localServer());
    ASSERT_TRUE(pumpMainThreadUntil([&] {
        VSmartPtr<VNetScannerService> probe = updater->localServer()->serviceWithKind(0);
        return probe && probe->state() >= VNetScannerService::kStateReading;
    }));
    updater->stop();
    drainMainThread();
    EXPECT_EQ(listener->reports.size(), 2u);
    EXPECT_FALSE(updater->scanFinished());
}

}
