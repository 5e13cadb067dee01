/*
 * Turns media types and samples into length-prefixed binary messages on an output stream. The
 * stream and the types are handed over first; the first writeSample then sends the message of
 * types ahead of its own, and later calls send just the sample. Each message is encoded completely
 * in memory before writeMessage puts it out, because its length has to precede it.
 */
#include "media/core/VGenericMuxer.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"

namespace {
constexpr char kModule[] = "VGenericMuxer";
}

VGenericMuxer::VGenericMuxer() = default;

VGenericMuxer::~VGenericMuxer() = default;

VResult VGenericMuxer::setOutputStream(const VSmartPtr<VOutputStream>& stream)
{
    m_stream = stream;
    return kVResultOK;
}

VResult VGenericMuxer::setTypes(const VSmartPtr<VArray>& types)
{
    m_types = types;
    return kVResultOK;
}

VResult VGenericMuxer::writeMessage(const uint8_t* bytes, uint64_t length)
{
    if (!m_stream)
        return kVResultFail;
    uint32_t count = uint32_t(length);
    // Lowest byte first: a length of 300 (0x12C) goes out as 2C 01 00 00.
    uint8_t prefix[4] = { uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24) };
    V_RETURN_IF_FAILED(m_stream->write(prefix, sizeof prefix));
    // A message of length 0 consists of the prefix alone.
    if (length)
        V_RETURN_IF_FAILED(m_stream->write(bytes, length));
    return kVResultOK;
}

VResult VGenericMuxer::writeHeader()
{
    VBinaryEncoder encoder;
    for (int64_t i = 0; m_types && i < m_types->count(); ++i) {
        VMediaType* type = vCast<VMediaType>(m_types->rawObjectAtIndex(i));
        if (!type)
            return kVResultFail;
        VSmartPtr<MDataEncoder> nested = encoder.createEncoder();
        V_RETURN_IF_FAILED(type->encode(nested.get()));
        // Every type goes under the same field number, so its place among the repeats is its place
        // in m_types.
        V_RETURN_IF_FAILED(encoder.writeEncoder(nested.get(), 0));
    }
    return writeMessage(encoder.bytes(), encoder.length());
}

VResult VGenericMuxer::writeSample(VMediaSample* sample)
{
    if (!sample)
        return kVResultInvalidArguments;
    if (!m_headerWritten) {
        V_RETURN_IF_FAILED(writeHeader());
        // From here on a later setTypes no longer reaches the stream.
        m_headerWritten = true;
    }
    VBinaryEncoder encoder;
    V_RETURN_IF_FAILED(sample->encode(&encoder));
    logMessage(kModule, this, 3, "sample length %d", int(encoder.length()));
    return writeMessage(encoder.bytes(), encoder.length());
}

V_REGISTER_CLASS(VGenericMuxer)
