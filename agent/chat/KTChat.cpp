/*
 * Holds the dialogs in a map by chat uid for lookup and in a list for display order, and steers
 * packets between them and the delegate. When the delegate is connected and logged in, the chat
 * list is requested and pending messages are sent again; the reply rebuilds map and list, and only
 * then are undelivered messages requested. A packet with a chat uid goes to that one dialog, and
 * one without is read as query results. Losing the connection or login empties both containers,
 * but the selected dialog is held separately and stays. Signals fire in the middle of this work,
 * so listeners can call back into the chat.
 */
#include "agent/chat/KTChat.h"

#include "agent/MKTChatDelegate.h"
#include "agent/chat/KTChatDialog.h"
#include "agent/chat/KTChatPackets.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

namespace {

constexpr const char* kModule = "Chat";

}

// Map and list exist from here on, so the other methods use them without a null check. The one
// comparator serves every sort of the list.
KTChat::KTChat()
    : m_dialogsByChatUid(VMutableDictionary::dictionary())
    , m_dialogList(VMutableArray::array())
    , m_dialogComparator(VSelectorMethodReturns<long long, VObject*, VObject*>::create(this, &KTChat::compareDialogs))
    , m_clock(KTChatClock::systemClock())
{
}

KTChat::~KTChat()
{
    // The delegate's signals would otherwise keep calling a destroyed object. The pointer does not
    // own the delegate, so the delegate must still exist here or have been detached with
    // setDelegate(nullptr).
    if (m_delegate) {
        m_delegate->chatStateChangedSignal().removeTarget(this);
        m_delegate->chatPacketReceivedSignal().removeTarget(this);
    }
    // Dialogs that views still hold must not reach a chat that is gone.
    VDictionaryCursor cursor(m_dialogsByChatUid.get(), false);
    while (VObject* value = cursor.nextRaw()) {
        if (KTChatDialog* dialog = vCast<KTChatDialog>(value))
            dialog->detachFromChat();
    }
    for (int64_t index = 0; index < m_dialogList->count(); ++index) {
        if (KTChatDialog* dialog = vCast<KTChatDialog>(m_dialogList->rawObjectAtIndex(index)))
            dialog->detachFromChat();
    }
    // The selected dialog may have left both containers after a logout or a new chat list, so it
    // needs its own call. One that is still listed is detached repeatedly, which detachFromChat
    // has to tolerate.
    if (m_selectedDialog)
        m_selectedDialog->detachFromChat();
}

VSmartPtr<KTChat> KTChat::sharedChat() { return VClassFactory::singleton<KTChat>(); }

void KTChat::setDelegate(MKTChatDelegate* delegate)
{
    // Removing the old listeners first also keeps a second call with the same delegate from
    // registering them twice.
    if (m_delegate) {
        m_delegate->chatStateChangedSignal().removeTarget(this);
        m_delegate->chatPacketReceivedSignal().removeTarget(this);
    }
    m_delegate = delegate;
    if (m_delegate) {
        m_delegate->chatStateChangedSignal().addMemberListener(this, &KTChat::onDelegateStateChanged);
        m_delegate->chatPacketReceivedSignal().addMemberListener(this, &KTChat::onPacket);
    }
    // The signals report only later changes, so a delegate that is already connected must be
    // evaluated now. After a null delegate this call returns at once and leaves the dialogs and
    // the login flag as they were.
    onDelegateStateChanged();
}

void KTChat::setClock(const VSmartPtr<KTChatClock>& clock) { m_clock = clock ? clock : KTChatClock::systemClock(); }

VSmartPtr<MKTChatDelegate> KTChat::chatDelegate() { return VSmartPtr<MKTChatDelegate>(m_delegate); }

VSmartPtr<VString> KTChat::selfUid() { return m_selfUid; }

void KTChat::sendPacket(const VSmartPtr<VDictionary>& packet)
{
    // Without a delegate the packet is dropped; nothing is queued here.
    if (m_delegate)
        m_delegate->sendChatPacket(packet);
}

void KTChat::onDelegateStateChanged()
{
    if (!m_delegate)
        return;
    // This reference keeps the delegate alive to the end of the method, even if a listener
    // releases it or attaches another one.
    VSmartPtr<MKTChatDelegate> delegate(m_delegate);
    m_isNotLoggedIn = !(delegate->isConnected() && delegate->isLoggedIn());
    if (m_isNotLoggedIn) {
        logMessage(kModule, this, 3, "clearing all dialogs.");
        m_dialogsByChatUid->removeAllObjects();
        m_dialogList->removeAllObjects();
    }
    // No stateChanged fires on this path. Listeners hear of the usable chat when the "set-chats"
    // reply has filled the dialog list.
    if (delegate->isConnected() && delegate->isLoggedIn()) {
        requestChats();
        resendPendingMessages();
        return;
    }
    stateChanged.invoke(VSmartPtr<KTChat>(this));
}

