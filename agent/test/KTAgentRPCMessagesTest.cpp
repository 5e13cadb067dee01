/*
 * Checks the catalogue that describes the messages between the agent and its service. Entries are
 * looked up by name together with a direction, and they tell which reply a request gets and which
 * keys, of which kinds, a message carries. The tests compare the catalogue with a hand-written
 * list of replies, look for duplicate names, and pass dictionaries through conforms. They share no
 * state, so their order does not matter.
 */
#include "agent/KTAgentRPCMessages.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

VSmartPtr<VString> str(const char* text)
{
    return VString::stringWithUTF8String(text);
}

TEST(KTAgentRPCMessages, AnsweredRequestsAreThoseWithAReply)
{
    // Requests the service answers on the same connection, and with what.
    const std::pair<const char*, const char*> answered[] = {
        { "updateState", "updateState" },
        { "kKTAgentRPCMessageSetSettings", "updateState" },
        { "chatMessage", "ack" },
        { "taskResults", "ack" },
        { "addPrinter", "addPrinter" },
        { "removePrinter", "removePrinter" },
        { "checkGatewayRequest", "checkGatewayReply" },
        { "checkLoginPassRequest", "checkLoginPassReply" },
        { "checkSettingsPasswordRequest", "checkSettingsPasswordReply" },
    };
    // Collected here so that the comparison also runs the other way: the loop over the catalogue
    // fails for a request that has a reply there but is absent from the list above.
    std::set<std::string> answeredNames;
    for (const auto& [request, answer] : answered) {
        const KTAgentRPCMessage* message = KTAgentRPCCatalogue::find(request, KTAgentRPCDirection::ToService);
        // ASSERT, because the next line dereferences the entry.
        ASSERT_NE(message, nullptr) << request;
        EXPECT_STREQ(message->answer, answer) << request;
        EXPECT_TRUE(KTAgentRPCCatalogue::isAnsweredRequest(str(request).get())) << request;
        // Every answer is itself a message to the agent.
        EXPECT_NE(KTAgentRPCCatalogue::find(answer, KTAgentRPCDirection::ToAgent), nullptr) << answer;
        answeredNames.insert(request);
    }
    // updateState is the request that may be answered in a second way. The loop above has already
    // established that the entry exists.
    EXPECT_STREQ(KTAgentRPCCatalogue::find("updateState", KTAgentRPCDirection::ToService)->alternativeAnswer, "shutdown");
    size_t requests = 0;
    for (const KTAgentRPCMessage& message : KTAgentRPCCatalogue::messages()) {
        if (message.direction != KTAgentRPCDirection::ToService)
            continue;
        ++requests;
        EXPECT_EQ(message.isAnswered(), answeredNames.count(message.name) == 1) << message.name;
    }
    // The seventeen requests of the agent application and the two the service ignores.
    EXPECT_EQ(requests, 19u);
    for (const char* silent : { "start", "stop", "setLocations", "__crash__", "kKTAgentRPCMessageMachineRename",
             "changeComputerID", "sessionAction", "launchGUIAgent", "enableSAS", "nothing" })
        EXPECT_FALSE(KTAgentRPCCatalogue::isAnsweredRequest(str(silent).get())) << silent;
    EXPECT_FALSE(KTAgentRPCCatalogue::isAnsweredRequest(nullptr));
}

TEST(KTAgentRPCMessages, NamesAreUniquePerDirection)
{
    std::set<std::pair<int, std::string>> seen;
    for (const KTAgentRPCMessage& message : KTAgentRPCCatalogue::messages()) {
        // insert reports false in second when the pair is already there. The direction belongs to
        // the pair because updateState exists both ways, as a request and as its answer.
        EXPECT_TRUE(seen.insert({ int(message.direction), message.name }).second) << message.name;
        // A new set for each message: two messages may share a key name, one message may not
        // repeat it.
        std::set<std::string> keys;
        for (const KTAgentRPCKey& key : message.keys) {
            EXPECT_TRUE(keys.insert(key.name).second) << message.name << " " << key.name;
            // "msg" holds the name of the message itself, so an entry must not list it among its
            // keys.
            EXPECT_STRNE(key.name, "msg");
        }
    }
    EXPECT_EQ(KTAgentRPCCatalogue::find("servicesUpdate", KTAgentRPCDirection::ToService), nullptr);
    EXPECT_EQ(KTAgentRPCCatalogue::find("start", KTAgentRPCDirection::ToAgent), nullptr);
}

