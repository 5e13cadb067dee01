/*
 * Lets OpenSSL read and write through foundation streams by supplying the callbacks of a custom
 * BIO. newBIO stores this object in the BIO's data pointer, and the read and write callbacks fetch
 * it back from there. Both clear the old retry flags, call the stream, and turn its result into a
 * byte count or -1, with a retry flag when the operation may be tried again. Success does not
 * reset m_lastStreamError, so it is of use only right after a failed call.
 */
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLBIO.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/threads/VRunLoop.h"

#include <openssl/bio.h>

#include <cstring>

VOpenSSLBIO::VOpenSSLBIO(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output)
    : m_input(input)
    , m_output(output)
    , m_asyncWriter(vCast<MOutputStreamAsyncWrite>(output.get()))
{
}

// Freeing a BIO still calls destroy through this table, so the BIOs must be gone before this
// object is.
VOpenSSLBIO::~VOpenSSLBIO()
{
    if (m_method)
        BIO_meth_free(m_method);
}

BIO* VOpenSSLBIO::newBIO()
{
    // The table is built once and shared by later BIOs; if its allocation fails, the next call
    // tries again.
    if (!m_method) {
        m_method = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "VOpenSSLBIO");
        if (!m_method)
            return nullptr;
        BIO_meth_set_write(m_method, write);
        BIO_meth_set_read(m_method, read);
        BIO_meth_set_puts(m_method, puts);
        BIO_meth_set_gets(m_method, gets);
        BIO_meth_set_ctrl(m_method, control);
        BIO_meth_set_create(m_method, create);
        BIO_meth_set_destroy(m_method, destroy);
    }
    BIO* bio = BIO_new(m_method);
    if (bio)
        BIO_set_data(bio, this);
    return bio;
}

int VOpenSSLBIO::read(BIO* bio, char* buffer, int length)
{
    VOpenSSLBIO* self = static_cast<VOpenSSLBIO*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!self || !self->m_input || length <= 0)
        return -1;
    uint64_t count = 0;
    // Blocking mode tries to fill the whole request, while the other mode takes what the stream
    // has.
    VResult result = self->m_blockingRead ? self->m_input->readFully(buffer, uint64_t(length), &count)
                                          : self->m_input->read(buffer, uint64_t(length), &count);
    if (count > uint64_t(length))
        count = uint64_t(length);
    switch (result.m_code) {
    case 0:
        return int(count);
    // Without blocking, 0 tells OpenSSL the data has ended. In blocking mode the end may come
    // midway: with 100 bytes asked and 40 received, 40 is returned, and only an end with no bytes
    // gives -1.
    case kVResultEOF:
        if (!self->m_blockingRead)
            return 0;
        if (count)
            return int(count);
        self->m_lastStreamError = kVResultEOF;
        return -1;
    case kVResultSocketEmpty:
        // Without this flag OpenSSL would take the -1 for a fatal error instead of a wish to read
        // again.
        BIO_set_retry_read(bio);
        self->m_lastStreamError = kVResultSocketEmpty;
        return -1;
    default:
        self->m_lastStreamError = result.m_code;
        return -1;
    }
}

int VOpenSSLBIO::write(BIO* bio, const char* bytes, int length)
{
    VOpenSSLBIO* self = static_cast<VOpenSSLBIO*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!self || !self->m_output || length < 0)
        return -1;
    VResult result = kVResultOK;
    VSocketOutputStream* socketOutput = self->m_retryWrite ? vCast<VSocketOutputStream>(self->m_output.get()) : nullptr;
    if (socketOutput) {
        uint64_t written = 0;
        result = socketOutput->writeAvailable(bytes, uint64_t(length), &written);
        // A partial write counts as success: if the socket takes 300 of 1000 bytes, 300 is
        // returned and OpenSSL offers the rest again. Taking 0 of 1000 falls through to the retry,
        // but an empty request returns 0 at once.
        if (result.m_code == 0 && (written || !length))
            return int(written);
        if (result.m_code == 0 || result.m_code == kVResultSocketInProgress) {
            // The write kind: the session's writer waits for room on the
            // socket once the session is free again, then writes once more.
            BIO_set_retry_write(bio);
            self->m_lastStreamError = kVResultSocketInProgress;
            return -1;
        }
        self->m_lastStreamError = result.m_code;
        return -1;
    }
    // Retry mode gets here only when the output is no socket stream.
    if (self->m_blockingWrite || self->m_retryWrite) {
        result = self->m_output->write(bytes, uint64_t(length));
    } else if (self->m_asyncWriter) {
        VSmartPtr<VRunLoop> runLoop = self->m_runLoop;
        result = self->m_asyncWriter->startAsyncWrite(runLoop, bytes, uint64_t(length), self->m_writeCompletion);
    } else {
        logMessage("VOpenSSLBIO", self, 3, "write react on read");
        result = self->m_output->write(bytes, uint64_t(length));
    }
    // These calls report no byte count, so success stands for the full length, even if an
    // asynchronous write completes later.
    if (result.m_code == 0)
        return length;
    if (result.m_code == kVResultSocketInProgress) {
        // The read kind of retry, as the session's callers expect it.
        BIO_set_retry_read(bio);
        self->m_lastStreamError = kVResultSocketInProgress;
        return -1;
    }
    self->m_lastStreamError = result.m_code;
    return -1;
}

int VOpenSSLBIO::puts(BIO* bio, const char* text)
{
    return write(bio, text, int(strlen(text)));
}

int VOpenSSLBIO::gets(BIO*, char*, int)
{
    return -1;
}

// Nothing is buffered here, so a flush has no work, but it must report success or OpenSSL fails
// the handshake.
long VOpenSSLBIO::control(BIO*, int command, long, void*)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int VOpenSSLBIO::create(BIO* bio)
{
    // OpenSSL refuses to read or write a BIO that is not marked initialised. This runs inside
    // BIO_new, before newBIO sets the data pointer, so the owner cannot be used here.
    BIO_set_init(bio, 1);
    return 1;
}

// The streams belong to the VOpenSSLBIO, so there is nothing to free.
int VOpenSSLBIO::destroy(BIO* bio)
{
    BIO_set_init(bio, 0);
    return 1;
}
