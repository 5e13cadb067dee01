/*
 * Builds, copies and codes timed media samples. The factories fill a sample from a type, a payload
 * and a time, and keep the flag for "has a time" in step with that time. encode and decode mirror
 * each other field by field: the flags come first because they decide whether a time follows.
 * Attachments travel as a nested message of key and value pairs, while the type is left to the
 * caller on both sides.
 */
#include "media/core/VMediaSample.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

// Starts with an empty payload, so the factories can skip a null buffer and still give a sample
// that has one.
VMediaSample::VMediaSample()
    : m_buffer(newObject<VMediaSampleBuffer>())
{
}

VMediaSample::~VMediaSample() = default;

VSmartPtr<VMediaSample> VMediaSample::sampleWithType(VMediaType* type, VMediaSampleBuffer* buffer, uint64_t flags,
    const VDictionary* attachments, double time)
{
    VSmartPtr<VMediaSample> sample = newObject<VMediaSample>();
    sample->m_type = type;
    if (buffer)
        sample->m_buffer = buffer;
    // Copied so that later changes to the caller's dictionary do not show in the sample.
    if (attachments)
        sample->m_attachments = VMutableDictionary::dictionaryWithDictionary(attachments);
    sample->m_time = time;
    // Flags 0x40 with time 1.5 become 0x48; with time -1.0 they stay 0x40.
    sample->m_flags = time >= 0 ? (flags | kVMediaSampleFlagHasTime) : flags;
    return sample;
}

VSmartPtr<VMediaSample> VMediaSample::sampleWithType(VMediaType* type, const void* bytes, uint64_t length,
    uint64_t flags, const VDictionary* attachments, double time)
{
    VSmartPtr<VMediaSampleBuffer> buffer = newObject<VMediaSampleBuffer>(bytes, length);
    return sampleWithType(type, buffer.get(), flags, attachments, time);
}

double VMediaSample::time() const
{
    return (m_flags & kVMediaSampleFlagHasTime) ? m_time : -1.0;
}

VSmartPtr<VString> VMediaSample::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendFormat(VSTR("VMediaSample: %llu bytes, flags: %llu, %N"),
        (unsigned long long)(m_buffer ? m_buffer->length() : 0), (unsigned long long)m_flags, m_type.get());
    if (m_attachments)
        text->appendFormat(VSTR(", %N"), m_attachments.get());
    return text;
}

VSmartPtr<VObject> VMediaSample::mutableCopy() const
{
    VSmartPtr<VMutableMediaSample> copy = newObject<VMutableMediaSample>();
    copy->m_type = m_type;
    // The payload is duplicated, so writing into the copy leaves this sample's bytes alone; the
    // type object is shared.
    if (m_buffer)
        copy->m_buffer = newObject<VMediaSampleBuffer>(m_buffer->bytes(), m_buffer->length());
    copy->m_time = m_time;
    copy->m_flags = m_flags;
    return copy;
}

VResult VMediaSample::encode(MDataEncoder* encoder)
{
    // The low 32 bits of the flags are what travels; decode reads them back into the 64-bit field.
    V_RETURN_IF_FAILED(encoder->writeUInt32(uint32_t(m_flags), 0));
    // Writes the stored m_time rather than time(): with 0x10 alone, time() answers -1.0 although a
    // time may be stored.
    if (m_flags & (kVMediaSampleFlagHasTime | kVMediaSampleFlagSendTime))
        V_RETURN_IF_FAILED(encoder->writeDouble(m_time, 1));
    const uint8_t* bytes = m_buffer ? m_buffer->bytes() : nullptr;
    uint64_t length = m_buffer && bytes ? m_buffer->length() : 0;
    // Written even when the payload is empty or null, because decode reads field 3
    // unconditionally.
    V_RETURN_IF_FAILED(encoder->writeBytes(bytes, length, 3));
    if (m_attachments) {
        VSmartPtr<MDataEncoder> nested = encoder->createEncoder();
        VDictionaryCursor cursor(m_attachments.get(), true);
        VObject* key = nullptr;
        VObject* value = nullptr;
        int32_t pair = 0;
        while (cursor.nextPair(key, value)) {
            // The second pair, with pair at 1, puts its key in field 2 and its value in field 3.
            V_RETURN_IF_FAILED(nested->writeString(vCast<VString>(key), 2 * pair));
            V_RETURN_IF_FAILED(nested->writeObject(value, 2 * pair + 1));
            ++pair;
        }
        V_RETURN_IF_FAILED(encoder->writeEncoder(nested.get(), 4));
    }
    return kVResultOK;
}

