#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/modules/BinaryCoder/MDataCoding.h"

#include <cstdint>

class VDictionary;
class VMediaSampleBuffer;
class VMediaType;
class VMutableDictionary;
class VMutableMediaSample;
class VString;

// Sample flags.
enum : uint64_t {
    // The sample has a time.
    kVMediaSampleFlagHasTime = 0x8,
    // The sample carries its time on the wire (as 0x8 does).
    kVMediaSampleFlagSendTime = 0x10,
    // The AAC encoder resets its codec before this sample.
    kVMediaSampleFlagResetCodec = 0x40,
    // The video decoder skips this sample.
    kVMediaSampleFlagSkip = 0x80,
};

// One timed unit of media (a captured frame, a coded frame, a block of
// sound): its type, time in seconds (-1.0 for none), flags, optional
// attachments by name ("windowList", "latency", "rects") and its payload.
// Filled by one thread, then shared read-only. Its tagged binary form holds
// the flags (field 0), the time (field 1, only with flag 0x8 or 0x10), the
// payload (field 3) and the attachments (field 4: key k in field 2k, its
// value in field 2k + 1); the carrier sends the type separately.
class VMediaSample : public VObject, public MDataCoding {
    V_OBJECT(VMediaSample, VObject, MDataCoding)
public:
    VMediaSample();
    ~VMediaSample() override;

    // Holds type and buffer, a mutable copy of attachments when given, and
    // the flags with 0x8 added when time is 0 or more.
    static VSmartPtr<VMediaSample> sampleWithType(VMediaType* type, VMediaSampleBuffer* buffer, uint64_t flags,
        const VDictionary* attachments, double time);
    // The same over a new payload holding a copy of the bytes.
    static VSmartPtr<VMediaSample> sampleWithType(VMediaType* type, const void* bytes, uint64_t length,
        uint64_t flags, const VDictionary* attachments, double time);

    const VSmartPtr<VMediaType>& type() const { return m_type; }
    const VSmartPtr<VMediaSampleBuffer>& buffer() const { return m_buffer; }
    uint64_t flags() const { return m_flags; }
    const VSmartPtr<VMutableDictionary>& attachments() const { return m_attachments; }
    // The time when flag 0x8 is set, else -1.0.
    double time() const;

    VSmartPtr<VString> description() const override;
    // Same type, time and flags over a copy of the payload; no attachments.
    VSmartPtr<VObject> mutableCopy() const override;

    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

protected:
    VSmartPtr<VMediaType> m_type;
    double m_time = -1.0;
    uint64_t m_flags = 0;
    VSmartPtr<VMutableDictionary> m_attachments;
    VSmartPtr<VMediaSampleBuffer> m_buffer;
};

// The settable form; message decoders make an empty one (no type, time -1.0,
// flags 0, an empty payload), decode into it and set the type.
class VMutableMediaSample : public VMediaSample {
    V_OBJECT(VMutableMediaSample, VMediaSample)
public:
    VMutableMediaSample();

    // A null buffer makes a new empty one; flag 0x8 set exactly when time is
    // 0 or more.
    static VSmartPtr<VMutableMediaSample> sampleWithType(VMediaType* type, VMediaSampleBuffer* buffer, uint64_t flags,
        double time);

    void setType(VMediaType* type);
    // Sets or clears flag 0x8 with the time.
    void setTime(double time);
    void setFlags(uint64_t flags) { m_flags = flags; }
    void setBuffer(VMediaSampleBuffer* buffer);
    void setLength(uint64_t length);
    void setAttachmentForKey(VObject* object, VString* key);

    VSmartPtr<VString> description() const override;
};
