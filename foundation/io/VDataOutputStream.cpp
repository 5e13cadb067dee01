/*
 * Appends each write to the data object given at construction, which the caller can reach again
 * through data().
 */
#include "foundation/io/VDataOutputStream.h"

#include "foundation/containers/VData.h"

VDataOutputStream::VDataOutputStream(const VSmartPtr<VMutableData>& data) : m_data(data) { }

VDataOutputStream::~VDataOutputStream() = default;

VSmartPtr<VDataOutputStream> VDataOutputStream::outputStreamWithData(const VSmartPtr<VMutableData>& data)
{
    return newObject<VDataOutputStream>(data);
}

VSmartPtr<VMutableData> VDataOutputStream::data() const
{
    return m_data;
}

VResult VDataOutputStream::write(const void* bytes, uint64_t length)
{
    // Without a data object the bytes are dropped and the write still succeeds.
    if (length && m_data)
        m_data->appendBytes(bytes, length);
    return 0;
}
