#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class MKTChatDelegate;
class VDictionary;
class VString;

// What a chat dialog asks of the chat that owns it: the link to the network,
// this computer's own chat uid and the way out for packets. Main thread only.
class MKTChat : public MObject {
    V_INTERFACE(MKTChat, MObject)
public:
    // The delegate the chat is attached to, or null.
    virtual VSmartPtr<MKTChatDelegate> chatDelegate() = 0;
    // The uid of this computer's chat identity from the last dialog list, or
    // null before the first.
    virtual VSmartPtr<VString> selfUid() = 0;
    // Hands one outgoing packet to the delegate; dropped without one.
    virtual void sendPacket(const VSmartPtr<VDictionary>& packet) = 0;
};
