/*
 * Builds a chat with one dialog, shows it in a dialog view controller, and pushes input-made
 * messages through the display code. The same message objects go first straight to the two cells
 * and the row height calculation, then through the chat's packet handler while the controller
 * still has the dialog set. Setup order matters: the chat gets its clock and delegate before the
 * first packet, and the dialog must exist before text can be sent. There are no value checks, so a
 * fault shows only as a crash or sanitizer report.
 */
#include "fuzz/VFuzzLog.h"
#include "agent/chat/KTChat.h"
#include "agent/chat/KTChatDialog.h"
#include "agent/chat/test/KTChatTestClock.h"
#include "app/chat/KTChatDialogViewController.h"
#include "app/chat/KTChatMessageCellView.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/AppKit/fake/VHostTextMeasurerFake.h"
#include "testing/agent/VTestRecordingAgent.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("Chat"));
    // The fixed-advance measurer: the row heights' arithmetic is under test
    // here, not the fonts of the machine.
    VHostTextMeasurerFake::install();
    return 0;
}

// An arbitrary property list as a message (or an array of messages) through
// both message cells and the row heights of a dialog with one pending
// message, then into the dialog as a "message" packet while the pane shows
// it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    agent->setState(kKTAgentStateConnected, true);
    // A fixed start time keeps the chat and the controller, which share this clock, independent of
    // the time of the run.
    VSmartPtr<KTChatTestClock> clock = newObject<KTChatTestClock>(795'002'400.0);
    VSmartPtr<KTChat> chat = newObject<KTChat>();
    chat->setClock(clock);
    chat->setDelegate(agent.get());
    VSmartPtr<VMutableDictionary> participant = VMutableDictionary::dictionaryWithObject(VSTR("u1"), VSTR("uid"));
    VSmartPtr<VMutableDictionary> element = VMutableDictionary::dictionaryWithObject(VSTR("c1"), VSTR("chatuid"));
    element->setObjectForKey(VArray::arrayWithSmartPtr(participant), VSTR("participants"));
    VSmartPtr<VMutableDictionary> setChats = VMutableDictionary::dictionaryWithObject(VSTR("set-chats"), VSTR("query"));
    setChats->setObjectForKey(VSTR("self"), VSTR("selfuid"));
    setChats->setObjectForKey(VArray::arrayWithSmartPtr(element), VSTR("chats"));
    VSmartPtr<VMutableDictionary> packet = VMutableDictionary::dictionaryWithObject(VSTR("iq"), VSTR("tag"));
    packet->setObjectForKey(VArray::arrayWithSmartPtr(setChats), VSTR("content"));
    // This packet announces chat "c1" with participant "u1"; the dialog looked up next depends on
    // it.
    chat->onPacket(packet);
    VSmartPtr<KTChatDialog> dialog = chat->dialogForChatUid(VString::stringWithUTF8String("c1"));
    if (!dialog)
        return 0;
    dialog->sendText(VString::stringWithUTF8String("pending"));

    {
        // The inner scope destroys the controller and cells while the chat, dialog and clock they
        // were given are still alive.
        KTChatDialogViewController controller;
        controller.setClock(clock);
        controller.view()->setFrame(NSMakeRect(0, 0, 549, 557));
        controller.setDialog(dialog.get());
        auto first = KTChatMessageCellView::cellForFirstMessage();
        auto next = KTChatMessageCellView::cellForNotFirstMessage();

        VSmartPtr<VObject> input = VPropertyList::propertyListWithBytes(data, size);
        VSmartPtr<VMutableArray> messages = VMutableArray::array();
        if (VArray* list = vCast<VArray>(input.get())) {
            // At most 64 elements are used, so a list of 1000 costs no more than its first 64.
            for (int64_t index = 0; index < list->count() && index < 64; ++index)
                messages->addObject(list->rawObjectAtIndex(index));
        } else if (input) {
            // A lone object becomes a list of one. Input that does not parse leaves the list
            // empty, and the packet below is then sent with empty content.
            messages->addObject(input.get());
        }
        for (int64_t index = 0; index < messages->count(); ++index) {
            // An element that is not a dictionary becomes null here, and the cells and the height
            // calculation must accept that.
            VDictionary* message = vCast<VDictionary>(messages->rawObjectAtIndex(index));
            // Both cells are reused for each message, so they must replace what the previous one
            // left. The flags are opposite and alternate: index 0 passes true to the first cell
            // and false to the other, index 1 the reverse.
            first->setMessage(message, index % 2 == 0);
            next->setMessage(message, index % 2 == 1);
            for (int row = 0; row < 3; ++row)
                (void)controller.rowHeightHint(message, row);
        }
        VSmartPtr<VMutableDictionary> incoming = VMutableDictionary::dictionaryWithObject(VSTR("message"), VSTR("tag"));
        incoming->setObjectForKey(VSTR("c1"), VSTR("chatuid"));
        incoming->setObjectForKey(messages, VSTR("content"));
        chat->onPacket(incoming);
        controller.windowDidResize();
        // Detaches the dialog before the controller is destroyed at the end of the scope.
        controller.setDialog(nullptr);
    }
    chat->setDelegate(nullptr);
    return 0;
}
