#pragma once

#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <span>

class VDictionary;

// The messages of the local RPC between the agent applications and the
// service, in both directions: one table of every message with its keys,
// their kinds, and the answer a request gets. Each message is one dictionary
// whose "msg" holds its name; all other keys sit beside it at the top level,
// and an optional key is left out rather than sent empty. Unknown keys are
// ignored by both ends; a message with an unknown name is logged and dropped.
//
// Names and keys are constant strings whose text is the name itself; those
// that begin with kKTAgent are used under that name, the others are spelled
// kKTAgentRPC_ followed by the text. The table is constant; any thread.

// The key of every message.
#define kKTAgentRPC_msg VSTR("msg")

// Agent application to service.
#define kKTAgentRPC_updateState VSTR("updateState")
#define kKTAgentRPC_start VSTR("start")
#define kKTAgentRPC_stop VSTR("stop")
#define kKTAgentRPCMessageSetSettings VSTR("kKTAgentRPCMessageSetSettings")
#define kKTAgentRPC_setLocations VSTR("setLocations")
#define kKTAgentRPC___crash__ VSTR("__crash__")
#define kKTAgentRPC_chatMessage VSTR("chatMessage")
#define kKTAgentRPC_taskResults VSTR("taskResults")
#define kKTAgentRPCMessageMachineRename VSTR("kKTAgentRPCMessageMachineRename")
#define kKTAgentRPC_changeComputerID VSTR("changeComputerID")
#define kKTAgentRPC_sessionAction VSTR("sessionAction")
#define kKTAgentRPC_addPrinter VSTR("addPrinter")
#define kKTAgentRPC_removePrinter VSTR("removePrinter")
#define kKTAgentRPC_checkGatewayRequest VSTR("checkGatewayRequest")
#define kKTAgentRPC_checkLoginPassRequest VSTR("checkLoginPassRequest")
#define kKTAgentRPC_launchGUIAgent VSTR("launchGUIAgent")
// Whether a password is the settings lock's master password: the agent of a
// user who is not root is never given the lock's hash, and asks the service.
#define kKTAgentRPC_checkSettingsPasswordRequest VSTR("checkSettingsPasswordRequest")
// Accepted and ignored by the service.
#define kKTAgentRPC_enableSAS VSTR("enableSAS")
#define kKTAgentRPC_closeSettingsAgents VSTR("closeSettingsAgents")

// Service to agent application.
#define kKTAgentRPC_servicesUpdate VSTR("servicesUpdate")
#define kKTAgentRPC_requestLocation VSTR("requestLocation")
#define kKTAgentRPC_executeTask VSTR("executeTask")
#define kKTAgentRPC_ack VSTR("ack")
#define kKTAgentRPC_checkGatewayReply VSTR("checkGatewayReply")
#define kKTAgentRPC_checkLoginPassReply VSTR("checkLoginPassReply")
#define kKTAgentRPC_checkSettingsPasswordReply VSTR("checkSettingsPasswordReply")
#define kKTAgentRPC_shutdown VSTR("shutdown")

