#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VData;
class VMutableArray;
class VString;

// A read-only view of one X.509 certificate: its names, its DNS alternative
// names, its SHA-1 digest and fingerprint and its DER encoding. Every
// operation answers a new object or null when the part is missing or cannot
// be converted. Views never change their certificate and may be read from any
// thread while it lives.
class VSSLCertificate : public VObject {
    V_OBJECT(VSSLCertificate, VObject)
public:
    // The subject public key in the library's encoding (for RSA the PKCS#1
    // RSAPublicKey structure).
    virtual VSmartPtr<VData> publicKey() const = 0;
    // The subject name on one line.
    virtual VSmartPtr<VString> subjectName() const = 0;
    // The subject's first common name.
    virtual VSmartPtr<VString> commonName() const = 0;
    // The DNS names among the subject alternative names, in extension order;
    // null when there are none.
    virtual VSmartPtr<VMutableArray> subjectAltNames() const = 0;
    virtual VSmartPtr<VString> issuerName() const = 0;
    virtual VSmartPtr<VString> issuerCommonName() const = 0;
    // The SHA-1 digest of the DER encoding, 20 bytes.
    virtual VSmartPtr<VData> digest() const = 0;
    // The digest as lower-case hexadecimal pairs separated by ":".
    virtual VSmartPtr<VString> fingerprint() const;
    virtual VSmartPtr<VData> derData() const = 0;

protected:
    VSSLCertificate() = default;
    ~VSSLCertificate() override = default;
};
