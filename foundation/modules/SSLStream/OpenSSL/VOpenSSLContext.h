#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VOpenSSLHelper;
typedef struct ssl_ctx_st SSL_CTX;

// Client start flags that act on the context. 0x1 used to ask for anonymous
// cipher suites; they are never offered, so it changes nothing here.
inline constexpr int32_t kVSSLFlagAllowAnonymous = 0x1;
inline constexpr int32_t kVSSLFlagNoCompression = 0x2;
inline constexpr int32_t kVSSLFlagDontInsertEmptyFragments = 0x8;
inline constexpr int32_t kVSSLFlagSkipVerification = 0x10;
inline constexpr int32_t kVSSLFlagAllCiphers = 0x20;
inline constexpr int32_t kVSSLFlagAllowSSLv3 = 0x80;
inline constexpr int32_t kVSSLFlagNoTLSv1 = 0x200;
inline constexpr int32_t kVSSLFlagNoTLSv1_1 = 0x400;
inline constexpr int32_t kVSSLFlagRefuseLegacyRenegotiation = 0x800;

// One library context, set up either for a client (options and cipher list
// from the start flags, no verification by the library, the built-in roots
// as its whole trust store) or for a server (a certificate chain and a key
// given as PEM). A context is made for one stream pair start and used by one
// session, whose mutex covers every library call on it. Log lines go to the
// module "VOpenSSLContext".
class VOpenSSLContext : public VObject {
    V_OBJECT(VOpenSSLContext, VObject)
public:
    VOpenSSLContext();
    ~VOpenSSLContext() override;

    // 0, or -12000 when the library context cannot be made or a built-in root
    // cannot be parsed.
    VResult initClient(int32_t flags);
    // 0, or -1 when the chain or the key cannot be used.
    VResult initServer(int32_t flags, const VSmartPtr<VData>& certificateChain, const VSmartPtr<VData>& privateKey);
    // 0, or -1 with the library's error queue cleared.
    VResult useCertificateChain(const VSmartPtr<VData>& pem);

    SSL_CTX* context() const { return m_ctx; }

    // The roots every client context trusts, in order, as PEM texts.
    static uint64_t builtInRootCount();
    static const char* builtInRootPEM(uint64_t index);

private:
    SSL_CTX* m_ctx = nullptr;
    VSmartPtr<VOpenSSLHelper> m_openSSLHelper;
};