// Keys of the check-in.
#define kKTAgentRPC_systemSessionID VSTR("systemSessionID")
#define kKTAgentRPC_user VSTR("user")
#define kKTAgentRPC_isManagedLaunch VSTR("isManagedLaunch")
#define kKTAgentRPC_agentToken VSTR("agentToken")
#define kKTAgentRPC_endpoint1 VSTR("endpoint1")
#define kKTAgentRPC_role VSTR("role")
// Keys of the requests.
#define kKTAgentRPCMessageSetSettingsParamSettings VSTR("kKTAgentRPCMessageSetSettingsParamSettings")
// The settings lock's master password, for a user who is neither root nor an
// administrator while the lock is "password".
#define kKTAgentRPCMessageSetSettingsParamPassword VSTR("kKTAgentRPCMessageSetSettingsParamPassword")
// An administrator's authorization for a user who is none, as the service
// checks it itself: the administrator's name and password.
#define kKTAgentRPCMessageSetSettingsParamAdminName VSTR("kKTAgentRPCMessageSetSettingsParamAdminName")
#define kKTAgentRPCMessageSetSettingsParamAdminPassword VSTR("kKTAgentRPCMessageSetSettingsParamAdminPassword")
#define kKTAgentRPC_status VSTR("status")
#define kKTAgentRPC_locations VSTR("locations")
#define kKTAgentRPC_message VSTR("message")
#define kKTAgentRPC_results VSTR("results")
#define kKTAgentRPC_name VSTR("name")
#define kKTAgentRPC_sessionID VSTR("sessionID")
#define kKTAgentRPC_action VSTR("action")
#define kKTAgentRPC_actionParam VSTR("actionParam")
#define kKTAgentRPC_humanName VSTR("humanName")
#define kKTAgentRPC_systemName VSTR("systemName")
#define kKTAgentRPC_url VSTR("url")
#define kKTAgentRPC_username VSTR("username")
#define kKTAgentRPC_password VSTR("password")
#define kKTAgentRPC_launchGUIAgentParamSessionID VSTR("launchGUIAgentParamSessionID")
#define kKTAgentRPC_launchGUIAgentParamParams VSTR("launchGUIAgentParamParams")
// Keys of the state push and the other service messages.
#define kKTAgentRPC_isRunning VSTR("isRunning")
#define kKTAgentRPC_connectionState VSTR("connectionState")
#define kKTAgentRPC_machineUID VSTR("machineUID")
#define kKTAgentRPC_agentSettings VSTR("agentSettings")
#define kKTAgentRPC_remoteClients VSTR("remoteClients")
// In the push that answers settings the service did not apply.
#define kKTAgentRPC_settingsRefused VSTR("settingsRefused")
#define kKTAgentRPC_localUDPEndpoints VSTR("localUDPEndpoints")
#define kKTAgentRPC_productID VSTR("productID")
#define kKTAgentRPC_productVersion VSTR("productVersion")
#define kKTAgentRPC_machineName VSTR("machineName")
#define kKTAgentRPC_services VSTR("services")
#define kKTAgentRPC_params VSTR("params")
#define kKTAgentRPC_printerResult VSTR("printerResult")
#define kKTAgentRPC_result VSTR("result")

// The roles an agent application checks in with.
#define kKTAgentRPC_roleTask VSTR("task")
#define kKTAgentRPC_roleRemoteControl VSTR("remoteControl")

// Who sends a message.
enum class KTAgentRPCDirection : uint8_t {
    ToService,
    ToAgent,
};

// The property-list kind of a key's value. Integer holds signed values up to
// 64 bits; Any is whatever the sender puts there.
enum class KTAgentRPCKind : uint8_t {
    String,
    Bool,
    Integer,
    Double,
    Data,
    Array,
    Dictionary,
    Any,
};

// One key of a message.
struct KTAgentRPCKey {
    const char* name;
    KTAgentRPCKind kind;
    bool optional;
};

// One message of the catalogue. A request to the service that is answered
// names its answers: the message (or messages) the service sends back to the
// same connection, matched by name alone since nothing numbers the messages.
// The agent application's reply timers time only answered requests.
struct KTAgentRPCMessage {
    const char* name;
    KTAgentRPCDirection direction;
    std::span<const KTAgentRPCKey> keys;
    // Answered requests: the name of the answer, and of the alternative one
    // ("shutdown" for a refused check-in); null for messages without answer.
    const char* answer;
    const char* alternativeAnswer;

    bool isAnswered() const { return answer != nullptr; }
    const KTAgentRPCKey* key(const char* keyName) const;
};

class KTAgentRPCCatalogue {
public:
    // Every message, those to the service first, each once per direction.
    static std::span<const KTAgentRPCMessage> messages();
    // The message of that name and direction; null when the catalogue has none.
    static const KTAgentRPCMessage* find(const VString* name, KTAgentRPCDirection direction);
    static const KTAgentRPCMessage* find(const char* name, KTAgentRPCDirection direction);
    // Whether a request to the service of that name gets an answer (false for
    // unknown names).
    static bool isAnsweredRequest(const VString* name);
    // Whether the dictionary is a message of the catalogue in that direction:
    // a string "msg" that the catalogue knows, every required key present and
    // every present key of the table of its kind. Keys beyond the table are
    // allowed, as they are ignored.
    static bool conforms(const VDictionary* message, KTAgentRPCDirection direction);
    // Whether the value is of the kind.
    static bool valueHasKind(const VObject* value, KTAgentRPCKind kind);
};
