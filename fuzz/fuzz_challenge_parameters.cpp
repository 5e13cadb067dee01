#include "foundation/modules/HTTPProto/VHTTPAuthChallenge.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionGeneric.h"
#include "foundation/modules/HTTPProto/VHTTPCredential.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

}

// A "WWW-Authenticate" value from any bytes: its parameters are always a
// dictionary of strings, and a challenge made from them either answers with
// a Digest value or refuses without changing the value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VSmartPtr<VString> value = VString::stringWithBytes(data, size, kVStringEncodingUTF8);
    if (!value)
        return 0;
    VSmartPtr<VMutableDictionary> parameters = VHTTPConnectionGeneric::parseChallengeParameters(value);
    check(parameters != nullptr);
    VSmartPtr<VHTTPDigestAuthChallenge> challenge = VHTTPDigestAuthChallenge::challengeWithProtectionSpace(nullptr,
        parameters->objectForKeyAsString(VSTR("realm")), parameters->objectForKeyAsString(VSTR("qop")),
        parameters->objectForKeyAsString(VSTR("nonce")), parameters->objectForKeyAsString(VSTR("algorithm")));
    VSmartPtr<VString> answer;
    VResult result = challenge->authorizationValue(VSTR("GET"), VSTR("/"),
        VHTTPCredential::credentialWithUser(VSTR("user"), VSTR("password")), &answer);
    check(result == kVResultOK ? answer && answer->hasPrefix(VSTR("Digest ")) : !answer);
    return 0;
}
