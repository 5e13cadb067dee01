/*
 * Keeps what is known of one session, so that it can outlast the protocol server that ran it. The
 * constructor copies the party id and email out of the server's parameters, and disconnect() later
 * drops the server, notes the time and adds up the connected time. Tokens leave the record as a
 * digest: identifierForToken makes the full form and tokenForLog shortens it for logs.
 */
#include "service/server/KTAgentServerSessionInfo.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/runtime/crypto/VSHA.h"

#include <string>

namespace {
const char* const kModule = "KTAgentServerSessionInfo";
// Hex characters of a session identifier that logs show.
constexpr size_t kLoggedTokenCharacters = 8;
}

KTAgentServerSessionInfo::KTAgentServerSessionInfo(const VSmartPtr<VData>& token, const VSmartPtr<KTPServer>& server,
    const VSmartPtr<VString>& sessionID, const VSmartPtr<KTPServerAuthCredentials>& credentials, int64_t duration)
    : token(token)
    , sessionID(sessionID)
    , credentials(credentials)
    , server(server)
    , duration(duration)
{
    // Copied now because the server may be gone when they are needed. Without a server or
    // parameters both stay unset.
    VSmartPtr<KTPServerParams> params = server ? server->params() : VSmartPtr<KTPServerParams>();
    if (params) {
        partyID = params->targetMachineID();
        if (VSmartPtr<VDictionary> userInfo = params->userInfo())
            email = userInfo->objectForKeyAsString(VSTR("email"));
    }
}

VSmartPtr<VString> KTAgentServerSessionInfo::identifierForToken(const VData* token)
{
    if (!token)
        return nullptr;
    // The prefix keeps the identifier apart from any other digest of the
    // same bytes.
    static constexpr char kDomain[] = "session identifier:";
    VSmartPtr<VSHA> digest = VSHA::SHA256();
    // The 1 taken off leaves out the string's closing zero byte. A null token or a failed digest
    // gives null.
    if (digest->update(kDomain, sizeof kDomain - 1).isFailure() || digest->update(token->bytes(), token->length()).isFailure())
        return nullptr;
    VSmartPtr<VData> value = digest->finish();
    return value ? VSmartPtr<VString>(value->hexString()) : VSmartPtr<VString>();
}

VSmartPtr<VString> KTAgentServerSessionInfo::tokenForLog(const VData* token)
{
    VSmartPtr<VString> hex = identifierForToken(token);
    if (!hex)
        return VString::stringWithUTF8String("(null)");
    std::string text = hex && hex->UTF8String() ? hex->UTF8String() : "";
    // A SHA-256 digest is 64 hex characters, so logs show the first 8 and three dots.
    if (text.size() > kLoggedTokenCharacters)
        text = text.substr(0, kLoggedTokenCharacters) + "...";
    return VString::stringWithUTF8String(text.c_str());
}

void KTAgentServerSessionInfo::disconnect(int64_t authTime, int64_t now)
{
    logMessage(kModule, this, 3, "disconnecting session %s", tokenForLog(token.get())->UTF8String());
    server = nullptr;
    disconnectTime = now;
    // Times are in microseconds: authenticated at 10,000,000 and ended at 25,000,000 adds
    // 15,000,000. A session not authenticated, or a clock that went back, adds nothing.
    if (authTime > 0 && now > authTime)
        duration += now - authTime;
}

V_REGISTER_CLASS(KTAgentServerSessionInfo)
