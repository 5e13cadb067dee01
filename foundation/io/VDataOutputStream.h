#pragma once

#include "foundation/io/VOutputStream.h"
#include "foundation/base/VSmartPtr.h"

class VMutableData;

// An output stream that appends everything written to a data object it holds.
// Writes never fail and never block; like every output stream it may be used
// from any thread, but the data object belongs to the stream while it writes.
class VDataOutputStream : public VOutputStream {
    V_OBJECT(VDataOutputStream, VOutputStream)
public:
    explicit VDataOutputStream(const VSmartPtr<VMutableData>& data);
    ~VDataOutputStream() override;

    static VSmartPtr<VDataOutputStream> outputStreamWithData(const VSmartPtr<VMutableData>& data);

    VResult write(const void* bytes, uint64_t length) override;

    VSmartPtr<VMutableData> data() const;

private:
    VSmartPtr<VMutableData> m_data;
};
