#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VArray;
class VMediaSample;
class VOutputStream;

// The name under which media writers answer.
class VMediaMuxer : public MObject {
    V_INTERFACE(VMediaMuxer, MObject)
};

// Records media into a byte stream that VVideoInFromStream reads back: a
// header of the media types, [u32 length][message: field 0 once per type],
// then each sample as [u32 length][sample message] (little-endian lengths,
// the messages in the tagged binary coding). The stream has no end marker.
//
// Used on one thread at a time. The header goes out with the first sample
// and counts as written only once all of it was written.
class VGenericMuxer : public VObject, public VMediaMuxer {
    V_OBJECT(VGenericMuxer, VObject, VMediaMuxer)
public:
    VGenericMuxer();
    ~VGenericMuxer() override;

    virtual VResult setOutputStream(const VSmartPtr<VOutputStream>& stream);
    // The types of the header, in order; null gives an empty header.
    virtual VResult setTypes(const VSmartPtr<VArray>& types);
    // The header first (once), then the sample; 0 or the first failure.
    virtual VResult writeSample(VMediaSample* sample);

private:
    VResult writeHeader();
    VResult writeMessage(const uint8_t* bytes, uint64_t length);

    VSmartPtr<VOutputStream> m_stream;
    VSmartPtr<VArray> m_types;
    bool m_headerWritten = false;
};
