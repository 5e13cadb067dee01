/*
 * Holds the constant table of RPC messages and answers questions about it. Small key arrays come
 * first, and each row of kMessages points to one of them, with a direction and the names of its
 * answers. Lookups go through find, which scans the rows for a name and direction together.
 * conforms builds on that: it finds the row by the dictionary's "msg", then tests each listed key
 * with valueHasKind. Nothing is written after start, so no call depends on an earlier one.
 */
#include "agent/KTAgentRPCMessages.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"

#include <cstring>

namespace {

using Kind = KTAgentRPCKind;
using Direction = KTAgentRPCDirection;

// The last field marks a key as optional. Here only isManagedLaunch is required, so a check-in
// with nothing else beside "msg" still conforms, and the receiver has to cope with the other keys
// missing.
constexpr KTAgentRPCKey kCheckInKeys[] = {
    { "systemSessionID", Kind::String, true },
    { "user", Kind::String, true },
    { "isManagedLaunch", Kind::Bool, false },
    { "agentToken", Kind::String, true },
    { "endpoint1", Kind::String, true },
    { "role", Kind::String, true },
};
constexpr KTAgentRPCKey kSetSettingsKeys[] = {
    { "kKTAgentRPCMessageSetSettingsParamSettings", Kind::Dictionary, false },
    { "kKTAgentRPCMessageSetSettingsParamPassword", Kind::String, true },
    { "kKTAgentRPCMessageSetSettingsParamAdminName", Kind::String, true },
    { "kKTAgentRPCMessageSetSettingsParamAdminPassword", Kind::String, true },
};
constexpr KTAgentRPCKey kSetLocationsKeys[] = {
    { "status", Kind::Integer, false },
    { "locations", Kind::Array, true },
};
constexpr KTAgentRPCKey kChatToServiceKeys[] = {
    { "message", Kind::Dictionary, false },
};
constexpr KTAgentRPCKey kTaskResultsKeys[] = {
    { "results", Kind::Dictionary, false },
};
constexpr KTAgentRPCKey kRenameKeys[] = {
    { "name", Kind::String, false },
};
// Any accepts every kind, so conforms says nothing about the type of actionParam; whoever reads it
// must check.
constexpr KTAgentRPCKey kSessionActionKeys[] = {
    { "sessionID", Kind::String, false },
    { "action", Kind::String, false },
    { "actionParam", Kind::Any, true },
};
constexpr KTAgentRPCKey kAddPrinterKeys[] = {
    { "humanName", Kind::String, false },
    { "systemName", Kind::String, false },
};
constexpr KTAgentRPCKey kRemovePrinterKeys[] = {
    { "systemName", Kind::String, false },
};
constexpr KTAgentRPCKey kCheckGatewayKeys[] = {
    { "url", Kind::String, false },
};
constexpr KTAgentRPCKey kCheckLoginPassKeys[] = {
    { "username", Kind::String, false },
    { "password", Kind::String, false },
};
constexpr KTAgentRPCKey kCheckSettingsPasswordKeys[] = {
    { "password", Kind::String, false },
};
constexpr KTAgentRPCKey kLaunchGUIAgentKeys[] = {
    { "launchGUIAgentParamSessionID", Kind::String, false },
    { "launchGUIAgentParamParams", Kind::Array, false },
};

constexpr KTAgentRPCKey kStatePushKeys[] = {
    { "isRunning", Kind::Bool, false },
    { "connectionState", Kind::Integer, false },
    { "machineUID", Kind::String, true },
    { "agentSettings", Kind::Dictionary, false },
    { "remoteClients", Kind::Array, true },
    { "localUDPEndpoints", Kind::Array, true },
    { "productID", Kind::String, false },
    { "productVersion", Kind::String, false },
    { "machineName", Kind::String, true },
    { "settingsRefused", Kind::Bool, true },
};
constexpr KTAgentRPCKey kServicesUpdateKeys[] = {
    { "services", Kind::Array, false },
};
constexpr KTAgentRPCKey kExecuteTaskKeys[] = {
    { "params", Kind::Dictionary, false },
};
// All three keys are optional and of any kind, so conforms accepts a chatMessage to the agent
// whatever it carries.
constexpr KTAgentRPCKey kChatToAgentKeys[] = {
    { "tag", Kind::Any, true },
    { "chatuid", Kind::Any, true },
    { "content", Kind::Any, true },
};
constexpr KTAgentRPCKey kPrinterResultKeys[] = {
    { "printerResult", Kind::Integer, false },
};
constexpr KTAgentRPCKey kResultKeys[] = {
    { "result", Kind::Integer, false },
};

// An empty span makes the loops in key() and conforms() run zero times, so for these messages only
// the name and direction are tested.
constexpr std::span<const KTAgentRPCKey> kNoKeys;

// Rows hold spans over the arrays above and own nothing, so those arrays must have static
// lifetime. A name may stand once per direction, as updateState, chatMessage, addPrinter and
// removePrinter do. Each answer named in a request's row has its own row among the messages to the
// agent; keep that so when adding a request, or the answer cannot be found there.
const KTAgentRPCMessage kMessages[] = {
    { "updateState", Direction::ToService, kCheckInKeys, "updateState", "shutdown" },
    { "start", Direction::ToService, kNoKeys, nullptr, nullptr },
    { "stop", Direction::ToService, kNoKeys, nullptr, nullptr },
    { "kKTAgentRPCMessageSetSettings", Direction::ToService, kSetSettingsKeys, "updateState", nullptr },
    { "setLocations", Direction::ToService, kSetLocationsKeys, nullptr, nullptr },
    { "__crash__", Direction::ToService, kNoKeys, nullptr, nullptr },
    { "chatMessage", Direction::ToService, kChatToServiceKeys, "ack", nullptr },
    { "taskResults", Direction::ToService, kTaskResultsKeys, "ack", nullptr },
    { "kKTAgentRPCMessageMachineRename", Direction::ToService, kRenameKeys, nullptr, nullptr },
    { "changeComputerID", Direction::ToService, kNoKeys, nullptr, nullptr },
    { "sessionAction", Direction::ToService, kSessionActionKeys, nullptr, nullptr },
    { "addPrinter", Direction::ToService, kAddPrinterKeys, "addPrinter", nullptr },
    { "removePrinter", Direction::ToService, kRemovePrinterKeys, "removePrinter", nullptr },
    { "checkGatewayRequest", Direction::ToService, kCheckGatewayKeys, "checkGatewayReply", nullptr },
    { "checkLoginPassRequest", Direction::ToService, kCheckLoginPassKeys, "checkLoginPassReply", nullptr },
    { "checkSettingsPasswordRequest", Direction::ToService, kCheckSettingsPasswordKeys, "checkSettingsPasswordReply",
        nullptr },
    { "launchGUIAgent", Direction::ToService, kLaunchGUIAgentKeys, nullptr, nullptr },
    { "enableSAS", Direction::ToService, kNoKeys, nullptr, nullptr },
    { "closeSettingsAgents", Direction::ToService, kNoKeys, nullptr, nullptr },

    { "updateState", Direction::ToAgent, kStatePushKeys, nullptr, nullptr },
    { "servicesUpdate", Direction::ToAgent, kServicesUpdateKeys, nullptr, nullptr },
    { "requestLocation", Direction::ToAgent, kNoKeys, nullptr, nullptr },
    { "executeTask", Direction::ToAgent, kExecuteTaskKeys, nullptr, nullptr },
    { "chatMessage", Direction::ToAgent, kChatToAgentKeys, nullptr, nullptr },
    { "ack", Direction::ToAgent, kNoKeys, nullptr, nullptr },
    { "addPrinter", Direction::ToAgent, kPrinterResultKeys, nullptr, nullptr },
    { "removePrinter", Direction::ToAgent, kPrinterResultKeys, nullptr, nullptr },
    { "checkGatewayReply", Direction::ToAgent, kResultKeys, nullptr, nullptr },
    { "checkLoginPassReply", Direction::ToAgent, kResultKeys, nullptr, nullptr },
    { "checkSettingsPasswordReply", Direction::ToAgent, kResultKeys, nullptr, nullptr },
    { "shutdown", Direction::ToAgent, kNoKeys, nullptr, nullptr },
};

}