void KTChat::requestChats() { sendPacket(KTChatPackets::query(KTChatPackets::queryElement(VSTR("get-chats")))); }

void KTChat::requestUndelivered()
{
    sendPacket(KTChatPackets::query(KTChatPackets::queryElement(VSTR("get-undelivered"))));
}

void KTChat::resendPendingMessages()
{
    // The packets are collected first and sent after the walk, so the delegate is not called while
    // the cursor stands on the map.
    VSmartPtr<VMutableArray> packets = VMutableArray::array();
    VDictionaryCursor cursor(m_dialogsByChatUid.get(), false);
    while (VObject* value = cursor.nextRaw()) {
        KTChatDialog* dialog = vCast<KTChatDialog>(value);
        if (dialog && dialog->hasPendingMessages())
            packets->addObject(dialog->pendingMessagesPacket());
    }
    for (int64_t index = 0; index < packets->count(); ++index)
        sendPacket(VSmartPtr<VDictionary>(vCast<VDictionary>(packets->rawObjectAtIndex(index))));
}

void KTChat::onPacket(VSmartPtr<VDictionary> packet)
{
    if (!packet)
        return;
    // A listener called below may release the last outside reference to the chat; this one keeps
    // it alive until the method returns.
    VSmartPtr<KTChat> protectedThis(this);
    VSmartPtr<VString> chatUid = KTChatPackets::stringForKey(packet.get(), VSTR("chatuid"));
    if (chatUid) {
        // Dialogs are created only in setChats, so a packet for an unknown uid is logged and
        // dropped. It is not tried as a query result either.
        VSmartPtr<KTChatDialog> dialog = m_dialogsByChatUid->objectForKeyAs<KTChatDialog>(chatUid.get());
        if (!dialog) {
            logMessage(kModule, this, 3, "no dialog with id: %N, dialogs: %d.", chatUid.get(),
                int(m_dialogsByChatUid->count()));
            return;
        }
        if (dialog->handlePacket(packet))
            fireTextMessageReceived(dialog, packet.get());
        return;
    }
    VSmartPtr<VString> tag = KTChatPackets::stringForKey(packet.get(), VSTR("tag"));
    if (tag && tag->isEqual(VSTR("iq")))
        handleQueryResult(packet.get());
}

void KTChat::fireTextMessageReceived(const VSmartPtr<KTChatDialog>& dialog, const VDictionary* packet)
{
    VSmartPtr<VArray> content = packet->objectForKeyAs<VArray>(VSTR("content"));
    if (!content || content->count() == 0)
        return;
    // Only the last message is described: a packet with three messages raises one signal, about
    // the third.
    VDictionary* last = vCast<VDictionary>(content->rawObjectAtIndex(content->count() - 1));
    VSmartPtr<VNumber> status = KTChatPackets::numberForKey(last, VSTR("status"));
    VSmartPtr<VString> from = KTChatPackets::stringForKey(last, VSTR("from"));
    VSmartPtr<VString> username = KTChatPackets::stringForKey(last, VSTR("username"));
    VSmartPtr<VString> body = KTChatPackets::stringForKey(last, VSTR("body"));
    // These three fields are required, and without one of them no signal fires. The user name is
    // optional and its key is then left out.
    if (!status || !from || !body)
        return;
    VSmartPtr<VMutableDictionary> description = VMutableDictionary::dictionary();
    // Any status other than kStatusSent still raises the signal, but with the new-message flag
    // false.
    description->setObjectForKey(VNumber::numberWithBool(status->longLongValue() == KTChatPackets::kStatusSent),
        VSTR("kMessageDescriptionIsNewKey"));
    description->setObjectForKey(from, VSTR("kMessageDescriptionFromKey"));
    description->setObjectForKey(body, VSTR("kMessageDescriptionTextKey"));
    if (username)
        description->setObjectForKey(username, VSTR("kMessageDescriptionUsernameKey"));
    textMessageReceived.invoke(dialog, VSmartPtr<VDictionary>(description));
}

