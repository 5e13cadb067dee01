#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Location services: whether they are on and authorised, and managers that
// report position fixes to a delegate. Authorisation statuses are the
// platform's numbers (0 not determined, 1 restricted, 2 denied, 3 always,
// 4 when in use). Error codes of didFailWithError: 0 location unknown,
// 1 access denied, others as the platform numbers them.
//
// A manager lives on the thread that created it (the main thread in the
// programs) and calls its delegate there; the linux back-end's checks run as
// main-thread performs.

// One fix. A negative speed or course means the source does not know it.
struct VHostLocationFix {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    double horizontalAccuracy = 0;
    double verticalAccuracy = 0;
    double speed = -1;
    double course = -1;
};

class VHostLocationDelegate {
public:
    virtual ~VHostLocationDelegate() = default;
    virtual void didUpdateLocations(const std::vector<VHostLocationFix>& fixes) = 0;
    virtual void didFailWithError(int64_t code) = 0;
    virtual void didChangeAuthorizationStatus(int32_t status) = 0;
};

class VHostLocationManager {
public:
    static constexpr double kDistanceFilterNone = -1;

    virtual ~VHostLocationManager() = default;

    // A manager of the current provider.
    static std::unique_ptr<VHostLocationManager> create();
    // The class-wide answers of the current provider.
    static bool locationServicesEnabled();
    static int32_t authorizationStatus();

    // Not owned; null stops every call to the old one.
    virtual void setDelegate(VHostLocationDelegate* delegate) = 0;
    // Metres a fix must move before it is reported again.
    virtual void setDistanceFilter(double metres) = 0;
    virtual void startUpdatingLocation() = 0;
    virtual void stopUpdatingLocation() = 0;
};

// Where managers and the class-wide answers come from.
class VHostLocationProvider {
public:
    virtual ~VHostLocationProvider() = default;
    virtual bool servicesEnabled() = 0;
    virtual int32_t authorizationStatus() = 0;
    virtual std::unique_ptr<VHostLocationManager> makeManager() = 0;

    // The linux back-end unless a test set another; null restores it.
    static std::shared_ptr<VHostLocationProvider> current();
    static void setForTesting(std::shared_ptr<VHostLocationProvider> provider);
};

// The host's settings file that holds the machine's fix,
// /Library/Preferences/com.kantoro.location.conf under the host root:
// "Key = Value" lines ("#" begins a comment) with "Latitude" and "Longitude"
// (both needed), "Altitude", "HorizontalAccuracy", "VerticalAccuracy",
// "Speed" and "Course" as decimal numbers.
class VHostLocationSettings {
public:
    static std::string settingsFilePath();
    // False when the file is absent, too large or lacks a valid latitude or
    // longitude.
    static bool readFix(VHostLocationFix* fix);
    // Metres between two fixes on the surface (haversine, mean Earth radius).
    static double distance(const VHostLocationFix& a, const VHostLocationFix& b);
};
