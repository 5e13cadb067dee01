/*
 * Tests the file-backed location source through the public manager interface, then the distance
 * formula, then the scripted fake. The file-backed tests write the real settings path under the
 * host root and pump the main thread, since that is where the manager's checks run. The provider
 * is global to the process, so the fixture resets it before each of its tests and the fake's tests
 * put it back at their end.
 */
#include "host/CoreLocation/VHostLocation.h"
#include "host/CoreLocation/fake/VHostLocationFake.h"

#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

class RecordingDelegate : public VHostLocationDelegate {
public:
    void didUpdateLocations(const std::vector<VHostLocationFix>& fixes) override { updates.push_back(fixes); }
    void didFailWithError(int64_t code) override { errors.push_back(code); }
    void didChangeAuthorizationStatus(int32_t status) override { statuses.push_back(status); }

    std::vector<std::vector<VHostLocationFix>> updates;
    std::vector<int64_t> errors;
    std::vector<int32_t> statuses;
};

// The text goes to a temporary file that is then renamed over the settings file, so a check sees
// the old contents or the new, never a half-written file. An ASSERT here ends only this helper;
// the calling test goes on.
void writeSettings(const std::string& text)
{
    std::string path = VHostLocationSettings::settingsFilePath();
    std::string folder = path.substr(0, path.rfind('/'));
    ASSERT_EQ(system(("/bin/mkdir -p '" + folder + "'").c_str()), 0);
    std::string temporary = path + ".new";
    {
        // The inner scope closes, and so flushes, the stream before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
}

class VHostLocationLinuxTest : public ::testing::Test {
protected:
    void SetUp() override { VHostLocationProvider::setForTesting(nullptr); }
    void TearDown() override { unlink(VHostLocationSettings::settingsFilePath().c_str()); }
};

}

TEST_F(VHostLocationLinuxTest, TheSettingsFileDecidesWhetherServicesAreOn)
{
    // Removes a file that an earlier run may have left, so the first expectations really cover the
    // absent file.
    unlink(VHostLocationSettings::settingsFilePath().c_str());
    EXPECT_FALSE(VHostLocationManager::locationServicesEnabled());
    EXPECT_EQ(VHostLocationManager::authorizationStatus(), 0);

    // The valid cases cover the plain form and one with comments, missing spaces and a leading
    // space. The invalid ones cover a missing longitude, a latitude beyond 90, a word, a NaN,
    // which strtod itself would accept, and an empty file.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        { "Latitude = 48.8584\nLongitude = 2.2945\n", true },
        { "# the tower\nLatitude=48.8584 # north\n Longitude = 2.2945\nAltitude = 35\n", true },
        { "Latitude = 48.8584\n", false },
        { "Latitude = 91\nLongitude = 0\n", false },
        { "Latitude = north\nLongitude = 2\n", false },
        { "Latitude = nan\nLongitude = 2\n", false },
        { "", false },
    };
    for (const Case& item : cases) {
        writeSettings(item.text);
        EXPECT_EQ(VHostLocationManager::locationServicesEnabled(), item.valid) << item.text;
        EXPECT_EQ(VHostLocationManager::authorizationStatus(), item.valid ? 3 : 0) << item.text;
    }
}

TEST_F(VHostLocationLinuxTest, AFixIsReportedAfterStartAndAgainOnlyWhenItMovesBeyondTheFilter)
{
    writeSettings("Latitude = 48.8584\nLongitude = 2.2945\nAltitude = 35\nHorizontalAccuracy = 10\n"
                  "VerticalAccuracy = 4\n");
    // Declared before the manager so that it is destroyed after it; the manager does not own its
    // delegate.
    RecordingDelegate delegate;
    std::unique_ptr<VHostLocationManager> manager = VHostLocationManager::create();
    manager->setDelegate(&delegate);
    manager->setDistanceFilter(5.0);
    manager->startUpdatingLocation();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return delegate.updates.size() == 1; }, 20));
    ASSERT_EQ(delegate.updates[0].size(), 1u);
    const VHostLocationFix& first = delegate.updates[0][0];
    EXPECT_EQ(first.latitude, 48.8584);
    EXPECT_EQ(first.longitude, 2.2945);
    EXPECT_EQ(first.altitude, 35);
    EXPECT_EQ(first.horizontalAccuracy, 10);
    EXPECT_EQ(first.verticalAccuracy, 4);
    // The file has no Speed line, so the default of -1 must come through.
    EXPECT_LT(first.speed, 0);

    // About 1 m north: inside the filter. Then about 111 m north.
    writeSettings("Latitude = 48.858409\nLongitude = 2.2945\n");
    ASSERT_TRUE(pumpMainThreadUntil([&] { return VHostLocationSettings::distance(first, [] {
        VHostLocationFix fix;
        EXPECT_TRUE(VHostLocationSettings::readFix(&fix));
        return fix;
    }()) < 5; }, 5));
    // Longer than the check interval of 1.0, so that at least one check meets the 1 m step and has
    // the chance to report it wrongly.
    pumpMainThreadFor(1.2);
    writeSettings("Latitude = 48.8594\nLongitude = 2.2945\n");
    ASSERT_TRUE(pumpMainThreadUntil([&] { return delegate.updates.size() >= 2; }, 20));
    // Exactly two updates show that the 1 m step was held back: the second one must be the move of
    // 0.001 degrees, about 111 m.
    EXPECT_EQ(delegate.updates.size(), 2u);
    EXPECT_EQ(delegate.updates[1][0].latitude, 48.8594);

    // The fix goes away: one error 0.
    unlink(VHostLocationSettings::settingsFilePath().c_str());
    ASSERT_TRUE(pumpMainThreadUntil([&] { return delegate.errors.size() == 1; }, 20));
    EXPECT_EQ(delegate.errors[0], 0);

    manager->stopUpdatingLocation();
    manager->setDelegate(nullptr);
    manager.reset();
    // Pumps once more after the manager is gone, so that a check still queued can run and must
    // find its state expired.
    pumpMainThreadFor(0.05);
}