void KTChat::handleQueryResult(const VDictionary* packet)
{
    VSmartPtr<VArray> content = packet->objectForKeyAs<VArray>(VSTR("content"));
    if (!content)
        return;
    // Elements are handled in order, so a "set-unread-counts" after a "set-chats" in the same
    // packet already meets the new dialogs.
    for (int64_t index = 0; index < content->count(); ++index) {
        VSmartPtr<VDictionary> element(vCast<VDictionary>(content->rawObjectAtIndex(index)));
        VSmartPtr<VString> query = KTChatPackets::stringForKey(element.get(), VSTR("query"));
        if (!query)
            continue;
        if (query->isEqual(VSTR("set-chats"))) {
            // The order matters: the total and the listeners need the new dialogs, and undelivered
            // messages are requested last because onPacket drops packets whose dialog does not
            // exist yet.
            setChats(element.get());
            updateUnreadCount();
            stateChanged.invoke(VSmartPtr<KTChat>(this));
            requestUndelivered();
            continue;
        }
        // A snapshot: listeners of the dialogs' signals may change the map.
        VSmartPtr<VMutableArray> dialogs = m_dialogsByChatUid->allValues();
        bool taken = false;
        // The dialogs are asked in the map's order, not the display order, until one takes the
        // element.
        for (int64_t position = 0; position < dialogs->count() && !taken; ++position) {
            if (KTChatDialog* dialog = vCast<KTChatDialog>(dialogs->rawObjectAtIndex(position)))
                taken = dialog->handleQuery(element);
        }
        // This depends on the kind of query alone, so the total is sent even when no dialog
        // reported the element as taken.
        if (query->isEqual(VSTR("set-unread-counts")))
            updateUnreadCount();
        if (taken) {
            // The dialog that took the element may now sort differently. The list is only
            // reordered; its members stay.
            m_dialogList->sortUsingComparator(m_dialogComparator.get());
            stateChanged.invoke(VSmartPtr<KTChat>(this));
        }
    }
}

void KTChat::setChats(const VDictionary* element)
{
    // Set before the dialogs are updated, so one that asks for selfUid() meanwhile gets the new
    // value.
    m_selfUid = KTChatPackets::stringForKey(element, VSTR("selfuid"));
    VSmartPtr<VMutableDictionary> map = VMutableDictionary::dictionary();
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    // Without a "chats" array the new containers stay empty and the chat lets go of its listed
    // dialogs.
    if (VSmartPtr<VArray> chats = element->objectForKeyAs<VArray>(VSTR("chats"))) {
        for (int64_t index = 0; index < chats->count(); ++index) {
            VSmartPtr<VDictionary> chat(vCast<VDictionary>(chats->rawObjectAtIndex(index)));
            VSmartPtr<VString> chatUid = KTChatPackets::stringForKey(chat.get(), VSTR("chatuid"));
            if (!chatUid)
                continue;
            // Looking in the old map reuses a known dialog, so views holding it keep a live
            // object. A dialog missing from the new list is simply not carried over.
            VSmartPtr<KTChatDialog> dialog = m_dialogsByChatUid->objectForKeyAs<KTChatDialog>(chatUid.get());
            if (!dialog)
                dialog = newObject<KTChatDialog>(static_cast<MKTChat*>(this), m_clock);
            dialog->updateWithChat(chat);
            // A chat uid listed twice keeps one dialog, in its first place.
            if (!map->rawObjectForKey(chatUid.get()))
                list->addObject(dialog);
            map->setObjectForKey(dialog, chatUid);
        }
    }
    list->sortUsingComparator(m_dialogComparator.get());
    // Swapped in only when complete and sorted; until then lookups still see the previous dialogs.
    m_dialogsByChatUid = map;
    m_dialogList = list;
}

void KTChat::updateUnreadCount()
{
    long long total = 0;
    VDictionaryCursor cursor(m_dialogsByChatUid.get(), false);
    while (VObject* value = cursor.nextRaw()) {
        KTChatDialog* dialog = vCast<KTChatDialog>(value);
        // The active dialog is left out. With unread counts of 3, 2 and 4, where the second dialog
        // is active, the total is 7. The signal fires even when the total has not changed.
        if (dialog && !dialog->isActive())
            total += static_cast<long long>(dialog->unreadCount());
    }
    unreadCountChanged.invoke(VSmartPtr<KTChat>(this), total);
}