// Returns a pointer into the static table, or null when the message has no such key. keyName must
// not be null, since strcmp reads it.
const KTAgentRPCKey* KTAgentRPCMessage::key(const char* keyName) const
{
    for (const KTAgentRPCKey& entry : keys) {
        if (std::strcmp(entry.name, keyName) == 0)
            return &entry;
    }
    return nullptr;
}

std::span<const KTAgentRPCMessage> KTAgentRPCCatalogue::messages()
{
    return kMessages;
}

const KTAgentRPCMessage* KTAgentRPCCatalogue::find(const char* name, KTAgentRPCDirection direction)
{
    // Has to come before the loop, because strcmp must not be given null.
    if (!name)
        return nullptr;
    for (const KTAgentRPCMessage& message : kMessages) {
        // The direction is part of the match: "addPrinter" to the service finds the request with
        // its two names, and to the agent the reply with printerResult.
        if (message.direction == direction && std::strcmp(message.name, name) == 0)
            return &message;
    }
    return nullptr;
}

const KTAgentRPCMessage* KTAgentRPCCatalogue::find(const VString* name, KTAgentRPCDirection direction)
{
    // A null name, such as that of a dictionary without "msg", ends as no match.
    return name ? find(name->UTF8String(), direction) : nullptr;
}

bool KTAgentRPCCatalogue::isAnsweredRequest(const VString* name)
{
    // Only requests to the service are searched. "chatMessage" gives true because its row names
    // "ack", "start" gives false because its row names no answer, and "ack" gives false because it
    // has no row in this direction.
    const KTAgentRPCMessage* message = find(name, KTAgentRPCDirection::ToService);
    return message && message->isAnswered();
}

