/*
 * Computes the value of an HTTP "Authorization" field from a credential, either as Basic or as
 * Digest. Both schemes check their inputs first and write the caller's value last, so a failure
 * leaves it untouched. The Digest path draws a client nonce, hashes user, realm and password,
 * hashes method and target, and joins both hashes with the server's nonce into the response. A
 * Digest object carries state from one answer to the next: its nonce count and last client nonce
 * move on only once an answer has been built, while a new object counts from 1 again.
 */
#include "foundation/modules/HTTPProto/VHTTPAuthChallenge.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VGUID.h"
#include "foundation/modules/HTTPProto/VHTTPCredential.h"
#include "foundation/modules/HTTPProto/VHTTPProtectionSpace.h"
#include "foundation/runtime/crypto/VBase64.h"
#include "foundation/runtime/crypto/VMD5.h"
#include "foundation/runtime/crypto/VRandomStream.h"

namespace {

constexpr const char* kDigestModule = "VHTTPDigestAuthChallenge";

// The hexadecimal text of one hash, not its raw bytes, is what the next hash takes in, as the
// Digest scheme demands.
VSmartPtr<VString> md5Hex(const VSmartPtr<VString>& text)
{
    return VMD5::hexDigestOfString(text.get(), false);
}

// The client nonce: sixteen bytes of the random source in the GUID text form.
VSmartPtr<VString> newClientNonce()
{
    VSmartPtr<VRandomStream> random = VRandomStream::create();
    if (!random)
        return nullptr;
    uint8_t bytes[VGUID::kByteCount];
    uint64_t count = 0;
    // A short read counts as a failure too: the buffer starts uninitialised, so the rest of it
    // would otherwise go into the nonce as whatever the stack held.
    if (random->readFully(bytes, VGUID::kByteCount, &count) < 0 || count != VGUID::kByteCount)
        return nullptr;
    return newObject<VGUID>(bytes)->string();
}

}

VHTTPAuthChallenge::VHTTPAuthChallenge(const VSmartPtr<VHTTPProtectionSpace>& space)
    : m_protectionSpace(space)
{
}

VHTTPAuthChallenge::~VHTTPAuthChallenge() = default;

VHTTPBasicAuthChallenge::VHTTPBasicAuthChallenge(const VSmartPtr<VHTTPProtectionSpace>& space)
    : VHTTPAuthChallenge(space)
{
}

VHTTPBasicAuthChallenge::~VHTTPBasicAuthChallenge() = default;

VSmartPtr<VHTTPBasicAuthChallenge> VHTTPBasicAuthChallenge::challengeWithProtectionSpace(
    const VSmartPtr<VHTTPProtectionSpace>& space)
{
    return newObject<VHTTPBasicAuthChallenge>(space);
}

VResult VHTTPBasicAuthChallenge::authorizationValue(const VSmartPtr<VHTTPCredential>& credential,
    VSmartPtr<VString>* value) const
{
    // Only missing strings are refused. An empty password passes, and "bob" then encodes as
    // "bob:".
    if (!credential || !credential->user() || !credential->password())
        return kVResultFail;
    VSmartPtr<VMutableString> text = VMutableString::stringWithString(credential->user());
    text->appendCString(":");
    text->appendString(credential->password());
    // The colon joins the two before encoding, so user "bob" with password "pw" becomes "bob:pw"
    // and the answer reads "Basic Ym9iOnB3".
    VSmartPtr<VData> bytes = text->dataUsingEncoding(kVStringEncodingUTF8);
    VSmartPtr<VMutableString> answer = VMutableString::stringWithCString("Basic ");
    answer->appendString(base64EncodeToString(bytes.get()));
    // A caller may pass null to learn only whether the credential can be answered.
    if (value)
        *value = answer->copyAsString();
    return kVResultOK;
}

VHTTPDigestAuthChallenge::VHTTPDigestAuthChallenge(const VSmartPtr<VHTTPProtectionSpace>& space,
    const VSmartPtr<VString>& realm, const VSmartPtr<VString>& qop, const VSmartPtr<VString>& nonce,
    const VSmartPtr<VString>& algorithm)
    : VHTTPAuthChallenge(space)
    , m_realm(realm)
    , m_qop(qop)
    , m_nonce(nonce)
    , m_algorithm(algorithm)
{
}

VHTTPDigestAuthChallenge::~VHTTPDigestAuthChallenge() = default;

