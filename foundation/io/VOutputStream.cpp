/*
 * Keeps the closed flag, the byte count and the write timeout behind one mutex, so a thread sees
 * each value whole while another changes it.
 */
#include "foundation/io/VOutputStream.h"


void VOutputStream::close()
{
    VMutexLocker lock(m_streamMutex);
    m_closed = true;
}

void VOutputStream::setTimeout(double seconds)
{
    VMutexLocker lock(m_streamMutex);
    m_writeTimeout = seconds;
}

void VOutputStream::cancel()
{
    // Sets the flag itself, so an override of close does not run.
    VMutexLocker lock(m_streamMutex);
    m_closed = true;
}

bool VOutputStream::isClosed()
{
    VMutexLocker lock(m_streamMutex);
    return m_closed;
}

uint64_t VOutputStream::bytesWritten()
{
    VMutexLocker lock(m_streamMutex);
    return m_bytesWritten;
}

double VOutputStream::writeTimeout()
{
    VMutexLocker lock(m_streamMutex);
    return m_writeTimeout;
}

void VOutputStream::addBytesWritten(uint64_t count)
{
    VMutexLocker lock(m_streamMutex);
    m_bytesWritten += count;
}
