#pragma once

#include "media/core/VVideoIn.h"

#include <cstdint>
#include <vector>

class VInputStream;
class VMutableArray;

// Reads back a stream that VGenericMuxer wrote: setStream reads the header of
// media types, readSample one sample after the other, each taken to be of the
// header's first type. Lengths above the maximum (64 MiB unless set) are
// refused before anything is allocated. Used on one thread at a time; raises
// no signals.
class VVideoInFromStream : public VVideoIn {
    V_OBJECT(VVideoInFromStream, VVideoIn)
public:
    static constexpr uint64_t kDefaultMaxLength = uint64_t(64) << 20;

    VVideoInFromStream();
    ~VVideoInFromStream() override;

    // Keeps the stream and reads its header; 0 or the failing step's result.
    virtual VResult setStream(const VSmartPtr<VInputStream>& stream);
    void setMaxLength(uint64_t length) { m_maxLength = length; }
    // Every type of the header, in order; null before a header held one.
    VSmartPtr<VArray> types() const;

    VSmartPtr<VArray> outputTypes() override;
    VResult setOutputType(VMediaType* type) override;
    VSmartPtr<VMediaType> outputType() override;
    VResult setState(int32_t state) override;
    // Not provided: samples come from readSample (-7).
    VResult currentSample(VSmartPtr<VMediaSample>& sample, bool* isNew) override;

    // The next sample; null at the end of the stream, on a failure or when
    // the header held no type.
    VSmartPtr<VMediaSample> readSample();

private:
    VResult readMessage(std::vector<uint8_t>& bytes);

    VSmartPtr<VInputStream> m_stream;
    VSmartPtr<VMutableArray> m_types;
    uint64_t m_maxLength = kDefaultMaxLength;
};
