/*
 * Tests the dictionary form of a position fix and the manager that turns system fixes and errors
 * into signals. The dictionary is checked by a round trip in memory and by exchanging property
 * list files with Python. The manager is driven first through a fake provider, which delivers
 * fixes, errors and statuses on demand, and then through the host's own provider reading a
 * settings file. A recorder object collects the signals so that each test can count and inspect
 * them.
 */
#include "platform/mac/Location/VLocation.h"
#include "platform/mac/Location/VLocationManager.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"
#include "host/CoreLocation/VHostLocation.h"
#include "host/CoreLocation/fake/VHostLocationFake.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>

namespace {

VSmartPtr<VString> str(const char* text)
{
    return VString::stringWithUTF8String(text);
}

// Stores every value as a double, so the results match what dictionaryRepresentation writes.
VSmartPtr<VMutableDictionary> dictionaryOf(std::initializer_list<std::pair<const char*, double>> pairs)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    for (const auto& pair : pairs)
        dictionary->setObjectForKey(VNumber::numberWithDouble(pair.second), str(pair.first));
    return dictionary;
}

// Records the manager's signals.
class SignalRecorder : public VObject {
    V_OBJECT(SignalRecorder, VObject)
public:
    void onLocations(VSmartPtr<VLocationManager> manager, VSmartPtr<VArray> locations)
    {
        // A plain pointer, used only for comparison. It does not keep the manager alive, so a test
        // can still destroy the manager by clearing its own reference.
        lastManager = manager.get();
        batches.push_back(locations);
    }
    void onFailure(VSmartPtr<VLocationManager> manager, int32_t code)
    {
        lastManager = manager.get();
        failures.push_back(code);
    }
    // Call this before startUpdating, so that the first batch cannot arrive unheard.
    void listen(VLocationManager* manager)
    {
        manager->locations().addMemberListener(this, &SignalRecorder::onLocations);
        manager->failure().addMemberListener(this, &SignalRecorder::onFailure);
    }

    VLocationManager* lastManager = nullptr;
    std::vector<VSmartPtr<VArray>> batches;
    std::vector<int32_t> failures;
};

class VLocationManagerFakeTest : public ::testing::Test {
protected:
    // The fake has to be in place before a test creates a manager, because the manager's
    // constructor already asks the host for its system manager.
    void SetUp() override { VHostLocationProvider::setForTesting(fake); }
    void TearDown() override { VHostLocationProvider::setForTesting(nullptr); }

    std::shared_ptr<VHostLocationFake> fake = std::make_shared<VHostLocationFake>();
    VSmartPtr<SignalRecorder> recorder = newObject<SignalRecorder>();
};

}

