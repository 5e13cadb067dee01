#pragma once

#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerAuthCredentials.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"

#include <cstdint>

// The record of one remote session, kept under the session token its
// protocol server gave the viewer. It outlives a dropped connection so that
// the viewer can come back with the token to the same login session with
// the credentials of its first connection, and so that the hub still sees
// the session until the record expires. Owned by the agent server's record
// table and used under its mutex.
class KTAgentServerSessionInfo : public VObject {
    V_OBJECT(KTAgentServerSessionInfo, VObject)
public:
    KTAgentServerSessionInfo() = default;
    // Takes the party and the e-mail from the server's parameters.
    KTAgentServerSessionInfo(const VSmartPtr<VData>& token, const VSmartPtr<KTPServer>& server,
        const VSmartPtr<VString>& sessionID, const VSmartPtr<KTPServerAuthCredentials>& credentials,
        int64_t duration);

    // The connection ended at now (monotonic microseconds): the server goes
    // and its connected time since authTime is added to the duration.
    void disconnect(int64_t authTime, int64_t now);

    // What agents, logs, descriptions and the hub see of the session: the
    // token lets a viewer back in, so they get the lower-case hex of a
    // SHA-256 digest of it, which names the session and cannot be turned
    // back into the token. Null without a token.
    static VSmartPtr<VString> identifierForToken(const VData* token);
    // The first characters of the identifier, for logs.
    static VSmartPtr<VString> tokenForLog(const VData* token);

    VSmartPtr<VData> token;
    VSmartPtr<VString> sessionID;
    VSmartPtr<KTPServerAuthCredentials> credentials;
    VSmartPtr<VString> partyID;
    VSmartPtr<VString> email;
    VSmartPtr<KTPServer> server;
    // Microseconds connected in the earlier connections of this session.
    int64_t duration = 0;
    // Monotonic microseconds of the last disconnect; 0 while connected.
    int64_t disconnectTime = 0;
};
