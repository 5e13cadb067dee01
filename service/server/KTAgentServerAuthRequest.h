#pragma once

#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerAuthCredentials.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"

#include <string>

// A protocol server waiting for its authentication decision or for the agent
// of its login session, with the credentials it presented. Owned by the agent
// server's queues and used under its mutex.
class KTAgentServerAuthRequest : public VObject {
    V_OBJECT(KTAgentServerAuthRequest, VObject)
public:
    KTAgentServerAuthRequest() = default;
    KTAgentServerAuthRequest(const VSmartPtr<KTPServer>& server, const VSmartPtr<KTPServerAuthCredentials>& credentials)
        : credentials(credentials)
        , server(server)
    {
    }

    bool proxyStarted = false;
    VRunLoopTimer timer;
    VSmartPtr<KTPServerAuthCredentials> credentials;
    VSmartPtr<KTPServer> server;
    VSmartPtr<VString> sessionID;
    bool sessionCreated = false;
    // Its login session is being created, with no lock held, by a pass of
    // the agent queue.
    bool creatingSession = false;
    VSmartPtr<VString> kickstartedSessionID;
    // When the agent wait ends, in the agent server's clock (microseconds).
    int64_t deadline = 0;
    // When its agent was first found not answering, or 0.
    int64_t endingSince = 0;
    // The party key it was queued under, for the per-party bound.
    std::string partyKey;
    // A system password check's outcome, written by its worker before the
    // request is posted back: the directory's result, the verdict and the
    // account's token.
    int32_t checkResult = -1;
    bool verified = false;
    VSmartPtr<VObject> userToken;
    // Where the worker reads the login sessions, and what it found there for
    // the account: the sessions the accepted viewer is offered come from it.
    VSmartPtr<VSystemSessionsManager> tracker;
    VSmartPtr<VSystemSessionsManager> sessions;
};
