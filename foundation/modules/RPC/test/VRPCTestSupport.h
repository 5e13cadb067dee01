/*
 * Records what RPC client and server signals deliver, so that a test can inspect it afterwards,
 * and builds and names the small messages such a test sends. A recorder is attached to a client or
 * server, whose signals then call the listener methods; these append to lists under the recorder's
 * mutex. The accessors take the same mutex and return copies, so a test can poll them while events
 * still arrive on another thread.
 */
#pragma once

#include "foundation/base/VObject.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/modules/RPC/VRPCClient.h"
#include "foundation/modules/RPC/VRPCServer.h"
#include "foundation/net/VIOPlistStream.h"
#include "foundation/text/VString.h"

#include <mutex>
#include <string>
#include <vector>

inline VSmartPtr<VString> str(const char* text) { return VString::stringWithUTF8String(text); }

// The value goes first and the key second in setObjectForKey, so rpcMessage("ping") holds "ping"
// under "msg", and messageName gives "ping" back.
inline VSmartPtr<VDictionary> rpcMessage(const char* name)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(str(name), str("msg"));
    return VDictionary::initWithStorageOf(dictionary->storage());
}

// Gives an empty string when the object is no dictionary or has no string under "msg", so tests
// can compare the result without a null check.
inline std::string messageName(const VObject* object)
{
    const VDictionary* dictionary = vCast<VDictionary>(object);
    VSmartPtr<VString> name = dictionary ? dictionary->stringForKey(str("msg").get()) : nullptr;
    // The returned std::string copies the characters, so it stays valid after the local smart
    // pointer lets go.
    return name ? name->UTF8String() : "";
}

// What a client's events brought, in order.
class VTestClientEvents : public VObject {
    V_OBJECT(VTestClientEvents, VObject)
public:
    void attach(VRPCClient* client)
    {
        client->connectedSignal().addMemberListener(this, &VTestClientEvents::connected);
        client->messageSignal().addMemberListener(this, &VTestClientEvents::message);
        client->failureSignal().addMemberListener(this, &VTestClientEvents::failure);
    }
    // Removal goes by target object, not by method, so one call for each signal undoes attach;
    // pass the same client.
    void detach(VRPCClient* client)
    {
        client->connectedSignal().removeTarget(this);
        client->messageSignal().removeTarget(this);
        client->failureSignal().removeTarget(this);
    }

    void connected(VSmartPtr<VRPCClient>, int32_t result)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_connects.push_back(result);
    }
    // The list holds a reference to the dictionary itself, not a copy of its contents.
    void message(VSmartPtr<VRPCClient>, VSmartPtr<VDictionary> dictionary)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_messages.push_back(dictionary);
    }
    void failure(VSmartPtr<VRPCClient>, int32_t result)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failures.push_back(result);
    }

    // The copy is made before the lock is released, so the caller may walk it freely; later events
    // show only in a new call.
    std::vector<int32_t> connects() { std::lock_guard<std::mutex> lock(m_lock); return m_connects; }
    std::vector<int32_t> failures() { std::lock_guard<std::mutex> lock(m_lock); return m_failures; }
    std::vector<VSmartPtr<VDictionary>> messages() { std::lock_guard<std::mutex> lock(m_lock); return m_messages; }

private:
    // Guards the three lists together. Order is kept within a list, but nothing relates a failure
    // to the messages before or after it.
    std::mutex m_lock;
    std::vector<int32_t> m_connects;
    std::vector<int32_t> m_failures;
    std::vector<VSmartPtr<VDictionary>> m_messages;
};

struct VTestServerMessage {
    VSmartPtr<VRPCServerClient> client;
    VSmartPtr<VObject> message;
};

// What a server's events brought, in order.
class VTestServerEvents : public VObject {
    V_OBJECT(VTestServerEvents, VObject)
public:
    void attach(VRPCServer* server)
    {
        server->clientConnectedSignal().addMemberListener(this, &VTestServerEvents::connected);
        server->messageSignal().addMemberListener(this, &VTestServerEvents::message);
        server->clientDisconnectedSignal().addMemberListener(this, &VTestServerEvents::disconnected);
        server->failureSignal().addMemberListener(this, &VTestServerEvents::failure);
    }

    // Entries are never taken out again, so this list means "has connected", not "is connected":
    // after two clients join and one leaves, it holds two and the disconnected list one.
    void connected(VSmartPtr<VRPCServer>, VSmartPtr<VRPCServerClient> client)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_connected.push_back(client);
    }
    void message(VSmartPtr<VRPCServer>, VSmartPtr<VRPCServerClient> client, VSmartPtr<VObject> object)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The object is stored as delivered, with its sender; messageName does the cast to a
        // dictionary.
        m_messages.push_back({ client, object });
    }
    void disconnected(VSmartPtr<VRPCServer>, VSmartPtr<VRPCServerClient> client)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_disconnected.push_back(client);
    }
    void failure(VSmartPtr<VRPCServer>, int32_t result)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failures.push_back(result);
    }

    std::vector<VSmartPtr<VRPCServerClient>> connectedClients() { std::lock_guard<std::mutex> lock(m_lock); return m_connected; }
    std::vector<VSmartPtr<VRPCServerClient>> disconnectedClients() { std::lock_guard<std::mutex> lock(m_lock); return m_disconnected; }
    std::vector<VTestServerMessage> messages() { std::lock_guard<std::mutex> lock(m_lock); return m_messages; }
    std::vector<int32_t> failures() { std::lock_guard<std::mutex> lock(m_lock); return m_failures; }

private:
    std::mutex m_lock;
    std::vector<VSmartPtr<VRPCServerClient>> m_connected;
    std::vector<VSmartPtr<VRPCServerClient>> m_disconnected;
    std::vector<VTestServerMessage> m_messages;
    std::vector<int32_t> m_failures;
};