// Covers a full round trip, the defaults of optional keys, the stamping of negative times and the
// inputs that give no location.
TEST(VLocationTest, DictionaryFormRoundTripsAndFillsWhatIsMissing)
{
    VSmartPtr<VLocation> location = VLocation::location();
    location->latitude = 48.8584;
    location->longitude = -2.2945;
    location->altitude = 35.5;
    location->speed = 1.25;
    location->course = 270;
    location->horizontalAccuracy = 10;
    location->verticalAccuracy = 4;
    location->time = 1700000000.5;
    VSmartPtr<VMutableDictionary> dictionary = location->dictionaryRepresentation();
    EXPECT_EQ(dictionary->count(), 8u);
    const char* keys[] = { "lat", "lng", "alt", "speed", "course", "horizAcc", "vertAcc", "ts" };
    for (const char* key : keys) {
        VSmartPtr<VNumber> number = dictionary->objectForKeyAsNumber(str(key).get());
        ASSERT_TRUE(number) << key;
        // Whole values such as 270 and 10 must also be stored as real numbers, not integers.
        EXPECT_TRUE(number->isReal()) << key;
    }
    VSmartPtr<VLocation> back = VLocation::locationWithDictionary(dictionary.get());
    ASSERT_TRUE(back);
    // Exact comparison holds because the doubles are stored and read back without any conversion
    // to text.
    EXPECT_EQ(back->latitude, 48.8584);
    EXPECT_EQ(back->longitude, -2.2945);
    EXPECT_EQ(back->altitude, 35.5);
    EXPECT_EQ(back->speed, 1.25);
    EXPECT_EQ(back->course, 270);
    EXPECT_EQ(back->horizontalAccuracy, 10);
    EXPECT_EQ(back->verticalAccuracy, 4);
    EXPECT_EQ(back->time, 1700000000.5);

    VSmartPtr<VLocation> bare = VLocation::locationWithDictionary(dictionaryOf({ { "lat", 1 }, { "lng", 2 } }).get());
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->altitude, 0);
    EXPECT_EQ(bare->speed, 0);
    EXPECT_EQ(bare->course, 0);
    EXPECT_EQ(bare->horizontalAccuracy, 0);
    EXPECT_EQ(bare->verticalAccuracy, 0);
    // A missing time stays 0; it is not negative, so it does not become the current time.
    EXPECT_EQ(bare->time, 0);

    // The clock is read before and after the conversion, and the stamped time must lie between the
    // two readings.
    double before = currentTimeSince1970();
    VSmartPtr<VLocation> stamped
        = VLocation::locationWithDictionary(dictionaryOf({ { "lat", 1 }, { "lng", 2 }, { "ts", -1 } }).get());
    ASSERT_TRUE(stamped);
    EXPECT_GE(stamped->time, before);
    EXPECT_LE(stamped->time, currentTimeSince1970());

    // Each required key is left out in turn; having "ts" does not make up for a missing "lat".
    EXPECT_FALSE(VLocation::locationWithDictionary(dictionaryOf({ { "lat", 1 } }).get()));
    EXPECT_FALSE(VLocation::locationWithDictionary(dictionaryOf({ { "lng", 1 }, { "ts", 5 } }).get()));
    // The longitude is valid here, so only the string under "lat" can cause the refusal: text is
    // not converted to a number.
    VSmartPtr<VMutableDictionary> wrongType = dictionaryOf({ { "lng", 1 } });
    wrongType->setObjectForKey(str("48"), str("lat"));
    EXPECT_FALSE(VLocation::locationWithDictionary(wrongType.get()));
    EXPECT_FALSE(VLocation::locationWithDictionary(nullptr));
}

// Uses Python's plistlib as an independent reader and writer, so that an error shared by our own
// writer and reader cannot hide.
TEST(VLocationTest, PythonPlistlibReadsAndWritesTheDictionaryForm)
{
    VSmartPtr<VLocation> location = VLocation::location();
    location->latitude = 51.5007;
    location->longitude = -0.1246;
    location->altitude = 11;
    location->speed = 0.5;
    location->course = 90;
    location->horizontalAccuracy = 65;
    location->verticalAccuracy = 10;
    location->time = 1600000000.25;
    std::string folder = hostPath("/tmp/location-plist");
    ASSERT_EQ(runTestCommand({ "/bin/mkdir", "-p", folder }), 0);
    std::string ours = folder + "/ours.plist";
    std::string theirs = folder + "/theirs.plist";
    ASSERT_EQ(VPropertyListWriter::writeToFile(location->dictionaryRepresentation().get(), str(ours.c_str())), 0);

    // A failed assert makes Python exit with a nonzero status, which the check on runTestCommand
    // catches. The float test tells real values from integers in the file. The file written in
    // return is binary, leaves out "speed", "course" and "vertAcc", and holds a negative time.
    std::string script = R"(
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    d = plistlib.load(f)
assert sorted(d) == sorted(["lat", "lng", "alt", "speed", "course", "horizAcc", "vertAcc", "ts"]), d
assert all(type(v) is float for v in d.values()), d
print(",".join("%s=%r" % (k, d[k]) for k in ["lat", "lng", "alt", "speed", "course", "horizAcc", "vertAcc", "ts"]))
with open(sys.argv[2], "wb") as f:
    plistlib.dump({"lat": -33.8568, "lng": 151.2153, "alt": 5.0, "horizAcc": 3.5, "ts": -1.0}, f,
                  fmt=plistlib.FMT_BINARY)
)";
    std::string output;
    // With -c, sys.argv[0] is "-c" itself, so the two paths are argv[1] and argv[2].
    ASSERT_EQ(runTestCommand({ "/usr/bin/python3", "-c", script, ours, theirs }, &output), 0);
    // Python's repr gives the shortest text that reads back as the same double, so this comparison
    // is exact; the altitude 11 prints as 11.0 because it is a float.
    EXPECT_EQ(output, "lat=51.5007,lng=-0.1246,alt=11.0,speed=0.5,course=90.0,horizAcc=65.0,vertAcc=10.0,"
                      "ts=1600000000.25\n");

    double before = currentTimeSince1970();
    VSmartPtr<VObject> read = VPropertyList::propertyListWithContentsOfFile(str(theirs.c_str()));
    // The reader returns a general object, so its type is checked before use.
    VSmartPtr<VDictionary> dictionary = read.cast<VDictionary>();
    ASSERT_TRUE(dictionary);
    VSmartPtr<VLocation> back = VLocation::locationWithDictionary(dictionary.get());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->latitude, -33.8568);
    EXPECT_EQ(back->longitude, 151.2153);
    EXPECT_EQ(back->altitude, 5);
    EXPECT_EQ(back->horizontalAccuracy, 3.5);
    // The key was left out of Python's file, so the default remains.
    EXPECT_EQ(back->verticalAccuracy, 0);
    // The file's -1.0 was replaced by the time of reading.
    EXPECT_GE(back->time, before);
}