VSmartPtr<VHTTPDigestAuthChallenge> VHTTPDigestAuthChallenge::challengeWithProtectionSpace(
    const VSmartPtr<VHTTPProtectionSpace>& space, const VSmartPtr<VString>& realm, const VSmartPtr<VString>& qop,
    const VSmartPtr<VString>& nonce, const VSmartPtr<VString>& algorithm)
{
    return newObject<VHTTPDigestAuthChallenge>(space, realm, qop, nonce, algorithm);
}

VResult VHTTPDigestAuthChallenge::authorizationValue(const VSmartPtr<VString>& method,
    const VSmartPtr<VString>& requestURI, const VSmartPtr<VHTTPCredential>& credential, VSmartPtr<VString>* value)
{
    if (!m_realm || !m_nonce || !credential || !credential->user() || !credential->password() || !method
        || !requestURI)
        return kVResultFail;
    // The client nonce is drawn before any hashing because the md5-sess form needs it in the first
    // hash, and the same text must appear in the response hash and in the field.
    VSmartPtr<VString> cnonce = newClientNonce();
    if (!cnonce)
        return kVResultFail;

    VSmartPtr<VString> ha1 = md5Hex(VString::stringWithFormat(VSTR("%N:%N:%N"), credential->user().get(),
        m_realm.get(), credential->password().get()));
    if (m_algorithm) {
        // The comparison runs on a lower-case copy, so "MD5-Sess" is accepted as well. Without an
        // algorithm the plain MD5 hash above stands.
        VSmartPtr<VMutableString> algorithm = m_algorithm->lowercaseString();
        if (algorithm->compareCString("md5-sess") == 0) {
            ha1 = md5Hex(VString::stringWithFormat(VSTR("%N:%N:%N"), ha1.get(), m_nonce.get(), cnonce.get()));
        } else if (algorithm->compareCString("md5") != 0) {
            logMessage(kDigestModule, this, 3, "not implemented hash algorithm \"%N\".", m_algorithm.get());
            return kVResultFail;
        }
    }
    // Only the exact text "auth" passes. The form "auth-int" also hashes the body, which this
    // method is not given.
    if (m_qop && m_qop->compareCString("auth") != 0) {
        logMessage(kDigestModule, this, 3, "ha2 for qop \"%N\" is not implemented.", m_qop.get());
        return kVResultFail;
    }
    // The target must be the same text that the request line carries, since the server hashes what
    // it received.
    VSmartPtr<VString> ha2 = md5Hex(VString::stringWithFormat(VSTR("%N:%N"), method.get(), requestURI.get()));

    VSmartPtr<VString> answer;
    if (m_qop) {
        // The server repeats this hash from the field's values, so count, client nonce and qop
        // must match those written below. The count is padded to eight digits: the first answer
        // uses 00000001.
        VSmartPtr<VString> response = md5Hex(VString::stringWithFormat(VSTR("%N:%N:%08d:%N:%N:%N"), ha1.get(),
            m_nonce.get(), m_nonceCount, cnonce.get(), m_qop.get(), ha2.get()));
        answer = VString::stringWithFormat(VSTR("Digest username=\"%N\", realm=\"%N\", nonce=\"%N\", uri=\"%N\", "
                                                "cnonce=\"%N\", nc=%08d, qop=\"%N\", response=\"%N\""),
            credential->user().get(), m_realm.get(), m_nonce.get(), requestURI.get(), cnonce.get(), m_nonceCount,
            m_qop.get(), response.get());
    } else {
        // Without a quality of protection the answer is the older form,
        // which carries no client nonce, count or qop.
        VSmartPtr<VString> response = md5Hex(
            VString::stringWithFormat(VSTR("%N:%N:%N"), ha1.get(), m_nonce.get(), ha2.get()));
        answer = VString::stringWithFormat(
            VSTR("Digest username=\"%N\", realm=\"%N\", nonce=\"%N\", uri=\"%N\", response=\"%N\""),
            credential->user().get(), m_realm.get(), m_nonce.get(), requestURI.get(), response.get());
    }
    if (!answer)
        return kVResultFail;
    // Reached only with a finished answer, so a failed call uses up no count. After the first
    // answer nonceCount() gives 2, the count that the next one will send.
    m_lastClientNonce = cnonce;
    ++m_nonceCount;
    if (value)
        *value = answer;
    return kVResultOK;
}

V_REGISTER_CLASS(VHTTPAuthChallenge)
V_REGISTER_CLASS(VHTTPBasicAuthChallenge)
V_REGISTER_CLASS(VHTTPDigestAuthChallenge)
