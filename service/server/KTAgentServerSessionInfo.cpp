#include "service/server/KTAgentServerSessionInfo.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"

#include <string>

namespace {
const char* const kModule = "KTAgentServerSessionInfo";
// Hex characters of a token that logs show.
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
    VSmartPtr<KTPServerParams> params = server ? server->params() : VSmartPtr<KTPServerParams>();
    if (params) {
        partyID = params->targetMachineID();
        if (VSmartPtr<VDictionary> userInfo = params->userInfo())
            email = userInfo->objectForKeyAsString(VSTR("email"));
    }
}

VSmartPtr<VString> KTAgentServerSessionInfo::tokenForLog(const VData* token)
{
    if (!token)
        return VString::stringWithUTF8String("(null)");
    VSmartPtr<VMutableString> hex = token->hexString();
    std::string text = hex && hex->UTF8String() ? hex->UTF8String() : "";
    if (text.size() > kLoggedTokenCharacters)
        text = text.substr(0, kLoggedTokenCharacters) + "...";
    return VString::stringWithUTF8String(text.c_str());
}

void KTAgentServerSessionInfo::disconnect(int64_t authTime, int64_t now)
{
    logMessage(kModule, this, 3, "disconnecting session %s", tokenForLog(token.get())->UTF8String());
    server = nullptr;
    disconnectTime = now;
    if (authTime > 0 && now > authTime)
        duration += now - authTime;
}

V_REGISTER_CLASS(KTAgentServerSessionInfo)