// Checks that the class factory finds the manager by its abstract type and can also make a
// location.
TEST(VLocationManagerRegistryTest, TheAppleManagerIsTheRegisteredImplementation)
{
    VSmartPtr<VLocationManager> manager = VLocationManager::create();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(vCast<VLocationManagerApple>(manager.get()));
    EXPECT_TRUE(vCast<VLocationManager>(manager.get()));
    EXPECT_TRUE(VClassFactory::create<VLocation>());
}

TEST_F(VLocationManagerFakeTest, FixesBecomeOneLocationsSignalStampedWithTheCurrentTime)
{
    VSmartPtr<VLocationManager> manager = VLocationManager::create();
    recorder->listen(manager.get());
    // The filter is set in the constructor, so it is visible before updates start.
    EXPECT_EQ(fake->lastDistanceFilter(), 5.0);
    EXPECT_TRUE(manager->locationServicesEnabled());
    ASSERT_EQ(manager->startUpdating(), 0);

    VHostLocationFix first;
    first.latitude = 10;
    first.longitude = 20;
    first.altitude = 30;
    first.horizontalAccuracy = 4;
    first.verticalAccuracy = 5;
    first.speed = 6;
    first.course = 7;
    // Only the coordinates are set, enough to tell the second entry from the first.
    VHostLocationFix second;
    second.latitude = -10;
    second.longitude = -20;
    double before = currentTimeSince1970();
    // Two fixes delivered together must arrive as one batch, not as two signals.
    EXPECT_EQ(fake->deliverFixes({ first, second }), 1);
    ASSERT_EQ(recorder->batches.size(), 1u);
    EXPECT_EQ(recorder->lastManager, manager.get());
    VSmartPtr<VArray> batch = recorder->batches[0];
    ASSERT_EQ(batch->count(), 2u);
    VLocation* one = vCast<VLocation>(batch->objectAtIndex(0).get());
    VLocation* two = vCast<VLocation>(batch->objectAtIndex(1).get());
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->latitude, 10);
    EXPECT_EQ(one->longitude, 20);
    EXPECT_EQ(one->altitude, 30);
    EXPECT_EQ(one->horizontalAccuracy, 4);
    EXPECT_EQ(one->verticalAccuracy, 5);
    EXPECT_EQ(one->speed, 6);
    EXPECT_EQ(one->course, 7);
    EXPECT_EQ(two->latitude, -10);
    EXPECT_GE(one->time, before);
    EXPECT_LE(one->time, currentTimeSince1970());
    // The time is read once per batch, so the two are exactly equal.
    EXPECT_EQ(one->time, two->time);

    // Authorisation changes are ignored; errors map to result codes.
    fake->deliverAuthorizationStatus(2);
    struct Case {
        int64_t code;
        int32_t result;
    } cases[] = { { 0, -13000 }, { 1, -13001 }, { 2, -1 }, { -5, -1 }, { 17, -1 } };
    for (const Case& item : cases)
        fake->deliverError(item.code);
    // The status change was delivered before the errors, so a failure signal from it would make
    // this count too high.
    ASSERT_EQ(recorder->failures.size(), std::size(cases));
    for (size_t index = 0; index < std::size(cases); ++index)
        EXPECT_EQ(recorder->failures[index], cases[index].result) << cases[index].code;

    manager->stopUpdating();
    // The result drops from 1 to 0 after the stop, and the batch count stays at 1.
    EXPECT_EQ(fake->deliverFixes({ first }), 0);
    EXPECT_EQ(recorder->batches.size(), 1u);
    // This is the last strong reference, so the manager and the system manager it owns are
    // destroyed here.
    manager = nullptr;
    EXPECT_EQ(fake->liveManagers(), 0);
}

