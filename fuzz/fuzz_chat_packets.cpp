/*
 * Sets up a chat with two dialogs through its own packet handler, then feeds it packets made from
 * the input and reads back the resulting state. Setup and input share the onPacket path, so a
 * hostile packet meets dialogs that already exist and may alter them. The recording agent is the
 * chat's delegate throughout and is detached at the end. Nothing is compared; the calls only have
 * to finish without a crash or sanitizer report.
 */
#include "agent/chat/KTChat.h"
#include "agent/chat/KTChatDialog.h"
#include "agent/chat/test/KTChatTestClock.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "testing/agent/VTestRecordingAgent.h"

#include <cstddef>
#include <cstdint>

namespace {

// Builds one entry of the "chats" list, with uid as its only participant.
VSmartPtr<VDictionary> chatElement(VString* chatUid, VString* uid)
{
    VSmartPtr<VMutableDictionary> participant = VMutableDictionary::dictionaryWithObject(uid, VSTR("uid"));
    VSmartPtr<VMutableDictionary> chat = VMutableDictionary::dictionaryWithObject(chatUid, VSTR("chatuid"));
    chat->setObjectForKey(VArray::arrayWithSmartPtr(participant), VSTR("participants"));
    return chat;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("Chat"));
    return 0;
}

// An arbitrary property list into the chat's packet handler, as one packet or
// an array of packets, with two dialogs ("c1" holding a pending message, and
// "c2"); then everything the views read, on a clock that moves past the
// typing timer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    agent->setState(kKTAgentStateConnected, true);
    VSmartPtr<KTChatTestClock> clock = newObject<KTChatTestClock>(795'002'400.0);
    VSmartPtr<KTChat> chat = newObject<KTChat>();
    chat->setClock(clock);
    chat->setDelegate(agent.get());

    VSmartPtr<VMutableArray> chats = VMutableArray::array();
    chats->addObject(chatElement(VSTR("c1"), VSTR("u1")));
    chats->addObject(chatElement(VSTR("c2"), VSTR("u2")));
    VSmartPtr<VMutableDictionary> setChats = VMutableDictionary::dictionaryWithObject(VSTR("set-chats"), VSTR("query"));
    setChats->setObjectForKey(VSTR("self"), VSTR("selfuid"));
    setChats->setObjectForKey(chats, VSTR("chats"));
    VSmartPtr<VMutableDictionary> packet = VMutableDictionary::dictionaryWithObject(VSTR("iq"), VSTR("tag"));
    packet->setObjectForKey(VArray::arrayWithSmartPtr(setChats), VSTR("content"));
    // Must precede the input packets: it creates the dialogs they can address.
    chat->onPacket(packet);
    if (VSmartPtr<KTChatDialog> dialog = chat->dialogForChatUid(VString::stringWithUTF8String("c1")))
        dialog->sendText(VString::stringWithUTF8String("pending"));

    VSmartPtr<VObject> input = VPropertyList::propertyListWithBytes(data, size);
    if (VArray* list = vCast<VArray>(input.get())) {
        // Packets are handled in list order, each seeing the state left by those before it; the
        // cap of 64 bounds the work.
        for (int64_t index = 0; index < list->count() && index < 64; ++index)
            chat->onPacket(VSmartPtr<VDictionary>(vCast<VDictionary>(list->rawObjectAtIndex(index))));
    } else {
        // Input that failed to parse or is not a dictionary arrives as a null packet, which the
        // handler has to tolerate, as it does for such elements in the list above.
        chat->onPacket(VSmartPtr<VDictionary>(vCast<VDictionary>(input.get())));
    }

    // Fetched after the input has been handled, so the walk covers the dialogs as the packets left
    // them.
    VSmartPtr<VMutableArray> dialogs = chat->dialogs();
    for (int64_t index = 0; index < dialogs->count(); ++index) {
        KTChatDialog* dialog = vCast<KTChatDialog>(dialogs->rawObjectAtIndex(index));
        // The bound is inclusive, so the index one past the last row is asked for too: a dialog
        // with 2 rows is queried at 0, 1 and 2, an empty one at 0. Both row calls must cope with
        // that index.
        for (uint64_t row = 0; row <= dialog->rowCount(); ++row) {
            (void)dialog->rowAtIndex(row);
            (void)dialog->isFirstMessage(row);
        }
        (void)dialog->title();
        (void)dialog->subtitle();
        (void)dialog->description();
        dialog->requestHistory();
        dialog->markAsRead();
    }
    (void)chat->dialogsMatchingString(VString::stringWithUTF8String("u"));
    // Time moves before the state change is fired, so the chat handles that change at the later
    // time.
    clock->advance(6);
    agent->fireChatStateChanged();
    chat->setDelegate(nullptr);
    return 0;
}
