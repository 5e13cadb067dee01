#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VArray;
class VMutableArray;
class VString;

// One sound device.
class VAudioDevice : public VObject {
    V_OBJECT(VAudioDevice, VObject)
public:
    // "VAudioDevice" in the base.
    virtual VSmartPtr<VString> name();
    virtual VSmartPtr<VString> uid();
    // -7 in the base.
    virtual VResult setAsDefaultInput();
    virtual VResult setAsDefaultOutput();
    virtual bool isInput() = 0;
    virtual bool isOutput() = 0;
    // 0 in the base.
    virtual int32_t transportType();
    virtual VSmartPtr<VArray> inputTypes() = 0;

    // "VAudioDevice: name: " and the name.
    VSmartPtr<VString> description() const override;
};

// The list of sound devices. VAudioDevices::create makes the first
// implementation registered under "VAudioDevices".
class VAudioDevices : public VObject {
    V_OBJECT(VAudioDevices, VObject)
public:
    static VSmartPtr<VAudioDevices> create();

    // Null in the base.
    virtual VSmartPtr<VArray> devices();
    // The devices whose isInput (isOutput) answers true, in the order of devices.
    virtual VSmartPtr<VArray> inputDevices();
    virtual VSmartPtr<VArray> outputDevices();
    virtual VSmartPtr<VAudioDevice> defaultInputDevice();
    virtual VSmartPtr<VAudioDevice> defaultOutputDevice();
};
