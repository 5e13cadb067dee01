#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLCertificate.h"
#include "foundation/text/VString.h"
#include "fuzz/VFuzzLog.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Every view of a certificate must answer without harm; the encoding of a
// certificate read from DER must read back to itself, and its digest and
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
    // What a rejected certificate logs would otherwise gather in the
    // logger's memory of recent lines, input after input.
    static const bool silenced = (vfuzz::silenceLogger(), true);
    (void)silenced;
    if (VSmartPtr<VOpenSSLCertificate> fromPEM = VOpenSSLCertificate::certificateWithPEMBytes(data, size))
        inspect(fromPEM.get());

    const unsigned char* cursor = data;
    X509* x509 = d2i_X509(nullptr, &cursor, long(size));
    if (x509) {
        VSmartPtr<VOpenSSLCertificate> fromDER = VOpenSSLCertificate::certificateAdoptingX509(x509);
        inspect(fromDER.get());
        // The encoding given out is canonical: an input whose padding bits or
        // other free choices differ comes back in the one encoding, and that
        // encoding read again comes back unchanged.
        if (VSmartPtr<VData> der = fromDER->derData()) {
            const unsigned char* again = der->bytes();
            X509* reread = d2i_X509(nullptr, &again, long(der->length()));
            if (!reread)
                abort();
            VSmartPtr<VOpenSSLCertificate> second = VOpenSSLCertificate::certificateAdoptingX509(reread);
            VSmartPtr<VData> secondDER = second->derData();
            if (!secondDER || secondDER->length() != der->length()
                || memcmp(secondDER->bytes(), der->bytes(), der->length()) != 0)
                abort();
        }
    }
    // OpenSSL keeps this thread's error queue, and the text buffers of its
    // entries for reuse, until the thread ends: a bounded cache, which grows
    // whenever an input's errors need a longer text than any before. Letting
    // the state go here frees it with the input that made it.
    ERR_clear_error();
    OPENSSL_thread_stop();
    return 0;
}
