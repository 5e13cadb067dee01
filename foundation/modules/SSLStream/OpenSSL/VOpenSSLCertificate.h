#pragma once

#include "foundation/modules/SSLStream/OpenSSL/VSSLCertificate.h"

typedef struct x509_st X509;

// The certificate view over a library X509. A view made with
// certificateWithX509 only borrows the certificate (a member of a session's
// peer chain) and must not outlive it; the other makers own their reference.
// Log lines go to the module "VOpenSSLCertificate".
class VOpenSSLCertificate : public VSSLCertificate {
    V_OBJECT(VOpenSSLCertificate, VSSLCertificate)
public:
    VOpenSSLCertificate(X509* x509, bool owned);
    ~VOpenSSLCertificate() override;

    // A view that does not own the certificate.
    static VSmartPtr<VOpenSSLCertificate> certificateWithX509(X509* x509);
    // A view that takes over the caller's reference.
    static VSmartPtr<VOpenSSLCertificate> certificateAdoptingX509(X509* x509);
    // An owning view of the first certificate in the PEM text, or null.
    static VSmartPtr<VOpenSSLCertificate> certificateWithPEM(const VSmartPtr<VData>& pem);
    static VSmartPtr<VOpenSSLCertificate> certificateWithPEMBytes(const void* bytes, uint64_t length);

    X509* x509() const { return m_x509; }

    VSmartPtr<VData> publicKey() const override;
    VSmartPtr<VString> subjectName() const override;
    VSmartPtr<VString> commonName() const override;
    VSmartPtr<VMutableArray> subjectAltNames() const override;
    VSmartPtr<VString> issuerName() const override;
    VSmartPtr<VString> issuerCommonName() const override;
    VSmartPtr<VData> digest() const override;
    VSmartPtr<VData> derData() const override;

private:
    X509* m_x509;
    bool m_owned;
};
