/*
 * Answers questions about sound devices by reading properties of hardware objects, and changes the
 * default device by writing one. Variable-length answers arrive through readBytes as raw bytes,
 * from which the callers copy out identifiers or records one at a time. VCoreAudioDevices lists
 * the device identifiers, or asks for a default one, and wraps each in a new VCoreAudioDevice,
 * whose constructor reads its strings. Failures reach the caller as null, false or kVResultFail.
 */
#include "media/audio/VCoreAudioDevice.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "host/CoreAudio/VHostCoreAudio.h"
#include "media/core/VMediaType.h"

#include <cstring>
#include <vector>

namespace {

const char kModule[] = "VCoreAudioDevice";
const char kDevicesModule[] = "VCoreAudioDevices";

// The text that the property yields belongs to this function, so it is freed once the VString is
// made. A failure is not logged here; the caller just gets null.
VSmartPtr<VString> readString(uint32_t device, uint32_t selector)
{
    VHostAudioObjectPropertyAddress address { selector, kVHostAudioObjectPropertyScopeGlobal, 0 };
    char* text = nullptr;
    uint32_t size = sizeof(text);
    if (VHostAudioObjectGetPropertyData(device, &address, &size, &text) != 0 || !text)
        return nullptr;
    VSmartPtr<VString> string = VString::stringWithUTF8String(text);
    vHostAudioFreeString(text);
    return string;
}

// The bytes of a variable-size property; false (logged) when it cannot be read.
bool readBytes(const char* module, uint32_t object, const VHostAudioObjectPropertyAddress& address,
    std::vector<uint8_t>* bytes)
{
    // The size is asked for first because these lists have no fixed length.
    uint32_t size = 0;
    int32_t status = VHostAudioObjectGetPropertyDataSize(object, &address, &size);
    if (status != 0) {
        logMessage(module, nullptr, 3, "AudioObjectGetPropertyDataSize() error %d.", status);
        return false;
    }
    bytes->assign(size, 0);
    // An empty property is a success with no bytes, which lets callers tell an empty list from one
    // that could not be read.
    if (size == 0)
        return true;
    status = VHostAudioObjectGetPropertyData(object, &address, &size, bytes->data());
    if (status != 0) {
        logMessage(module, nullptr, 3, "AudioObjectGetPropertyData() error %d.", status);
        return false;
    }
    // The second call may report fewer bytes than the first, for instance when a device went away
    // in between; trimming keeps the zero filling from being read as entries.
    bytes->resize(size);
    return true;
}

}

VCoreAudioDevice::VCoreAudioDevice(uint32_t deviceID)
    : m_deviceID(deviceID)
{
    // With identifier 0 the hardware is not asked, and both strings stay null.
    if (deviceID) {
        m_uid = readString(deviceID, kVHostAudioDevicePropertyDeviceUID);
        m_name = readString(deviceID, kVHostAudioObjectPropertyName);
    }
}

VCoreAudioDevice::~VCoreAudioDevice() = default;

VSmartPtr<VString> VCoreAudioDevice::name()
{
    return m_name;
}

VSmartPtr<VString> VCoreAudioDevice::uid()
{
    return m_uid;
}

// The default is a property of the system object, not of the device, so this device's identifier
// is written there as the value. The selector decides between input and output.
VResult VCoreAudioDevice::setAsDefault(uint32_t selector)
{
    VHostAudioObjectPropertyAddress address { selector, kVHostAudioObjectPropertyScopeGlobal, 0 };
    int32_t status
        = VHostAudioObjectSetPropertyData(kVHostAudioObjectSystemObject, &address, sizeof(m_deviceID), &m_deviceID);
    if (status != 0) {
        logMessage(kModule, this, 3, "AudioObjectSetPropertyData() error %d.", status);
        return kVResultFail;
    }
    return kVResultOK;
}

VResult VCoreAudioDevice::setAsDefaultInput()
{
    return setAsDefault(kVHostAudioHardwarePropertyDefaultInputDevice);
}

VResult VCoreAudioDevice::setAsDefaultOutput()
{
    return setAsDefault(kVHostAudioHardwarePropertyDefaultOutputDevice);
}

// Counts the buffers of the stream configuration in one direction. A failed read gives false, so a
// device that cannot be read appears as neither input nor output.
bool VCoreAudioDevice::hasStreams(bool input)
{
    VHostAudioObjectPropertyAddress address { kVHostAudioDevicePropertyStreamConfiguration,
        input ? kVHostAudioObjectPropertyScopeInput : kVHostAudioObjectPropertyScopeOutput, 0 };
    std::vector<uint8_t> bytes;
    if (!readBytes(kModule, m_deviceID, address, &bytes) || bytes.size() < sizeof(uint32_t))
        return false;
    // The configuration starts with a 32-bit buffer count, and the rest is not needed. It is
    // copied out because a byte vector is not a typed object to read through.
    uint32_t buffers;
    std::memcpy(&buffers, bytes.data(), sizeof(buffers));
    return buffers != 0;
}

bool VCoreAudioDevice::isInput()
{
    return hasStreams(true);
}

bool VCoreAudioDevice::isOutput()
{
    return hasStreams(false);
}

