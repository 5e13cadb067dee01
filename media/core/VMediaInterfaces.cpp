/*
 * Supplies the default answers of the media inputs, outputs and devices, mostly null, a negative
 * number or kVResultNotImplemented, so that an implementation overrides what it supports. The
 * create methods get their object from the class factory. The input and output lists are derived
 * from the virtual devices, so overriding that one method fills both.
 */
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "media/core/VAudioDevice.h"
#include "media/core/VAudioIn.h"
#include "media/core/VMediaOutputs.h"
#include "media/core/VMediaType.h"
#include "media/core/VVideoIn.h"

// The base operations of the media inputs, outputs and devices.

VVideoIn::VVideoIn() = default;

VVideoIn::~VVideoIn() = default;

VSmartPtr<VString> VVideoIn::name()
{
    return nullptr;
}

VAudioIn::VAudioIn() = default;

VAudioIn::~VAudioIn() = default;

VSmartPtr<VObject> VAudioIn::deviceInfo()
{
    return nullptr;
}

VSmartPtr<VString> VAudioDevice::name()
{
    return VSTR("VAudioDevice");
}

VSmartPtr<VString> VAudioDevice::uid()
{
    return nullptr;
}

VResult VAudioDevice::setAsDefaultInput()
{
    return kVResultNotImplemented;
}

VResult VAudioDevice::setAsDefaultOutput()
{
    return kVResultNotImplemented;
}

int32_t VAudioDevice::transportType()
{
    return 0;
}

VSmartPtr<VString> VAudioDevice::description() const
{
    // name is not const, hence the cast; the call is virtual, so the text shows the name given by
    // the subclass.
    VSmartPtr<VString> deviceName = const_cast<VAudioDevice*>(this)->name();
    return VString::stringWithFormat(VSTR("VAudioDevice: name: %N"), deviceName.get());
}

VSmartPtr<VAudioDevices> VAudioDevices::create()
{
    return VClassFactory::create<VAudioDevices>(0);
}

VSmartPtr<VArray> VAudioDevices::devices()
{
    return nullptr;
}

namespace {

VSmartPtr<VArray> filterDevices(VArray* all, bool input)
{
    VSmartPtr<VMutableArray> kept = VMutableArray::array();
    // A null list gives an empty array rather than null, which is what inputDevices and
    // outputDevices return over the base devices.
    if (!all)
        return kept;
    for (int64_t i = 0; i < all->count(); ++i) {
        VAudioDevice* device = vCast<VAudioDevice>(all->rawObjectAtIndex(i));
        // Entries of another class are dropped. A device that answers true to both questions
        // appears in both lists.
        if (device && (input ? device->isInput() : device->isOutput()))
            kept->addObject(device);
    }
    return kept;
}

}

VSmartPtr<VArray> VAudioDevices::inputDevices()
{
    return filterDevices(devices().get(), true);
}

VSmartPtr<VArray> VAudioDevices::outputDevices()
{
    return filterDevices(devices().get(), false);
}

// There is no fallback to the first entry of inputDevices, so callers have to expect null.
VSmartPtr<VAudioDevice> VAudioDevices::defaultInputDevice()
{
    return nullptr;
}

VSmartPtr<VAudioDevice> VAudioDevices::defaultOutputDevice()
{
    return nullptr;
}

VSmartPtr<VAudioOut> VAudioOut::create()
{
    return VClassFactory::create<VAudioOut>(0);
}

VResult VAudioOut::setDevice(VObject*)
{
    return kVResultNotImplemented;
}

VResult VAudioOut::setVolume(double)
{
    return kVResultNotImplemented;
}

VSmartPtr<VObject> VAudioOut::device()
{
    return nullptr;
}

// One fixed format, given without asking device; an implementation with other formats has to
// override this.
VSmartPtr<VArray> VAudioOut::inputTypes()
{
    return VArray::arrayWithObject(VMediaType::pcmType(2, 44100, 16).get());
}

double VAudioOut::volume()
{
    return -1.0;
}

int64_t VAudioOut::bufferedBytes()
{
    return -1;
}
