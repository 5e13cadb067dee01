/*
 * Checks casts between an agent's interfaces, the numbers of its connection states and the
 * delivery of its signals. The tests use a recording agent, which they reach through its MKTAgent
 * view and which fires replies on demand. A small listener object stores what the signals deliver,
 * so that the expectations can read it afterwards.
 */
#include "agent/KTAgentState.h"
#include "agent/MKTAgent.h"
#include "Engine/KTP/Modules/Printer/MKTAgentPrinterManager.h"
#include "testing/agent/VTestRecordingAgent.h"

#include <gtest/gtest.h>

namespace {

class SignalListener : public VObject {
    V_OBJECT(SignalListener, VObject)
public:
    int started = 0;
    // The starting values differ from those the test sends (5 and -1), so a signal that never
    // arrives fails the expectations instead of matching by chance.
    KTAgentState gatewayState = -1;
    VResult loginResult = 1;
    void onStarted(VSmartPtr<MKTAgent>) { ++started; }
    void onGateway(VSmartPtr<VObject>, KTAgentState state) { gatewayState = state; }
    void onLogin(VSmartPtr<VObject>, VResult result) { loginResult = result; }
};

TEST(MKTAgent, CastsByNameGiveOneAgentView)
{
    auto agent = newObject<VTestRecordingAgent>();
    VObject* object = agent.get();
    MKTAgent* byAgent = static_cast<MKTAgent*>(object->castTo(MKTAgent::kClassName));
    void* byChat = object->castTo(MKTChatDelegate::kClassName);
    ASSERT_NE(byAgent, nullptr);
    // Both names must lead to the same address, compared as void* so that no implicit pointer
    // adjustment can hide a difference.
    EXPECT_EQ(static_cast<void*>(byAgent), byChat);
    EXPECT_EQ(static_cast<MKTChatDelegate*>(byAgent), vCast<MKTChatDelegate>(object));
    // The agent's view is not a printer manager.
    EXPECT_EQ(vCast<MKTAgentPrinterManager>(object), nullptr);
    EXPECT_STREQ(MKTAgent::kClassName, "MKTAgent");
    EXPECT_STREQ(MKTAgentPrinterManager::kClassName, "MKTAgentPrinterManager");
    EXPECT_STREQ(MKTChatDelegate::kClassName, "MKTChatDelegate");
}

TEST(MKTAgent, StateValuesAreThoseOfTheProtocol)
{
    // The numbers are written out rather than derived, so renumbering an enumerator, or closing
    // the gap between 6 and 10, fails here.
    const std::pair<KTAgentState, int32_t> table[] = {
        { kKTAgentStateDisconnected, 0 }, { kKTAgentStateConnecting, 1 }, { kKTAgentStateConnected, 2 },
        { kKTAgentStateUpdateRequired, 3 }, { kKTAgentStateServerError, 4 }, { kKTAgentStateSSLError, 5 },
        { kKTAgentStateProxyError, 6 }, { kKTAgentStateStopped, 10 }, { kKTAgentStateNoService, 11 },
        { kKTAgentStateDirectOnly, 12 },
    };
    for (const auto& [state, value] : table)
        EXPECT_EQ(state, value);
}

TEST(MKTAgent, SignalsReachListenersWithTheirArguments)
{
    auto agent = newObject<VTestRecordingAgent>();
    auto listener = newObject<SignalListener>();
    MKTAgent* view = vCast<MKTAgent>(static_cast<VObject*>(agent.get()));
    view->sessionStartedSignal().addMemberListener(listener.get(), &SignalListener::onStarted);
    view->gatewayCheckRepliedSignal().addMemberListener(listener.get(), &SignalListener::onGateway);
    view->loginPassCheckRepliedSignal().addMemberListener(listener.get(), &SignalListener::onLogin);
    view->startSession();
    agent->fireGatewayReply(nullptr, kKTAgentStateSSLError);
    agent->fireLoginPassReply(nullptr, -1);
    EXPECT_EQ(listener->started, 1);
    EXPECT_EQ(listener->gatewayState, kKTAgentStateSSLError);
    EXPECT_EQ(listener->loginResult.code(), -1);
    view->sessionStartedSignal().removeTarget(listener.get());
    view->gatewayCheckRepliedSignal().removeTarget(listener.get());
    view->loginPassCheckRepliedSignal().removeTarget(listener.get());
}

}