TEST(VHostLocationDistanceTest, HaversineDistances)
{
    VHostLocationFix a;
    VHostLocationFix b;
    b.latitude = 1;
    // One degree along a meridian is 6371008.8 * pi / 180, about 111195 m.
    EXPECT_NEAR(VHostLocationSettings::distance(a, b), 111195, 1);
    // Exact equality holds because both differences are zero, which makes the haversine term and
    // its root zero too.
    EXPECT_EQ(VHostLocationSettings::distance(a, a), 0);
}

TEST(VHostLocationFakeTest, DeliversToUpdatingManagersOnly)
{
    auto fake = std::make_shared<VHostLocationFake>();
    VHostLocationProvider::setForTesting(fake);
    // Services off together with status 4 shows that the fake keeps the two answers independent,
    // unlike the file-backed provider, which derives the status from the fix.
    fake->setServicesEnabled(false);
    fake->setAuthorizationStatus(4);
    EXPECT_FALSE(VHostLocationManager::locationServicesEnabled());
    EXPECT_EQ(VHostLocationManager::authorizationStatus(), 4);

    RecordingDelegate delegate;
    std::unique_ptr<VHostLocationManager> manager = VHostLocationManager::create();
    manager->setDelegate(&delegate);
    manager->setDistanceFilter(5.0);
    // The manager has a delegate but has not started, so nobody is reached.
    EXPECT_EQ(fake->deliverError(1), 0);
    manager->startUpdatingLocation();
    EXPECT_EQ(fake->deliverFixes({ VHostLocationFix {} }), 1);
    EXPECT_EQ(fake->deliverError(1), 1);
    EXPECT_EQ(fake->deliverAuthorizationStatus(2), 1);
    EXPECT_EQ(delegate.updates.size(), 1u);
    EXPECT_EQ(delegate.errors, std::vector<int64_t> { 1 });
    EXPECT_EQ(delegate.statuses, std::vector<int32_t> { 2 });
    EXPECT_EQ(fake->lastDistanceFilter(), 5.0);
    // The manager must go first: its destructor is what takes it off the fake's list.
    manager.reset();
    EXPECT_EQ(fake->liveManagers(), 0);
    VHostLocationProvider::setForTesting(nullptr);
}

TEST(VHostLocationFakeTest, MovesPassTheDistanceFilterAndUndeterminedStartsCountAsPrompts)
{
    auto fake = std::make_shared<VHostLocationFake>();
    VHostLocationProvider::setForTesting(fake);
    RecordingDelegate delegate;
    std::unique_ptr<VHostLocationManager> manager = VHostLocationManager::create();
    manager->setDelegate(&delegate);
    manager->setDistanceFilter(5.0);

    VHostLocationFix here { 52.5, 13.4, 30, 5, 8, 0, 90 };
    // A move before the start reaches nobody and is not remembered as reported, which is why the
    // same position still counts as the first report after the start.
    EXPECT_EQ(fake->moveTo(here), 0);
    fake->setAuthorizationStatus(3);
    manager->startUpdatingLocation();
    // The status is 3 at this start, so no prompt is counted.
    EXPECT_EQ(fake->promptCount(), 0);
    // About 3.3 m north, then about 11 m north of the first fix.
    VHostLocationFix near = here;
    near.latitude += 0.00003;
    VHostLocationFix far = here;
    far.latitude += 0.0001;
    EXPECT_EQ(fake->moveTo(here), 1);
    // 0.00003 degrees is about 3.3 m, within the filter of 5, so the reference stays at the first
    // position; 0.0001 degrees is about 11 m from it and passes.
    EXPECT_EQ(fake->moveTo(near), 0);
    EXPECT_EQ(fake->moveTo(far), 1);
    ASSERT_EQ(delegate.updates.size(), 2u);
    EXPECT_EQ(delegate.updates[1][0].latitude, far.latitude);

    manager->stopUpdatingLocation();
    fake->setAuthorizationStatus(0);
    manager->startUpdatingLocation();
    // The second start comes without a stop between; the fake counts both, hence two prompts.
    manager->startUpdatingLocation();
    EXPECT_EQ(fake->promptCount(), 2);
    manager.reset();
    VHostLocationProvider::setForTesting(nullptr);
}
