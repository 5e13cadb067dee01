/*
 * Wraps another output stream but passes on nothing except close: both write calls answer an error
 * at once and touch neither their arguments nor the wrapped stream.
 */
#include "foundation/modules/HTTPProto/VHTTPChunkedOutputStream.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"

VHTTPChunkedOutputStream::~VHTTPChunkedOutputStream() = default;

VSmartPtr<VHTTPChunkedOutputStream> VHTTPChunkedOutputStream::initWithStream(const VSmartPtr<VOutputStream>& stream)
{
    VSmartPtr<VHTTPChunkedOutputStream> chunked = newObject<VHTTPChunkedOutputStream>();
    chunked->m_stream = stream;
    return chunked;
}

VResult VHTTPChunkedOutputStream::write(const void*, uint64_t)
{
    return kVResultFail;
}

VResult VHTTPChunkedOutputStream::writeData(const VData*)
{
    return kVResultNotImplemented;
}

void VHTTPChunkedOutputStream::close()
{
    // The wrapped stream can be null, as the default constructor sets none.
    if (m_stream)
        m_stream->close();
    VOutputStream::close();
}

V_REGISTER_CLASS(VHTTPChunkedOutputStream)
