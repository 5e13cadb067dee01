#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VDictionary;
class VString;

// The chat model's link to the network: whether the hub is there, who this
// machine is, and the way chat packets leave and arrive. Implemented by the
// agent (MKTAgent derives from it), so that a cast by the name
// "MKTChatDelegate" answers the same view as one by "MKTAgent".
//
// The signals are owned by the interface object; the implementation says on
// which thread it fires them.
class MKTChatDelegate : public MObject {
    V_INTERFACE(MKTChatDelegate, MObject)
public:
    using StateSignal = VCallback<>;
    using PacketSignal = VCallback<VSmartPtr<VDictionary>>;

    // The connection state is "connected" (2).
    virtual bool isConnected() = 0;
    // The same test as isConnected in every implementation.
    virtual bool isLoggedIn() = 0;
    // True in every implementation.
    virtual bool isHubActive() = 0;
    // The chat identity of this machine; null in every implementation (the
    // chat model learns it from the hub's chat list).
    virtual VSmartPtr<VString> selfUID() = 0;
    // Hands one chat packet to the network; a null packet is ignored.
    virtual void sendChatPacket(const VSmartPtr<VDictionary>& packet) = 0;

    // The hub or login state that the chat depends on may have changed
    // (after every state update).
    StateSignal& chatStateChangedSignal() { return m_chatStateChanged; }
    // A chat packet arrived for this agent.
    PacketSignal& chatPacketReceivedSignal() { return m_chatPacketReceived; }

protected:
    StateSignal m_chatStateChanged;
    PacketSignal m_chatPacketReceived;
};
