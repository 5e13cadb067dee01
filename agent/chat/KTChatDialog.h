#pragma once

#include "agent/chat/KTChatClock.h"
#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class MKTChat;
class VArray;
class VDictionary;
class VIndexSet;
class VMutableArray;
class VMutableDictionary;
class VMutableIndexSet;
class VString;

// One dialog of the chat: a chat uid of the hub's chat service with its
// participants, the rows that the message pane shows (message records and
// date separators, newest first), the own messages that wait for the server's
// acknowledgement, the status of every message, the unread counter, the
// remote typing state and the paging of older history.
//
// The chat (MKTChat) creates the dialog and routes the packets of its chat
// uid to it; the dialog sends through the chat and does not own it. A message
// record is one mutable dictionary shared by the rows, the map by server uid
// and, while it waits, the pending list and the map by temporary uid, so a
// change made through one is seen by all and by the views.
//
// Main thread only, no lock. The signals fire synchronously, in the order
// the listeners were added, on the thread that caused them.
class KTChatDialog : public VObject {
    V_OBJECT(KTChatDialog, VObject)
public:
    using DialogSignal = VCallback<VSmartPtr<KTChatDialog>>;
    using RowsSignal = VCallback<VSmartPtr<KTChatDialog>, VSmartPtr<VIndexSet>>;
    using RowsUpdatedSignal = VCallback<VSmartPtr<KTChatDialog>, VSmartPtr<VIndexSet>, VSmartPtr<VDictionary>>;
    using UnreadSignal = VCallback<VSmartPtr<KTChatDialog>, unsigned long long>;
    using TypingSignal = VCallback<VSmartPtr<KTChatDialog>, bool>;

    // The remote typing state lasts this long after the last "typing".
    static constexpr double kTypingTimeout = 5.0;
    // History requests closer together than this are not sent, unless a
    // message came between.
    static constexpr double kHistoryInterval = 10.0;

    // The clock defaults to the system clock.
    explicit KTChatDialog(MKTChat* owner, const VSmartPtr<KTChatClock>& clock = nullptr);
    ~KTChatDialog() override;

    // "<KTChatDialog: chat uid, unread n\nparticipants ...>".
    VSmartPtr<VString> description() const override;

    // Takes one element of a dialog list: the chat uid, the unread counter and
    // the participants. Fires nothing.
    void updateWithChat(const VSmartPtr<VDictionary>& chat);

    VSmartPtr<VString> chatUid() const { return m_chatUid; }
    // The owning chat, retained; null once the chat let the dialog go.
    VSmartPtr<MKTChat> chat() const;
    // Mutable participant records, in the order of the last dialog list.
    VSmartPtr<VArray> participants() const;
    VSmartPtr<VString> title() const;
    VSmartPtr<VString> subtitle() const;
    bool isOnline() const;
    bool isTyping() const { return bool(m_typingTimer); }
    uint64_t unreadCount() const { return m_unreadCount; }
    void setActive(bool active) { m_active = active; }
    bool isActive() const { return m_active; }
    // Reports the received messages that were delivered while the dialog was
    // not active as read, once.
    void markAsRead();

    uint64_t rowCount() const;
    // A message record (VMutableDictionary) or a date separator (VDate).
    VSmartPtr<VObject> rowAtIndex(uint64_t index) const;
    // The row begins a run of one sender's messages (the next older row is not
    // a message of the same sender).
    bool isFirstMessage(uint64_t index) const;

    // Sends a text as the local user's messages.
    void sendText(const VSmartPtr<VString>& text);
    void sendTyping();
    // Asks for the next older page of history.
    void requestHistory();

    // A packet routed to this dialog; true when a "message" packet inserted
    // at least one row.
    bool handlePacket(const VSmartPtr<VDictionary>& packet);
    // A query pushed by the server; true when it changed this dialog's order
    // ("set-user-status" for its one participant).
    bool handleQuery(const VSmartPtr<VDictionary>& query);
    bool hasPendingMessages() const;
    // One "message" packet of every pending own message, in sending order.
    VSmartPtr<VDictionary> pendingMessagesPacket() const;

    // The dialog order: online first, then the earlier "lastseen", then the
    // chat uid. -1, 0 or 1.
    static int32_t compare(const KTChatDialog* a, const KTChatDialog* b);

    // The "lastseen" of the first participant, or null.
    VSmartPtr<VObject> lastSeen() const;
    // "from[username]", or whichever of the two is there; null for neither.
    static VSmartPtr<VString> senderKey(const VDictionary* message);

    // Used by the owning chat when it goes away before the dialog.
    void detachFromChat() { m_owner = nullptr; }

    DialogSignal onlineStatusChanged;
    RowsSignal rowsInserted;
    RowsUpdatedSignal rowsUpdated;
    UnreadSignal unreadCountChanged;
    TypingSignal typingChanged;

private:
    VSmartPtr<VMutableIndexSet> insertMessage(const VSmartPtr<VDictionary>& message, bool pending, uint32_t temporaryUid);
    VSmartPtr<VMutableIndexSet> insertRowAtTop(VMutableDictionary* message);
    VSmartPtr<VMutableIndexSet> insertRowAfter(VMutableDictionary* message, uint64_t position);
    void updateSenderGroups(VMutableDictionary* message, uint64_t finalIndex, uint64_t firstInserted, uint64_t count);
    static bool isDifferentDay(VObject* a, VObject* b);
    static void mergeInserted(VMutableIndexSet* result, const VIndexSet* inserted);
    int64_t indexOfRow(const VObject* row) const;

    bool handleMessage(const VSmartPtr<VArray>& content);
    void handlePresence(const VSmartPtr<VArray>& content);
    void handleSent(const VDictionary* element);
    void handleStatus(const VDictionary* element, int32_t status);
    void startTyping();
    void stopTyping();
    void sendDelivered(const VSmartPtr<VArray>& uids);
    void sendRead(const VSmartPtr<VArray>& uids);
    void sendStatusReport(VString* type, const VSmartPtr<VArray>& uids, int32_t status);
    void setStatusForUids(const VArray* uids, int32_t status);
    bool delegateReportsDisconnected() const;

    MKTChat* m_owner;
    VSmartPtr<VString> m_chatUid;
    VSmartPtr<VArray> m_participants;
    uint64_t m_unreadCount = 0;
    VSmartPtr<VMutableDictionary> m_senderGroups;
    VSmartPtr<VMutableArray> m_rows;
    VSmartPtr<VMutableDictionary> m_messagesByUid;
    VSmartPtr<VMutableArray> m_pending;
    VSmartPtr<VMutableDictionary> m_pendingByTemporaryUid;
    VSmartPtr<VMutableArray> m_deferredRead;
    uint32_t m_temporaryUidCounter = 0;
    double m_lastHistoryRequest = 0;
    VSmartPtr<KTChatTimer> m_typingTimer;
    bool m_active = false;
    VSmartPtr<KTChatClock> m_clock;
};
