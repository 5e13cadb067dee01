#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/modules/HTTPProto/VHTTPProtectionSpace.h"
#include "foundation/text/VString.h"

#include <cstdint>

class VHTTPCredential;

// A challenge of an HTTP server (a 401 response) for a protection space. A
// generic connection hands it to its listeners, which answer with a
// credential; the subclasses turn that credential into the value of an
// "Authorization" field. Challenges take no lock: they live on the thread of
// the connection that made them (the main thread).
class VHTTPAuthChallenge : public VObject {
    V_OBJECT(VHTTPAuthChallenge, VObject)
public:
    explicit VHTTPAuthChallenge(const VSmartPtr<VHTTPProtectionSpace>& space = nullptr);
    ~VHTTPAuthChallenge() override;

    VSmartPtr<VHTTPProtectionSpace> protectionSpace() const { return m_protectionSpace; }

private:
    VSmartPtr<VHTTPProtectionSpace> m_protectionSpace;
};

// The Basic scheme: the user and password in Base64.
class VHTTPBasicAuthChallenge : public VHTTPAuthChallenge {
    V_OBJECT(VHTTPBasicAuthChallenge, VHTTPAuthChallenge)
public:
    explicit VHTTPBasicAuthChallenge(const VSmartPtr<VHTTPProtectionSpace>& space = nullptr);
    ~VHTTPBasicAuthChallenge() override;

    static VSmartPtr<VHTTPBasicAuthChallenge> challengeWithProtectionSpace(
        const VSmartPtr<VHTTPProtectionSpace>& space);

    // 0 and "Basic " with the Base64 of user ":" password in UTF-8; -1 with
    // the value untouched when user or password is missing.
    [[nodiscard]] VResult authorizationValue(const VSmartPtr<VHTTPCredential>& credential,
        VSmartPtr<VString>* value) const;
};

// The Digest scheme with MD5 or MD5-sess and the quality of protection
// "auth" (or none). Each computed answer takes a fresh client nonce from the
// random source and counts the nonce once more, from 1.
class VHTTPDigestAuthChallenge : public VHTTPAuthChallenge {
    V_OBJECT(VHTTPDigestAuthChallenge, VHTTPAuthChallenge)
public:
    VHTTPDigestAuthChallenge() = default;
    VHTTPDigestAuthChallenge(const VSmartPtr<VHTTPProtectionSpace>& space, const VSmartPtr<VString>& realm,
        const VSmartPtr<VString>& qop, const VSmartPtr<VString>& nonce, const VSmartPtr<VString>& algorithm);
    ~VHTTPDigestAuthChallenge() override;

    static VSmartPtr<VHTTPDigestAuthChallenge> challengeWithProtectionSpace(
        const VSmartPtr<VHTTPProtectionSpace>& space, const VSmartPtr<VString>& realm, const VSmartPtr<VString>& qop,
        const VSmartPtr<VString>& nonce, const VSmartPtr<VString>& algorithm);

    // 0 and the field value for the method and request target; -1 with the
    // value untouched for a missing realm, nonce, user or password, another
    // algorithm, another quality of protection, or no random bytes.
    [[nodiscard]] VResult authorizationValue(const VSmartPtr<VString>& method, const VSmartPtr<VString>& requestURI,
        const VSmartPtr<VHTTPCredential>& credential, VSmartPtr<VString>* value);

    VSmartPtr<VString> realm() const { return m_realm; }
    VSmartPtr<VString> qop() const { return m_qop; }
    VSmartPtr<VString> nonce() const { return m_nonce; }
    int32_t nonceCount() const { return m_nonceCount; }
    VSmartPtr<VString> algorithm() const { return m_algorithm; }

    // The client nonce of the last answer (for checks of the answer).
    VSmartPtr<VString> lastClientNonce() const { return m_lastClientNonce; }

private:
    VSmartPtr<VString> m_realm;
    VSmartPtr<VString> m_qop;
    VSmartPtr<VString> m_nonce;
    int32_t m_nonceCount = 1;
    VSmartPtr<VString> m_algorithm;
    VSmartPtr<VString> m_lastClientNonce;
};
