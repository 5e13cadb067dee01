/*
 * Reads length-prefixed messages from an input stream and decodes them into media types and
 * samples. setStream has to come first: it takes the header message and leaves the stream at the
 * first sample. After that readSample moves on by one message per call and gives what it decodes
 * the header's first type. Both go through readMessage and so share the stream position.
 */
#include "media/core/VVideoInFromStream.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VInputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"

namespace {
constexpr char kModule[] = "VVideoInFromStream";
}

VVideoInFromStream::VVideoInFromStream() = default;

VVideoInFromStream::~VVideoInFromStream() = default;

VResult VVideoInFromStream::readMessage(std::vector<uint8_t>& bytes)
{
    if (!m_stream)
        return kVResultFail;
    uint8_t prefix[4];
    VResult result = m_stream->readFully(prefix, sizeof prefix, nullptr);
    if (result < 0)
        return result;
    // Little-endian: 2C 01 00 00 is 300. The bytes are widened before the shift, since 0x80 or
    // more shifted by 24 would overflow an int.
    uint64_t length = uint64_t(prefix[0]) | (uint64_t(prefix[1]) << 8) | (uint64_t(prefix[2]) << 16)
        | (uint64_t(prefix[3]) << 24);
    if (length > m_maxLength) {
        logMessage(kModule, this, 1, "message length %llu above %llu", (unsigned long long)length,
            (unsigned long long)m_maxLength);
        return kVResultFail;
    }
    bytes.resize(size_t(length));
    if (!length)
        return kVResultOK;
    return m_stream->readFully(bytes.data(), length, nullptr);
}

VResult VVideoInFromStream::setStream(const VSmartPtr<VInputStream>& stream)
{
    m_stream = stream;
    std::vector<uint8_t> bytes;
    V_RETURN_IF_FAILED(readMessage(bytes));
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    VResult result = decoder->setData(bytes.data(), bytes.size());
    VSmartPtr<VMutableArray> types = VMutableArray::array();
    // When setData failed the count is 0, so the loop is skipped and that failure is what the
    // method returns.
    int32_t count = result < 0 ? 0 : decoder->occurrenceCount(0);
    for (int32_t i = 0; i < count; ++i) {
        VSmartPtr<MDataDecoder> nested;
        result = decoder->readDecoder(nested, 0, i);
        if (result < 0)
            break;
        VSmartPtr<VMediaType> type = newObject<VMediaType>();
        result = type->decode(nested.get());
        if (result < 0)
            break;
        types->addObject(type.get());
    }
    // Types decoded ahead of a failing one are kept although the failure is returned; without any,
    // m_types stays as it was.
    if (types->count())
        m_types = types;
    return result;
}

VSmartPtr<VArray> VVideoInFromStream::types() const { return m_types; }

VSmartPtr<VArray> VVideoInFromStream::outputTypes()
{
    VSmartPtr<VMediaType> first = outputType();
    return first ? VArray::arrayWithObject(first.get()) : nullptr;
}

VResult VVideoInFromStream::setOutputType(VMediaType*) { return kVResultOK; }

VSmartPtr<VMediaType> VVideoInFromStream::outputType()
{
    if (!m_types || !m_types->count())
        return nullptr;
    return VSmartPtr<VMediaType>(vCast<VMediaType>(m_types->rawObjectAtIndex(0)));
}

VResult VVideoInFromStream::setState(int32_t) { return kVResultOK; }

VResult VVideoInFromStream::currentSample(VSmartPtr<VMediaSample>&, bool*) { return kVResultNotImplemented; }

// Without a type it returns before touching the stream. A message that was read whole but does not
// decode is used up, so the next call starts at the one after it.
VSmartPtr<VMediaSample> VVideoInFromStream::readSample()
{
    VSmartPtr<VMediaType> type = outputType();
    if (!type)
        return nullptr;
    std::vector<uint8_t> bytes;
    if (readMessage(bytes) < 0)
        return nullptr;
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    if (decoder->setData(bytes.data(), bytes.size()) < 0)
        return nullptr;
    VSmartPtr<VMutableMediaSample> sample = newObject<VMutableMediaSample>();
    sample->setType(type.get());
    if (sample->decode(decoder.get()) < 0)
        return nullptr;
    return sample;
}

V_REGISTER_CLASS(VVideoInFromStream)
