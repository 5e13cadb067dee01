#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VOutputStream.h"

#include <cstdint>

class VData;

// An output stream over another one, reserved for writing a body in the
// chunked transfer coding. No writer of chunks exists yet: write answers -1
// without writing and writeData -7 (not implemented); nothing creates one.
// Closing it closes the stream under it.
class VHTTPChunkedOutputStream : public VOutputStream {
    V_OBJECT(VHTTPChunkedOutputStream, VOutputStream)
public:
    VHTTPChunkedOutputStream() = default;
    ~VHTTPChunkedOutputStream() override;

    static VSmartPtr<VHTTPChunkedOutputStream> initWithStream(const VSmartPtr<VOutputStream>& stream);

    VResult write(const void* bytes, uint64_t length) override;
    VResult writeData(const VData* data);
    void close() override;

private:
    VSmartPtr<VOutputStream> m_stream;
};
