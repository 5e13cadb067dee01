#pragma once

#include "agent/chat/KTChatClock.h"
#include "agent/chat/MKTChat.h"
#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSelectorMethodReturns.h"
#include "foundation/base/VSmartPtr.h"

class KTChatDialog;
class MKTChatDelegate;
class VDictionary;
class VMutableArray;
class VMutableDictionary;
class VString;

// The process-wide model of the chat: the dialogs of this computer's chat
// identity in display order, the routing of incoming chat packets to them,
// the own chat uid, the availability of the chat and the unread total. It
// never touches the network: it is attached to one chat delegate (the agent)
// that carries its packets to and from the hub.
//
// The chat window controller attaches the delegate and holds it; the chat
// keeps only a pointer and detaches at destruction. The whole application
// shares one chat, the registry's singleton of "KTChat".
//
// Main thread only, no lock: the delegate's signals arrive there, and the
// chat's own signals fire synchronously on the thread that caused them.
class KTChat : public VObject, public MKTChat {
    V_OBJECT(KTChat, VObject, MKTChat)
public:
    using ChatSignal = VCallback<VSmartPtr<KTChat>>;
    using UnreadSignal = VCallback<VSmartPtr<KTChat>, long long>;
    using MessageSignal = VCallback<VSmartPtr<KTChatDialog>, VSmartPtr<VDictionary>>;

    KTChat();
    ~KTChat() override;

    // The registry's chat, or null when the registry gives none.
    static VSmartPtr<KTChat> sharedChat();

    // Detaches from the current delegate and attaches to this one (null only
    // detaches), then evaluates the state once.
    void setDelegate(MKTChatDelegate* delegate);
    // The time source of the dialogs made from now on; the system clock by
    // default.
    void setClock(const VSmartPtr<KTChatClock>& clock);

    // MKTChat.
    VSmartPtr<MKTChatDelegate> chatDelegate() override;
    VSmartPtr<VString> selfUid() override;
    void sendPacket(const VSmartPtr<VDictionary>& packet) override;

    bool isNotLoggedIn() const { return m_isNotLoggedIn; }
    VSmartPtr<KTChatDialog> dialogForChatUid(const VSmartPtr<VString>& chatUid) const;
    VSmartPtr<KTChatDialog> dialogForMachineUid(const VSmartPtr<VString>& machineUid) const;
    VSmartPtr<KTChatDialog> dialogForUserUid(const VSmartPtr<VString>& userUid) const;
    VSmartPtr<KTChatDialog> firstUnreadDialog() const;
    // The dialogs in display order whose title holds the text, ignoring case;
    // every dialog for a null or empty text.
    VSmartPtr<VMutableArray> dialogsMatchingString(const VSmartPtr<VString>& text) const;
    // The dialogs in display order (a copy).
    VSmartPtr<VMutableArray> dialogs() const;
    void selectDialogWithChatUid(const VSmartPtr<VString>& chatUid);
    void clearSelectedDialog();
    VSmartPtr<KTChatDialog> selectedDialog() const { return m_selectedDialog; }

    // The delegate's state signal.
    void onDelegateStateChanged();
    // The delegate's packet signal: the packet's keys at the top level.
    void onPacket(VSmartPtr<VDictionary> packet);

    // Availability or the dialog list changed.
    ChatSignal stateChanged;
    // The unread total of the inactive dialogs.
    UnreadSignal unreadCountChanged;
    // A dialog received new message rows; the dictionary describes the last
    // message of the packet.
    MessageSignal textMessageReceived;

private:
    void requestChats();
    void requestUndelivered();
    void resendPendingMessages();
    void setChats(const VDictionary* element);
    void handleQueryResult(const VDictionary* packet);
    void updateUnreadCount();
    void fireTextMessageReceived(const VSmartPtr<KTChatDialog>& dialog, const VDictionary* packet);
    VSmartPtr<KTChatDialog> dialogWithParticipantKey(VString* key, const VSmartPtr<VString>& value) const;
    long long compareDialogs(VObject* a, VObject* b);

    MKTChatDelegate* m_delegate = nullptr;
    VSmartPtr<VString> m_selfUid;
    bool m_isNotLoggedIn = true;
    VSmartPtr<VMutableDictionary> m_dialogsByChatUid;
    VSmartPtr<VMutableArray> m_dialogList;
    VSmartPtr<KTChatDialog> m_selectedDialog;
    VSmartPtr<VSelectorMethodReturns<long long, VObject*, VObject*>> m_dialogComparator;
    VSmartPtr<KTChatClock> m_clock;
};
