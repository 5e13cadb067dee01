/*
 * Codes a list of windows as nested records. The list's encode gives each window an encoder of its
 * own and stores it as one more occurrence of field 0; decode counts those occurrences and reads
 * them back in order, each into a new VSampleWindowInfo. Both sides of the window record must keep
 * the same field numbers and types.
 */
#include "media/core/VSampleWindowList.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"

VSampleWindowInfo::VSampleWindowInfo() = default;

VSampleWindowInfo::VSampleWindowInfo(uint32_t windowNumber, bool storeType, int32_t layer, double x, double y,
    double width, double height, uint32_t ownerPID, uint32_t memoryUsage, VString* name)
    : windowNumber(windowNumber)
    , storeType(storeType)
    , layer(layer)
    , x(x)
    , y(y)
    , width(width)
    , height(height)
    , ownerPID(ownerPID)
    , memoryUsage(memoryUsage)
    , name(name)
{
}

VSampleWindowInfo::~VSampleWindowInfo() = default;

// Fields 0 to 7 are written even when zero; field 8 appears only when there is a name. memoryUsage
// is not part of the record.
VResult VSampleWindowInfo::encode(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(encoder->writeUInt32(windowNumber, 0));
    V_RETURN_IF_FAILED(encoder->writeUInt8(storeType ? 1 : 0, 1));
    // Carried as its bit pattern: -1 travels as 0xFFFFFFFF and the cast in decode restores it.
    V_RETURN_IF_FAILED(encoder->writeUInt32(uint32_t(layer), 2));
    // Narrowed to float, so a whole number above 16777216 may come back changed.
    V_RETURN_IF_FAILED(encoder->writeFloat(float(x), 3));
    V_RETURN_IF_FAILED(encoder->writeFloat(float(y), 4));
    V_RETURN_IF_FAILED(encoder->writeFloat(float(width), 5));
    V_RETURN_IF_FAILED(encoder->writeFloat(float(height), 6));
    V_RETURN_IF_FAILED(encoder->writeUInt32(ownerPID, 7));
    if (name)
        V_RETURN_IF_FAILED(encoder->writeString(name.get(), 8));
    return kVResultOK;
}

// Each read runs only while the ones before it succeeded, and fields read before a failure keep
// their new values.
VResult VSampleWindowInfo::decode(MDataDecoder* decoder)
{
    VResult result = decoder->readUInt32(&windowNumber, 0, 0);
    uint8_t store = 0;
    uint32_t layerBits = 0;
    float value = 0;
    if (result == kVResultOK && (result = decoder->readUInt8(&store, 1, 0)) == kVResultOK)
        storeType = store != 0;
    if (result == kVResultOK && (result = decoder->readUInt32(&layerBits, 2, 0)) == kVResultOK)
        layer = int32_t(layerBits);
    double* reals[] = { &x, &y, &width, &height };
    for (int i = 0; i < 4 && result == kVResultOK; ++i) {
        if ((result = decoder->readFloat(&value, 3 + i, 0)) == kVResultOK)
            *reals[i] = value;
    }
    if (result == kVResultOK)
        result = decoder->readUInt32(&ownerPID, 7, 0);
    if (result != kVResultOK)
        return result;
    // A missing name is no error; the member then stays as it was.
    if (decoder->occurrenceCount(8) > 0)
        return decoder->readString(name, 8, 0);
    return kVResultOK;
}

VSampleWindowList::VSampleWindowList() = default;

VSampleWindowList::VSampleWindowList(const VArray* windows)
    : m_windows(windows ? VMutableArray::arrayWithArray(windows) : nullptr)
{
}

VSampleWindowList::~VSampleWindowList() = default;

VResult VSampleWindowList::encode(MDataEncoder* encoder)
{
    // decode refuses a list without windows, so none is written.
    if (!m_windows || !m_windows->count())
        return kVResultFail;
    VResult result = kVResultOK;
    for (int64_t i = 0; i < m_windows->count(); ++i) {
        VSampleWindowInfo* window = vCast<VSampleWindowInfo>(m_windows->rawObjectAtIndex(i));
        if (!window)
            return kVResultFail;
        // A separate encoder keeps the window's fields 0 to 8 apart from field 0 of the list.
        VSmartPtr<MDataEncoder> nested = encoder->createEncoder();
        result = window->encode(nested.get());
        if (V_FAILED(result))
            return result;
        result = encoder->writeEncoder(nested.get(), 0);
        if (V_FAILED(result))
            return result;
    }
    return result;
}

VResult VSampleWindowList::decode(MDataDecoder* decoder)
{
    int32_t count = decoder->occurrenceCount(0);
    if (count <= 0)
        return kVResultFail;
    VSmartPtr<VMutableArray> windows = VMutableArray::array();
    for (int32_t i = 0; i < count; ++i) {
        VSmartPtr<MDataDecoder> nested;
        VResult result = decoder->readDecoder(nested, 0, i);
        if (result != kVResultOK)
            return result;
        VSmartPtr<VSampleWindowInfo> window = newObject<VSampleWindowInfo>();
        result = window->decode(nested.get());
        if (result != kVResultOK)
            return result;
        windows->addObject(window);
    }
    // Replaced only once all windows have been read, so a failure keeps the old list.
    m_windows = windows;
    return kVResultOK;
}

V_REGISTER_CLASS(VSampleWindowInfo)
V_REGISTER_CLASS(VSampleWindowList)
