#include "fuzz/VFuzzLog.h"
#include "agent/chat/KTChat.h"
#include "agent/chat/KTChatDialog.h"
#include "agent/chat/test/KTChatTestClock.h"
#include "app/chat/KTChatDialogViewController.h"
#include "app/chat/KTChatMessageCellView.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/system/VDate.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/AppKit/fake/VHostTextMeasurerFake.h"
#include "testing/agent/VTestRecordingAgent.h"

#include <cstddef>
#include <cstdint>
#include <memory>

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

namespace {

constexpr double kClockStart = 795'002'400.0;

// The message pane and a cell of each kind, made once as the chat window
// makes them: building the pane and its cells cost more than the messages
// under test. Between inputs the pane shows no dialog and both cells show a
// message that sets every part of them, so that each input meets them as
// the one before did.
struct Pane {
    // The chats' delegate, connected; what a chat sends through it is
    // dropped as each input ends.
    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    KTChatDialogViewController controller;
    std::shared_ptr<KTChatMessageCellView> first = KTChatMessageCellView::cellForFirstMessage();
    std::shared_ptr<KTChatMessageCellView> next = KTChatMessageCellView::cellForNotFirstMessage();
    VSmartPtr<VMutableDictionary> blank = VMutableDictionary::dictionary();

    Pane()
    {
        agent->setState(kKTAgentStateConnected, true);
        controller.view()->setFrame(NSMakeRect(0, 0, 549, 557));
        blank->setObjectForKey(VString::stringWithUTF8String(""), VSTR("from"));
        blank->setObjectForKey(VString::stringWithUTF8String(""), VSTR("body"));
        blank->setObjectForKey(VNumber::numberWithLongLong(KTChatMessageCellView::kSent), VSTR("status"));
        blank->setObjectForKey(VDate::dateWithTimeIntervalSinceReferenceDate(kClockStart), VSTR("ts"));
        restore();
    }

    void restore()
    {
        controller.setDialog(nullptr);
        first->setMessage(blank.get(), false);
        next->setMessage(blank.get(), false);
    }
};

Pane& pane()
{
    // Never destroyed: the pane outlives every input, and the process's exit
    // need not take it down. One pane is taken down at the start as well,
    // so that what its end runs stays reached.
    static Pane* made = [] {
        delete new Pane;
        return new Pane;
    }();
    return *made;
}

}

// An arbitrary property list as a message (or an array of messages) through
// both message cells and the row heights of a dialog with one pending
// message, then into the dialog as a "message" packet while the pane shows
// it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The pane is made by the first input that counts: libFuzzer keeps no
    // coverage of the empty input it runs first.
    if (size == 0 || size > 65536)
        return 0;
    Pane& shared = pane();
    VSmartPtr<KTChatTestClock> clock = newObject<KTChatTestClock>(kClockStart);
    VSmartPtr<KTChat> chat = newObject<KTChat>();
    chat->setClock(clock);
    chat->setDelegate(shared.agent.get());
    VSmartPtr<VMutableDictionary> participant = VMutableDictionary::dictionaryWithObject(VSTR("u1"), VSTR("uid"));
    VSmartPtr<VMutableDictionary> element = VMutableDictionary::dictionaryWithObject(VSTR("c1"), VSTR("chatuid"));
    element->setObjectForKey(VArray::arrayWithSmartPtr(participant), VSTR("participants"));
    VSmartPtr<VMutableDictionary> setChats = VMutableDictionary::dictionaryWithObject(VSTR("set-chats"), VSTR("query"));
    setChats->setObjectForKey(VSTR("self"), VSTR("selfuid"));
    setChats->setObjectForKey(VArray::arrayWithSmartPtr(element), VSTR("chats"));
    VSmartPtr<VMutableDictionary> packet = VMutableDictionary::dictionaryWithObject(VSTR("iq"), VSTR("tag"));
    packet->setObjectForKey(VArray::arrayWithSmartPtr(setChats), VSTR("content"));
    chat->onPacket(packet);
    VSmartPtr<KTChatDialog> dialog = chat->dialogForChatUid(VString::stringWithUTF8String("c1"));
    if (!dialog) {
        chat->setDelegate(nullptr);
        shared.agent->clearCalls();
        return 0;
    }
    dialog->sendText(VString::stringWithUTF8String("pending"));

    {
        KTChatDialogViewController& controller = shared.controller;
        controller.setClock(clock);
        controller.setDialog(dialog.get());
        KTChatMessageCellView* first = shared.first.get();
        KTChatMessageCellView* next = shared.next.get();

        VSmartPtr<VObject> input = VPropertyList::propertyListWithBytes(data, size);
        VSmartPtr<VMutableArray> messages = VMutableArray::array();
        if (VArray* list = vCast<VArray>(input.get())) {
            for (int64_t index = 0; index < list->count() && index < 64; ++index)
                messages->addObject(list->rawObjectAtIndex(index));
        } else if (input) {
            messages->addObject(input.get());
        }
        for (int64_t index = 0; index < messages->count(); ++index) {
            VDictionary* message = vCast<VDictionary>(messages->rawObjectAtIndex(index));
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
        shared.restore();
        controller.setClock(nullptr);
    }
    chat->setDelegate(nullptr);
    shared.agent->clearCalls();
    return 0;
}