TEST(KTAgentRPCMessages, ConformanceChecksRequiredKeysAndKinds)
{
    auto checkIn = VMutableDictionary::dictionary();
    checkIn->setObjectForKey(str("updateState"), kKTAgentRPC_msg);
    // Without a session the agent leaves the session keys out.
    EXPECT_FALSE(KTAgentRPCCatalogue::conforms(checkIn.get(), KTAgentRPCDirection::ToService));
    // Adding this one key turns the result to true, so it is required, while the session keys are
    // optional.
    checkIn->setObjectForKey(VNumber::numberWithBool(false), kKTAgentRPC_isManagedLaunch);
    EXPECT_TRUE(KTAgentRPCCatalogue::conforms(checkIn.get(), KTAgentRPCDirection::ToService));
    checkIn->setObjectForKey(str("cgssid_256"), kKTAgentRPC_systemSessionID);
    // Unknown keys are tolerated and do not make a message fail.
    checkIn->setObjectForKey(str("anything"), VSTR("unknownKey"));
    EXPECT_TRUE(KTAgentRPCCatalogue::conforms(checkIn.get(), KTAgentRPCDirection::ToService));
    // A bool is no integer and a number no string.
    checkIn->setObjectForKey(VNumber::numberWithInt(1), kKTAgentRPC_isManagedLaunch);
    EXPECT_FALSE(KTAgentRPCCatalogue::conforms(checkIn.get(), KTAgentRPCDirection::ToService));
    // Put back to a proper bool first, so that the session ID is the only fault left when the next
    // check fails.
    checkIn->setObjectForKey(VNumber::numberWithBool(true), kKTAgentRPC_isManagedLaunch);
    checkIn->setObjectForKey(VNumber::numberWithInt(256), kKTAgentRPC_systemSessionID);
    EXPECT_FALSE(KTAgentRPCCatalogue::conforms(checkIn.get(), KTAgentRPCDirection::ToService));

    auto reply = VMutableDictionary::dictionary();
    reply->setObjectForKey(str("checkGatewayReply"), kKTAgentRPC_msg);
    reply->setObjectForKey(VNumber::numberWithBool(true), kKTAgentRPC_result);
    EXPECT_FALSE(KTAgentRPCCatalogue::conforms(reply.get(), KTAgentRPCDirection::ToAgent));
    // An integer is wanted where the bool failed, and it may exceed 32 bits: the value is
    // 1099511627776. The cast comes before the shift because shifting a 32-bit int by 40 is
    // undefined.
    reply->setObjectForKey(VNumber::numberWithLongLong(int64_t(1) << 40), kKTAgentRPC_result);
    EXPECT_TRUE(KTAgentRPCCatalogue::conforms(reply.get(), KTAgentRPCDirection::ToAgent));
    EXPECT_FALSE(KTAgentRPCCatalogue::conforms(reply.get(), KTAgentRPCDirection::ToService));

    auto unnamed = VMutableDictionary::dictionary();
    // A name that is not a string cannot be looked up, so the result is false, just as for a null
    // dictionary.
    unnamed->setObjectForKey(VNumber::numberWithInt(1), kKTAgentRPC_msg);
    EXPECT_FALSE(KTAgentRPCCatalogue::conforms(unnamed.get(), KTAgentRPCDirection::ToService));
    EXPECT_FALSE(KTAgentRPCCatalogue::conforms(nullptr, KTAgentRPCDirection::ToService));

    // The chat packet's own keys sit beside "msg" towards the agent.
    auto chat = VMutableDictionary::dictionary();
    chat->setObjectForKey(str("chatMessage"), kKTAgentRPC_msg);
    chat->setObjectForKey(str("msg-tag"), VSTR("tag"));
    chat->setObjectForKey(VArray::array(), VSTR("content"));
    EXPECT_TRUE(KTAgentRPCCatalogue::conforms(chat.get(), KTAgentRPCDirection::ToAgent));
    // chatMessage is known in both directions, but with different keys, so the same dictionary
    // passes one way and fails the other.
    EXPECT_FALSE(KTAgentRPCCatalogue::conforms(chat.get(), KTAgentRPCDirection::ToService));
}

}
