#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLCertificate.h"
#include "foundation/text/VString.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Every view of a certificate must answer without harm; the encoding of a
// certificate read from DER must be that DER again, and its digest and
// fingerprint must have their fixed sizes.
void inspect(VOpenSSLCertificate* certificate)
{
    certificate->publicKey();
    certificate->subjectName();
    certificate->commonName();
    if (VSmartPtr<VMutableArray> names = certificate->subjectAltNames()) {
        if (names->count() == 0)
            abort();
    }
    certificate->issuerName();
    certificate->issuerCommonName();
    VSmartPtr<VData> digest = certificate->digest();
    VSmartPtr<VString> fingerprint = certificate->fingerprint();
    if (digest && (digest->length() != 20 || fingerprint->length() != 59))
        abort();
    certificate->derData();
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (VSmartPtr<VOpenSSLCertificate> fromPEM = VOpenSSLCertificate::certificateWithPEMBytes(data, size))
        inspect(fromPEM.get());

    const unsigned char* cursor = data;
    X509* x509 = d2i_X509(nullptr, &cursor, long(size));
    if (x509) {
        VSmartPtr<VOpenSSLCertificate> fromDER = VOpenSSLCertificate::certificateAdoptingX509(x509);
        inspect(fromDER.get());
        VSmartPtr<VData> der = fromDER->derData();
        size_t consumed = size_t(cursor - data);
        // The library keeps the bytes it read, so they come back unchanged.
        if (der && (der->length() != consumed || memcmp(der->bytes(), data, consumed) != 0))
            abort();
    }
    ERR_clear_error();
    return 0;
}