long long KTChat::compareDialogs(VObject* a, VObject* b)
{
    KTChatDialog* first = vCast<KTChatDialog>(a);
    KTChatDialog* second = vCast<KTChatDialog>(b);
    // Anything that is not a dialog compares as equal, so it does not decide the order.
    if (!first || !second)
        return 0;
    return KTChatDialog::compare(first, second);
}

VSmartPtr<KTChatDialog> KTChat::dialogForChatUid(const VSmartPtr<VString>& chatUid) const
{
    return chatUid ? m_dialogsByChatUid->objectForKeyAs<KTChatDialog>(chatUid.get()) : nullptr;
}

VSmartPtr<KTChatDialog> KTChat::dialogWithParticipantKey(VString* key, const VSmartPtr<VString>& value) const
{
    if (!value)
        return nullptr;
    // Several dialogs can share a participant; the first in the map's order is returned, whatever
    // the display order. Each dialog must give a participants array, as it is used without a null
    // check.
    VDictionaryCursor cursor(m_dialogsByChatUid.get(), false);
    while (VObject* entry = cursor.nextRaw()) {
        KTChatDialog* dialog = vCast<KTChatDialog>(entry);
        if (!dialog)
            continue;
        VSmartPtr<VArray> participants = dialog->participants();
        for (int64_t index = 0; index < participants->count(); ++index) {
            VSmartPtr<VString> uid = KTChatPackets::stringForKey(vCast<VDictionary>(participants->rawObjectAtIndex(index)), key);
            if (uid && uid->isEqual(value.get()))
                return VSmartPtr<KTChatDialog>(dialog);
        }
    }
    return nullptr;
}

VSmartPtr<KTChatDialog> KTChat::dialogForMachineUid(const VSmartPtr<VString>& machineUid) const
{
    return dialogWithParticipantKey(VSTR("machineuid"), machineUid);
}

VSmartPtr<KTChatDialog> KTChat::dialogForUserUid(const VSmartPtr<VString>& userUid) const
{
    return dialogWithParticipantKey(VSTR("uid"), userUid);
}

VSmartPtr<KTChatDialog> KTChat::firstUnreadDialog() const
{
    // This follows the map's order too, and unlike the unread total it also considers active
    // dialogs.
    VDictionaryCursor cursor(m_dialogsByChatUid.get(), false);
    while (VObject* entry = cursor.nextRaw()) {
        KTChatDialog* dialog = vCast<KTChatDialog>(entry);
        if (dialog && dialog->unreadCount() != 0)
            return VSmartPtr<KTChatDialog>(dialog);
    }
    return nullptr;
}

VSmartPtr<VMutableArray> KTChat::dialogsMatchingString(const VSmartPtr<VString>& text) const
{
    VSmartPtr<VMutableArray> result = VMutableArray::array();
    // Walking the list rather than the map keeps the matches in display order. A title must not be
    // null once there is text to search for.
    for (int64_t index = 0; index < m_dialogList->count(); ++index) {
        KTChatDialog* dialog = vCast<KTChatDialog>(m_dialogList->rawObjectAtIndex(index));
        if (!dialog)
            continue;
        if (!text || text->length() == 0
            || dialog->title()->rangeOfStringWithOptions(text, kVStringCompareCaseInsensitive).location != VNotFound)
            result->addObject(dialog);
    }
    return result;
}

VSmartPtr<VMutableArray> KTChat::dialogs() const { return VMutableArray::arrayWithArray(m_dialogList.get()); }

void KTChat::selectDialogWithChatUid(const VSmartPtr<VString>& chatUid)
{
    // Every listed dialog becomes inactive, the chosen one included; activating it is left to the
    // caller. With an unknown uid the previous selection stays.
    VDictionaryCursor cursor(m_dialogsByChatUid.get(), false);
    while (VObject* entry = cursor.nextRaw()) {
        if (KTChatDialog* dialog = vCast<KTChatDialog>(entry))
            dialog->setActive(false);
    }
    if (VSmartPtr<KTChatDialog> dialog = dialogForChatUid(chatUid))
        m_selectedDialog = dialog;
}

void KTChat::clearSelectedDialog()
{
    VDictionaryCursor cursor(m_dialogsByChatUid.get(), false);
    while (VObject* entry = cursor.nextRaw()) {
        if (KTChatDialog* dialog = vCast<KTChatDialog>(entry))
            dialog->setActive(false);
    }
    // Drops the chat's own reference, which may be the last one if the dialog is no longer listed.
    m_selectedDialog = nullptr;
}

// Makes the class known to the registry from which sharedChat takes its singleton.
V_REGISTER_CLASS(KTChat)