// Walks each input stream and each of its physical formats, making one media type per record. One
// stream whose formats cannot be read makes the whole answer null, not a partial list.
VSmartPtr<VArray> VCoreAudioDevice::inputTypes()
{
    VHostAudioObjectPropertyAddress address { kVHostAudioDevicePropertyStreams, kVHostAudioObjectPropertyScopeInput, 0 };
    std::vector<uint8_t> streamBytes;
    if (!readBytes(kModule, m_deviceID, address, &streamBytes))
        return nullptr;
    double nominal = 0;
    uint32_t size = sizeof(nominal);
    if (VHostAudioDeviceGetProperty(m_deviceID, 0, true, kVHostAudioDevicePropertyNominalSampleRate, &size, &nominal)
        != 0) {
        // Not fatal: with a nominal rate of 0, formats with a real rate simply all land in the
        // second list and keep their order.
        logMessage(kModule, this, 3, "Cannot get current sample rate");
        nominal = 0;
    }
    // Two lists give the ordering without a sort. At a nominal 48000, records of 44100, 48000 and
    // 96000 come out as 48000, 44100, 96000.
    VSmartPtr<VMutableArray> atNominal = VMutableArray::array();
    VSmartPtr<VMutableArray> others = VMutableArray::array();
    // Whole identifiers only; a trailing fragment is dropped by the division, as it is for the
    // records below.
    size_t streams = streamBytes.size() / sizeof(uint32_t);
    for (size_t s = 0; s < streams; ++s) {
        uint32_t stream;
        std::memcpy(&stream, streamBytes.data() + s * sizeof(uint32_t), sizeof(stream));
        VHostAudioObjectPropertyAddress formats { kVHostAudioStreamPropertyAvailablePhysicalFormats,
            kVHostAudioObjectPropertyScopeGlobal, 0 };
        std::vector<uint8_t> records;
        if (!readBytes(kModule, stream, formats, &records))
            return nullptr;
        size_t count = records.size() / sizeof(VHostAudioStreamRangedDescription);
        for (size_t r = 0; r < count; ++r) {
            VHostAudioStreamRangedDescription record;
            std::memcpy(&record, records.data() + r * sizeof(record), sizeof(record));
            // A record that is not linear PCM is still listed, but with 0 in place of the PCM
            // type.
            VSmartPtr<VMutableMediaType> type = VMutableMediaType::audioType(
                record.format.formatID == kVHostAudioFormatLinearPCM ? kVMediaTypePCM : 0);
            // A format may leave its rate at 0 and give a range instead; then the top of the range
            // is used, so 0 with a range of 8000 to 96000 becomes 96000. The comparison with the
            // nominal rate below is made in whole hertz, fractions cut off.
            double rate = record.format.sampleRate != 0 ? record.format.sampleRate : record.sampleRateRange.maximum;
            type->setInt64ForProperty(kVMediaTypeSampleRate, int64_t(rate));
            type->setInt64ForProperty(kVMediaTypeChannels, int64_t(record.format.channelsPerFrame));
            type->setInt64ForProperty(kVMediaTypeDepthBits, int64_t(record.format.bitsPerChannel));
            (int64_t(rate) == int64_t(nominal) ? atNominal : others)->addObject(type.get());
        }
    }
    atNominal->addObjectsFromArray(others.get());
    return atNominal;
}

VSmartPtr<VString> VCoreAudioDevice::description() const
{
    return VString::stringWithFormat(VSTR("VCoreAudioDevice: name: %N, ID: %u, UID: %N\n"), m_name.get(),
        unsigned(m_deviceID), m_uid.get());
}

VSmartPtr<VArray> VCoreAudioDevices::devices()
{
    VHostAudioObjectPropertyAddress address { kVHostAudioHardwarePropertyDevices, kVHostAudioObjectPropertyScopeGlobal, 0 };
    std::vector<uint8_t> bytes;
    if (!readBytes(kDevicesModule, kVHostAudioObjectSystemObject, address, &bytes))
        return nullptr;
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    // The condition checks that a full identifier remains, so a leftover of fewer than four bytes
    // is ignored.
    for (size_t i = 0; i + sizeof(uint32_t) <= bytes.size(); i += sizeof(uint32_t)) {
        uint32_t id;
        std::memcpy(&id, bytes.data() + i, sizeof(id));
        // Each construction queries the hardware for two strings, so listing costs more than the
        // single read above.
        list->addObject(newObject<VCoreAudioDevice>(id).get());
    }
    return list;
}

VSmartPtr<VAudioDevice> VCoreAudioDevices::defaultDevice(uint32_t selector)
{
    VHostAudioObjectPropertyAddress address { selector, kVHostAudioObjectPropertyScopeGlobal, 0 };
    uint32_t id = 0;
    uint32_t size = sizeof(id);
    int32_t status = VHostAudioObjectGetPropertyData(kVHostAudioObjectSystemObject, &address, &size, &id);
    if (status != 0) {
        logMessage(kDevicesModule, this, 3, "AudioObjectGetPropertyData() error %d.", status);
        return nullptr;
    }
    // A new object on every call: compare devices by deviceID or uid, not by pointer. If the
    // hardware reports identifier 0, the result is an object without name or uid, not null.
    return newObject<VCoreAudioDevice>(id);
}

VSmartPtr<VAudioDevice> VCoreAudioDevices::defaultInputDevice()
{
    return defaultDevice(kVHostAudioHardwarePropertyDefaultInputDevice);
}

VSmartPtr<VAudioDevice> VCoreAudioDevices::defaultOutputDevice()
{
    return defaultDevice(kVHostAudioHardwarePropertyDefaultOutputDevice);
}

V_REGISTER_CLASS(VCoreAudioDevice)
V_REGISTER_IMPLEMENTATION(VCoreAudioDevices, VAudioDevices, 1)
