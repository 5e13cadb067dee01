#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VDictionary;
class VMutableDictionary;

// One position fix, and its dictionary form in which fixes travel between
// the agent application and the service: "lat", "lng", "alt", "speed",
// "course", "horizAcc", "vertAcc" and "ts" (seconds since 1970), every value
// a double number. A plain value; any thread.
class VLocation : public VObject {
    V_OBJECT(VLocation, VObject)
public:
    VLocation() = default;

    static VSmartPtr<VLocation> location();
    // None when "lat" or "lng" is missing; other missing keys give 0, and a
    // negative "ts" becomes the current time.
    static VSmartPtr<VLocation> locationWithDictionary(const VDictionary* dictionary);

    VSmartPtr<VMutableDictionary> dictionaryRepresentation() const;
    VSmartPtr<VString> description() const override;

    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    double speed = 0;
    double course = 0;
    double horizontalAccuracy = 0;
    double verticalAccuracy = 0;
    double time = 0;
};
