/*
 * Gives TLS input streams a default wait that fails at once, whatever the timeout.
 */
#include "foundation/modules/SSLStream/OpenSSL/VSSLStream.h"

VResult VSSLInputStream::waitReadable(double)
{
    return kVResultFail;
}