bool KTAgentRPCCatalogue::valueHasKind(const VObject* value, KTAgentRPCKind kind)
{
    if (!value)
        return false;
    const VNumber* number = vCast<VNumber>(value);
    switch (kind) {
    case Kind::String:
        return vCast<VString>(value) != nullptr;
    case Kind::Bool:
        // Bool and Integer exclude each other: a boxed true is no Integer, and a boxed 1 is no
        // Bool.
        return number && number->numberType() == VNumber::kTypeBool;
    case Kind::Integer:
        // Integer is defined by what it is not, so number types of any width pass as long as they
        // are neither bool, float nor double.
        return number && number->numberType() != VNumber::kTypeBool && number->numberType() != VNumber::kTypeFloat
            && number->numberType() != VNumber::kTypeDouble;
    case Kind::Double:
        return number && (number->numberType() == VNumber::kTypeFloat || number->numberType() == VNumber::kTypeDouble);
    case Kind::Data:
        return vCast<VData>(value) != nullptr;
    case Kind::Array:
        return vCast<VArray>(value) != nullptr;
    case Kind::Dictionary:
        return vCast<VDictionary>(value) != nullptr;
    case Kind::Any:
        // Null was turned away at the top, so even Any requires a value to be there.
        return true;
    }
    // Every enumerator returns inside the switch; only a kind outside the enumeration gets here.
    return false;
}

bool KTAgentRPCCatalogue::conforms(const VDictionary* message, KTAgentRPCDirection direction)
{
    if (!message)
        return false;
    const KTAgentRPCMessage* entry = find(message->objectForKeyAsString(kKTAgentRPC_msg).get(), direction);
    if (!entry)
        return false;
    // The loop follows the table, not the dictionary, which is why extra keys are never looked at.
    for (const KTAgentRPCKey& key : entry->keys) {
        VSmartPtr<VObject> value = message->objectForKey(VString::stringWithUTF8String(key.name).get());
        if (!value) {
            if (!key.optional)
                return false;
            continue;
        }
        // An optional key may be missing but not of the wrong kind. For setLocations, status 1
        // alone conforms, status 1 with a string under locations does not, and neither does status
        // true.
        if (!valueHasKind(value.get(), key.kind))
            return false;
    }
    return true;
}