// Fills the sample in place as fields are read, so a failure leaves the earlier ones already
// changed. m_type is not touched.
VResult VMediaSample::decode(MDataDecoder* decoder)
{
    uint32_t flags = 0;
    VResult result = decoder->readUInt32(&flags, 0, 0);
    if (result != kVResultOK)
        return result;
    m_flags = flags;
    // Must test the same flags as encode. When neither is set, m_time keeps its former value, -1.0
    // in a fresh sample.
    if (m_flags & (kVMediaSampleFlagHasTime | kVMediaSampleFlagSendTime)) {
        result = decoder->readDouble(&m_time, 1, 0);
        if (result != kVResultOK)
            return result;
    }
    VSmartPtr<VData> payload;
    result = decoder->readData(payload, 3, 0);
    if (result != kVResultOK)
        return result;
    m_buffer = newObject<VMediaSampleBuffer>(payload->bytes(), payload->length());
    // Attachments are optional; without field 4 the sample is complete here.
    if (decoder->occurrenceCount(4) > 0) {
        VSmartPtr<MDataDecoder> nested;
        result = decoder->readDecoder(nested, 4, 0);
        if (result != kVResultOK)
            return result;
        int64_t count = nested->fieldCount();
        // A field count of 4 gives the pairs 0/1 and 2/3; with 5, the last key has no value and is
        // left out.
        for (int64_t k = 0; 2 * k + 1 < count; ++k) {
            // Field numbers are int32_t, so larger ones are refused before the casts below could
            // change them.
            if (2 * k + 1 > INT32_MAX)
                return kVResultFail;
            VSmartPtr<VString> key;
            result = nested->readString(key, int32_t(2 * k), 0);
            if (result != kVResultOK)
                return result;
            VSmartPtr<VObject> value;
            result = nested->readObject(value, int32_t(2 * k + 1), 0);
            if (result != kVResultOK)
                return result;
            // Created with the first pair, so an empty nested message leaves it null. Existing
            // attachments are kept and added to.
            if (!m_attachments)
                m_attachments = VMutableDictionary::dictionary();
            m_attachments->setObjectForKey(value, key);
        }
    }
    return kVResultOK;
}

VMutableMediaSample::VMutableMediaSample() = default;

VSmartPtr<VMutableMediaSample> VMutableMediaSample::sampleWithType(VMediaType* type, VMediaSampleBuffer* buffer,
    uint64_t flags, double time)
{
    VSmartPtr<VMutableMediaSample> sample = newObject<VMutableMediaSample>();
    sample->m_type = type;
    if (buffer)
        sample->m_buffer = buffer;
    sample->m_flags = flags;
    // Has to follow the assignment of the flags, since it corrects 0x8 in them: flags 0x8 with
    // time -1.0 end as 0.
    sample->setTime(time);
    return sample;
}

void VMutableMediaSample::setType(VMediaType* type)
{
    m_type = type;
}

void VMutableMediaSample::setTime(double time)
{
    m_time = time;
    // A NaN time fails this comparison and clears the flag as a negative one does.
    if (time >= 0)
        m_flags |= kVMediaSampleFlagHasTime;
    else
        m_flags &= ~uint64_t(kVMediaSampleFlagHasTime);
}

void VMutableMediaSample::setBuffer(VMediaSampleBuffer* buffer)
{
    // Null is accepted; encode, mutableCopy, setLength and the descriptions check for it.
    m_buffer = buffer;
}

void VMutableMediaSample::setLength(uint64_t length)
{
    if (!m_buffer)
        m_buffer = newObject<VMediaSampleBuffer>();
    // Resizes the buffer object itself, so other holders of the same buffer see the new length
    // too.
    m_buffer->setLength(length);
}

void VMutableMediaSample::setAttachmentForKey(VObject* object, VString* key)
{
    if (!m_attachments)
        m_attachments = VMutableDictionary::dictionary();
    m_attachments->setObjectForKey(object, key);
}

VSmartPtr<VString> VMutableMediaSample::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendFormat(VSTR("VMutableMediaSample %llu %N"), (unsigned long long)(m_buffer ? m_buffer->length() : 0),
        m_type.get());
    // Gives the number of attachments, where the base class prints their content.
    if (m_attachments)
        text->appendFormat(VSTR(" attch: %lld"), (long long)m_attachments->count());
    return text;
}