TEST_F(VLocationManagerFakeTest, StatusesOutsideOneToThreeAreZeroAndDisabledServicesDoNotStart)
{
    VSmartPtr<VLocationManager> manager = VLocationManager::create();
    recorder->listen(manager.get());
    struct Case {
        int32_t status;
        int32_t reported;
    } cases[] = { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 0 }, { -1, 0 }, { 99, 0 } };
    for (const Case& item : cases) {
        fake->setAuthorizationStatus(item.status);
        EXPECT_EQ(manager->authorizationStatus(), item.reported) << item.status;
    }

    fake->setServicesEnabled(false);
    EXPECT_FALSE(manager->locationServicesEnabled());
    EXPECT_EQ(manager->startUpdating(), -1);
    // The refusal comes before the system manager is reached, so the fake counts no start.
    EXPECT_EQ(fake->startCount(), 0);
    EXPECT_EQ(fake->deliverFixes({ VHostLocationFix {} }), 0);
    // Errors are not delivered either, since updates never began.
    EXPECT_EQ(fake->deliverError(0), 0);
    EXPECT_TRUE(recorder->batches.empty());
    EXPECT_TRUE(recorder->failures.empty());
}

// Goes through the host's provider instead of the fake, with a settings file as the source of the
// fix.
TEST(VLocationManagerHostTest, AFixFromTheHostSettingsGivesOneLocationsSignal)
{
    VHostLocationProvider::setForTesting(nullptr);
    std::string path = VHostLocationSettings::settingsFilePath();
    // Cutting the path at its last slash gives the parent folder, which must exist before the file
    // can be written.
    ASSERT_EQ(runTestCommand({ "/bin/mkdir", "-p", path.substr(0, path.rfind('/')) }), 0);
    {
        // The stream is closed at the end of this block, so the file is complete before a manager
        // is created.
        std::ofstream out(path);
        out << "Latitude = 35.6586\nLongitude = 139.7454\nAltitude = 40\nHorizontalAccuracy = 20\n"
               "VerticalAccuracy = 8\n";
    }
    VSmartPtr<SignalRecorder> recorder = newObject<SignalRecorder>();
    VSmartPtr<VLocationManager> manager = VLocationManager::create();
    recorder->listen(manager.get());
    EXPECT_TRUE(manager->locationServicesEnabled());
    EXPECT_EQ(manager->authorizationStatus(), 3);
    double before = currentTimeSince1970();
    ASSERT_EQ(manager->startUpdating(), 0);
    // The fix arrives through the main thread's queue, so the test has to pump it instead of
    // checking at once.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return !recorder->batches.empty(); }, 20));
    ASSERT_EQ(recorder->batches.size(), 1u);
    ASSERT_EQ(recorder->batches[0]->count(), 1u);
    VLocation* location = vCast<VLocation>(recorder->batches[0]->objectAtIndex(0).get());
    ASSERT_TRUE(location);
    EXPECT_EQ(location->latitude, 35.6586);
    EXPECT_EQ(location->longitude, 139.7454);
    EXPECT_EQ(location->altitude, 40);
    EXPECT_EQ(location->horizontalAccuracy, 20);
    EXPECT_EQ(location->verticalAccuracy, 8);
    EXPECT_GE(location->time, before);
    EXPECT_TRUE(recorder->failures.empty());
    manager->stopUpdating();
    manager = nullptr;
    // Without the file a new manager reports location services as off, which also leaves no
    // settings behind for later tests.
    unlink(path.c_str());
    EXPECT_FALSE(VLocationManager::create()->locationServicesEnabled());
}
