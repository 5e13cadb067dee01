/*
 * Turns typed texts and server packets into one list of rows, newest first, and tells listeners
 * which row indexes changed. A text goes from sendText through insertMessage to the top and stays
 * in the pending collections until handleSent gives it a server uid. A received message goes from
 * handlePacket through handleMessage to insertMessage, which finds its place by uid and drops
 * repeats. Since m_senderGroups stores row indexes, new rows have to go in through insertRowAtTop
 * or insertRowAfter, which shift the groups. Status reports then change the shared records in
 * place.
 */
#include "agent/chat/KTChatDialog.h"

#include "agent/MKTChatDelegate.h"
#include "agent/chat/KTChatPackets.h"
#include "agent/chat/MKTChat.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VIndexSet.h"
#include "foundation/containers/VNumber.h"
#include "foundation/runtime/crypto/VMD5.h"
#include "foundation/system/VDate.h"
#include "foundation/system/VDateFormatter.h"
#include "foundation/text/VString.h"

#include <cstdio>

namespace {

// A character beyond U+FFFF takes two UTF-16 units, a high one and then a low one: U+1F600 is D83D
// DE00.
bool isHighSurrogate(VUnichar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(VUnichar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A cut at end would split a surrogate pair of the text.
bool splitsPair(const VString* text, uint64_t end)
{
    // The bounds are tested first because the units at end - 1 and end are both read. A cut at
    // either end of the text splits nothing.
    return end > 0 && end < text->length() && isHighSurrogate(text->characterAtIndex(end - 1))
        && isLowSurrogate(text->characterAtIndex(end));
}

VSmartPtr<VDate> dateOfRow(VObject* row)
{
    // A separator row is itself a VDate and no dictionary, so it gives null here, just like a
    // record without a "ts".
    VDictionary* record = vCast<VDictionary>(row);
    return record ? record->objectForKeyAs<VDate>(VSTR("ts")) : nullptr;
}

}

// The owner is a plain pointer that detachFromChat can clear, so code that uses it tests it for
// null first.
KTChatDialog::KTChatDialog(MKTChat* owner, const VSmartPtr<KTChatClock>& clock)
    : m_owner(owner)
    , m_participants(VArray::array())
    , m_senderGroups(VMutableDictionary::dictionary())
    , m_rows(VMutableArray::array())
    , m_messagesByUid(VMutableDictionary::dictionary())
    , m_pending(VMutableArray::array())
    , m_pendingByTemporaryUid(VMutableDictionary::dictionary())
    , m_deferredRead(VMutableArray::array())
    , m_clock(clock ? clock : KTChatClock::systemClock())
{
}

KTChatDialog::~KTChatDialog()
{
    // The timer's handler targets this dialog, so the timer must not stay armed once the dialog is
    // gone.
    if (m_typingTimer)
        m_typingTimer->invalidate();
}

VSmartPtr<VString> KTChatDialog::description() const
{
    return VString::stringWithFormat(VSTR("<KTChatDialog: %N, unread %llu\nparticipants %N>"), m_chatUid.get(),
        static_cast<unsigned long long>(m_unreadCount), m_participants.get());
}

// A null chat changes nothing, but a chat without a counter sets the unread count to 0 and one
// without participants empties the list. Rows and pending messages are not touched.
void KTChatDialog::updateWithChat(const VSmartPtr<VDictionary>& chat)
{
    if (!chat)
        return;
    m_chatUid = KTChatPackets::stringForKey(chat.get(), VSTR("chatuid"));
    VSmartPtr<VNumber> counter = KTChatPackets::numberForKey(chat.get(), VSTR("counter"));
    m_unreadCount = counter ? counter->unsignedIntValue() : 0;
    // The records are made mutable because handleQuery edits "lastseen" in place. They are
    // collected in a new array that replaces the old one, so an array handed out earlier by
    // participants() keeps its entries.
    VSmartPtr<VMutableArray> participants = VMutableArray::array();
    if (VSmartPtr<VArray> listed = chat->objectForKeyAs<VArray>(VSTR("participants"))) {
        for (int64_t index = 0; index < listed->count(); ++index) {
            if (VDictionary* participant = vCast<VDictionary>(listed->rawObjectAtIndex(index)))
                participants->addObject(VMutableDictionary::dictionaryWithDictionary(participant));
        }
    }
    m_participants = participants;
}

VSmartPtr<MKTChat> KTChatDialog::chat() const { return VSmartPtr<MKTChat>(m_owner); }

VSmartPtr<VArray> KTChatDialog::participants() const { return m_participants; }

// Gives text such as "desk (m1), u2": the first participant has both a name and a machineuid, the
// second lacks one of them and falls back to its uid.
VSmartPtr<VString> KTChatDialog::title() const
{
    VSmartPtr<VMutableString> title = VMutableString::string();
    for (int64_t index = 0; index < m_participants->count(); ++index) {
        VDictionary* participant = vCast<VDictionary>(m_participants->rawObjectAtIndex(index));
        if (index > 0)
            title->appendUTF8CString(", ");
        VSmartPtr<VString> name = KTChatPackets::stringForKey(participant, VSTR("name"));
        VSmartPtr<VString> machineUid = KTChatPackets::stringForKey(participant, VSTR("machineuid"));
        if (name && machineUid) {
            title->appendFormat(VSTR("%N (%N)"), name.get(), machineUid.get());
        } else if (VSmartPtr<VString> uid = KTChatPackets::stringForKey(participant, VSTR("uid"))) {
            title->appendFormat(VSTR("%N"), uid.get());
        }
    }
    return title;
}

// Without an owner or a delegate the answer is false, so subtitle and isOnline then behave as if
// connected.
bool KTChatDialog::delegateReportsDisconnected() const
{
    if (!m_owner)
        return false;
    VSmartPtr<MKTChatDelegate> delegate = m_owner->chatDelegate();
    return delegate && !delegate->isConnected();
}

// A missing "lastseen" is how a participant record says online; subtitle, isOnline and compare
// rely on that. An empty participant list gives null too.
VSmartPtr<VObject> KTChatDialog::lastSeen() const
{
    if (m_participants->count() == 0)
        return nullptr;
    VDictionary* first = vCast<VDictionary>(m_participants->rawObjectAtIndex(0));
    return first ? first->objectForKey(VSTR("lastseen")) : nullptr;
}

VSmartPtr<VString> KTChatDialog::subtitle() const
{
    if (m_participants->count() < 2) {
        VSmartPtr<VObject> seen = lastSeen();
        if (seen) {
            // A date gives the last seen text, and a value of another type means never online.
            // With no value at all the connection state decides below.
            if (VDate* date = vCast<VDate>(seen.get())) {
                VSmartPtr<VDateFormatter> formatter = VDateFormatter::dateFormatter();
                VSmartPtr<VString> text = formatter ? formatter->stringFromDate(date) : nullptr;
                if (text)
                    return VString::stringWithFormat(VString::localizedString("Last seen %N").get(), text.get());
                seen = nullptr;
            } else {
                return VString::localizedString("Never been online");
            }
        }
        return VString::localizedString(delegateReportsDisconnected() ? "Offline" : "Online");
    }
    unsigned long members = static_cast<unsigned long>(m_participants->count());
    if (delegateReportsDisconnected())
        return VString::stringWithFormat(VString::localizedString("%lu members").get(), members);
    // Three members of whom one has a "lastseen" give "3 members, 2 online".
    unsigned long online = 0;
    for (int64_t index = 0; index < m_participants->count(); ++index) {
        VDictionary* participant = vCast<VDictionary>(m_participants->rawObjectAtIndex(index));
        if (participant && !participant->rawObjectForKey(VSTR("lastseen")))
            ++online;
    }
    return VString::stringWithFormat(VString::localizedString("%lu members, %lu online").get(), members, online);
}

bool KTChatDialog::isOnline() const
{
    if (delegateReportsDisconnected())
        return false;
    // A group, or a dialog without participants, counts as online while connected, whatever
    // "lastseen" its members carry.
    if (m_participants->count() != 1)
        return true;
    VDictionary* participant = vCast<VDictionary>(m_participants->rawObjectAtIndex(0));
    return !(participant && participant->rawObjectForKey(VSTR("lastseen")));
}

uint64_t KTChatDialog::rowCount() const { return uint64_t(m_rows->count()); }

VSmartPtr<VObject> KTChatDialog::rowAtIndex(uint64_t index) const
{
    return index < rowCount() ? m_rows->objectAtIndex(int64_t(index)) : nullptr;
}

// updateSenderGroups files a row under this key and isFirstMessage looks it up again, so changing
// "from" or "username" of a record after its insertion would detach it from its group.
VSmartPtr<VString> KTChatDialog::senderKey(const VDictionary* message)
{
    VSmartPtr<VString> from = KTChatPackets::stringForKey(message, VSTR("from"));
    VSmartPtr<VString> username = KTChatPackets::stringForKey(message, VSTR("username"));
    if (from && username)
        return VString::stringWithFormat(VSTR("%N[%N]"), from.get(), username.get());
    return from ? from : username;
}

// Rows run from new to old, so index + 1 is the next older row. Separators join no group, hence a
// message whose older neighbour is a separator begins a run too. An index past the end, a
// separator and a message without a sender also give true.
bool KTChatDialog::isFirstMessage(uint64_t index) const
{
    VDictionary* record = index < rowCount() ? vCast<VDictionary>(m_rows->rawObjectAtIndex(int64_t(index))) : nullptr;
    if (!record)
        return true;
    VSmartPtr<VString> key = senderKey(record);
    if (!key)
        return true;
    VIndexSet* group = m_senderGroups->objectForKeyAs<VIndexSet>(key.get()).get();
    return !group || !group->containsIndex(index + 1);
}

// Compares addresses, as a record is one shared object, and searches anew on each call because
// insertions move the rows. Gives -1 when the row is not listed.
int64_t KTChatDialog::indexOfRow(const VObject* row) const
{
    for (int64_t index = 0; index < m_rows->count(); ++index) {
        if (m_rows->rawObjectAtIndex(index) == row)
            return index;
    }
    return -1;
}

// A separator or a record without a date gives false, so no separator is added on its account.
// Month and year are needed as well, since 5 March and 5 April share the day number.
bool KTChatDialog::isDifferentDay(VObject* a, VObject* b)
{
    VSmartPtr<VDate> first = dateOfRow(a);
    VSmartPtr<VDate> second = dateOfRow(b);
    if (!first || !second)
        return false;
    uint32_t day[2], month[2], year[2];
    first->getComponents(false, &day[0], &month[0], &year[0], nullptr, nullptr, nullptr, nullptr);
    second->getComponents(false, &day[1], &month[1], &year[1], nullptr, nullptr, nullptr, nullptr);
    return day[0] != day[1] || month[0] != month[1] || year[0] != year[1];
}

// Expects inserted to be one unbroken run of indexes, as the two insertRow methods return it. The
// earlier result is shifted first: {0, 1} merged with a new {0, 1} becomes {2, 3} and then {0, 1,
// 2, 3}. Adding before shifting would move the new indexes as well.
void KTChatDialog::mergeInserted(VMutableIndexSet* result, const VIndexSet* inserted)
{
    if (!inserted || inserted->count() == 0)
        return;
    result->shiftIndexesStartingAtIndex(inserted->firstIndex(), int64_t(inserted->count()));
    result->addIndexes(inserted);
}

// finalIndex is counted in the list as it is after the insertion, so it is added only after the
// shift, which would otherwise move it too. Separators are part of count but join no group.
void KTChatDialog::updateSenderGroups(VMutableDictionary* message, uint64_t finalIndex, uint64_t firstInserted,
    uint64_t count)
{
    // Every group moves with the inserted rows, whoever sent the new message,
    // so that the groups keep naming the rows they were made for.
    VDictionaryCursor cursor(m_senderGroups.get(), false);
    while (VObject* value = cursor.nextRaw()) {
        if (VMutableIndexSet* group = vCast<VMutableIndexSet>(value))
            group->shiftIndexesStartingAtIndex(firstInserted, int64_t(count));
    }
    VSmartPtr<VString> key = senderKey(message);
    if (!key)
        return;
    VSmartPtr<VMutableIndexSet> group = m_senderGroups->objectForKeyAs<VMutableIndexSet>(key.get());
    if (!group) {
        group = VMutableIndexSet::indexSet();
        m_senderGroups->setObjectForKey(group, key);
    }
    group->addIndex(finalIndex);
}

// A separator carries the date of the older messages and sits on their newer side, so its date is
// read from the first row before the message goes in. One Monday row and a Tuesday message become
// Tuesday message, Monday separator, Monday message, and {0, 1} is returned.
VSmartPtr<VMutableIndexSet> KTChatDialog::insertRowAtTop(VMutableDictionary* message)
{
    VSmartPtr<VMutableIndexSet> inserted = VMutableIndexSet::indexSet();
    if (m_rows->count() > 0 && isDifferentDay(m_rows->rawObjectAtIndex(0), message)) {
        m_rows->insertObjectAtIndex(dateOfRow(m_rows->rawObjectAtIndex(0)).get(), 0);
        inserted->addIndex(1);
    }
    m_rows->insertObjectAtIndex(message, 0);
    inserted->addIndex(0);
    updateSenderGroups(message, 0, 0, inserted->count());
    return inserted;
}

// The row at position is the nearest newer one, and the message goes on its older side. Up to two
// separators come with it: one dated like the next older row and one dated like the message
// itself.
VSmartPtr<VMutableIndexSet> KTChatDialog::insertRowAfter(VMutableDictionary* message, uint64_t position)
{
    VSmartPtr<VMutableIndexSet> inserted = VMutableIndexSet::indexSet();
    uint64_t next = position + 1;
    if (next < rowCount() && isDifferentDay(m_rows->rawObjectAtIndex(int64_t(next)), message)) {
        m_rows->insertObjectAtIndex(dateOfRow(m_rows->rawObjectAtIndex(int64_t(next))).get(), int64_t(next));
        // The separator now stands at next, but the message is inserted at the same place below
        // and pushes it to next + 1, which is position + 2.
        inserted->addIndex(position + 2);
    }
    if (next >= rowCount())
        m_rows->addObject(message);
    else
        m_rows->insertObjectAtIndex(message, int64_t(next));
    inserted->addIndex(next);
    uint64_t finalIndex = next;
    // With position 0 and both neighbours on other days, the indexes so far are {1, 2}; the shift
    // makes them {2, 3}, and adding 1 gives {1, 2, 3}. The message itself ends at index 2, between
    // the separator of its own day and that of the older day.
    if (isDifferentDay(m_rows->rawObjectAtIndex(int64_t(position)), message)) {
        m_rows->insertObjectAtIndex(dateOfRow(message).get(), int64_t(next));
        inserted->shiftIndexesStartingAtIndex(next, 1);
        inserted->addIndex(next);
        finalIndex = next + 1;
    }
    updateSenderGroups(message, finalIndex, next, inserted->count());
    return inserted;
}

// Returns the final indexes of the added rows. An empty set means that the message was dropped,
// which handleMessage uses to leave it out of the status reports.
VSmartPtr<VMutableIndexSet> KTChatDialog::insertMessage(const VSmartPtr<VDictionary>& message, bool pending,
    uint32_t temporaryUid)
{
    VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionaryWithDictionary(message.get());
    VSmartPtr<VNumber> uid = KTChatPackets::numberForKey(record.get(), VSTR("uid"));
    VSmartPtr<VString> hash = KTChatPackets::stringForKey(record.get(), VSTR("hash"));
    VSmartPtr<VMutableIndexSet> inserted;
    if (pending) {
        VSmartPtr<VString> self = m_owner ? m_owner->selfUid() : nullptr;
        if (self)
            record->setObjectForKey(self, VSTR("from"));
        else
            record->removeObjectForKey(VSTR("from"));
        // sendText supplies only type, body, temporary uid and hash, so sender, status and time
        // are filled in here. The time has to be set before insertRowAtTop, which compares days to
        // decide on a separator.
        record->setObjectForKey(VNumber::numberWithInt(KTChatPackets::kStatusPending), VSTR("status"));
        record->setObjectForKey(VDate::dateWithTimeIntervalSinceReferenceDate(m_clock->now()), VSTR("ts"));
        m_pending->addObject(record);
        m_pendingByTemporaryUid->setObjectForKey(record, VNumber::numberWithUnsignedInt(temporaryUid));
        inserted = insertRowAtTop(record.get());
    } else {
        // A received message without a uid could never be acknowledged nor
        // ordered: it is dropped, also into an empty dialog.
        if (!uid)
            return VMutableIndexSet::indexSet();
        // A missing or empty hash is not compared, since two unrelated messages without one would
        // pass for repeats. Such a message is matched by its uid alone.
        bool hasHash = hash && hash->length() > 0;
        int64_t position = -1;
        // Walks from the oldest row to the newest and stops at the first one that must stay newer
        // than the message. With uids 9, 7 and 4 listed and 8 arriving, 4 and 7 are passed, 9 sets
        // position 0 and the message lands at index 1. If no row stops the walk, position stays -1
        // and the message goes to the top.
        for (int64_t index = m_rows->count() - 1; index >= 0; --index) {
            VDictionary* row = vCast<VDictionary>(m_rows->rawObjectAtIndex(index));
            if (!row)
                continue;
            // The hash is tested before the uid because a pending row has no uid yet. If a
            // received copy of an own message meets its pending row, the match drops the copy;
            // with the tests swapped the walk would end there and the message would be listed
            // twice.
            if (hasHash) {
                VSmartPtr<VString> rowHash = KTChatPackets::stringForKey(row, VSTR("hash"));
                if (rowHash && rowHash->isEqual(hash.get()))
                    return VMutableIndexSet::indexSet();
            }
            VSmartPtr<VNumber> rowUid = KTChatPackets::numberForKey(row, VSTR("uid"));
            // There is no uid to compare, so the received message goes on the older side of the
            // pending row.
            if (!rowUid) {
                position = index;
                break;
            }
            int32_t order = KTChatPackets::compareUids(uid.get(), rowUid.get());
            if (order < 0) {
                position = index;
                break;
            }
            if (order == 0)
                return VMutableIndexSet::indexSet();
        }
        inserted = position >= 0 ? insertRowAfter(record.get(), uint64_t(position)) : insertRowAtTop(record.get());
    }
    // A message from sendText has no uid at this point and enters this map in handleSent.
    if (uid)
        m_messagesByUid->setObjectForKey(record, uid);
    return inserted;
}

// Text beyond kTextLimit is left out, and the rest is cut into messages that travel in one packet.
// Rows and signal come before the packet, so without an owner the messages are still listed and
// stay pending.
void KTChatDialog::sendText(const VSmartPtr<VString>& text)
{
    if (!text || text->length() == 0)
        return;
    uint64_t limit = text->length() < KTChatPackets::kTextLimit ? text->length() : KTChatPackets::kTextLimit;
    // No cut may split a surrogate pair: that would break both characters
    // and send text that is not valid.
    if (splitsPair(text.get(), limit))
        --limit;
    VSmartPtr<VMutableArray> content = VMutableArray::array();
    VSmartPtr<VMutableIndexSet> result = VMutableIndexSet::indexSet();
    uint64_t start = 0;
    while (start < limit) {
        // If kPieceLength were 4 and units 3 and 4 formed a pair, the first piece would end before
        // unit 3 and the next would start with the whole pair.
        uint64_t end = start + KTChatPackets::kPieceLength < limit ? start + KTChatPackets::kPieceLength : limit;
        // kPieceLength has to be at least 2: with 1, stepping back from a pair would give end
        // equal to start, and the loop would not advance.
        if (end < limit && splitsPair(text.get(), end))
            --end;
        VSmartPtr<VString> piece = text->substringWithRange(start, end - start);
        start = end;

        char timeText[64];
        // The time follows the piece with six decimals, so "ok" at time 12.5 hashes "ok12.500000".
        // Thus the same text sent at a later time does not look like a repeat to insertMessage.
        snprintf(timeText, sizeof timeText, "%f", m_clock->now());
        VSmartPtr<VMutableString> hashed = VMutableString::stringWithString(piece);
        hashed->appendUTF8CString(timeText);
        VSmartPtr<VString> hash = VMD5::hexDigestOfString(hashed.get(), true);
        // The first message gets 1. The number travels as "tmpuid" and is the key under which
        // handleSent finds the record again.
        uint32_t temporaryUid = ++m_temporaryUidCounter;

        VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionary();
        message->setObjectForKey(VSTR("chat"), VSTR("type"));
        message->setObjectForKey(piece, VSTR("body"));
        message->setObjectForKey(VNumber::numberWithUnsignedInt(temporaryUid), VSTR("tmpuid"));
        message->setObjectForKey(hash, VSTR("hash"));
        content->addObject(message);
        VSmartPtr<VMutableIndexSet> inserted = insertMessage(message, true, temporaryUid);
        // Each piece goes above the one before, so the last piece of the text ends at index 0.
        mergeInserted(result.get(), inserted.get());
    }
    rowsInserted.invoke(VSmartPtr<KTChatDialog>(this), result);
    if (m_owner)
        m_owner->sendPacket(KTChatPackets::packet(VSTR("message"), m_chatUid, content));
}

void KTChatDialog::sendTyping()
{
    if (m_owner)
        m_owner->sendPacket(KTChatPackets::presence(m_chatUid, VDictionary::dictionaryWithObject(VSTR("typing"), VSTR("type"))));
}

void KTChatDialog::requestHistory()
{
    double now = m_clock->now();
    // The time counts from 2001, so a last request of 0, which is the start value and what
    // handleMessage sets, is long past on the system clock and lets the request through. A clock
    // moved by hand has to stand above kHistoryInterval for the same effect.
    if (now - m_lastHistoryRequest <= kHistoryInterval)
        return;
    // The oldest message that has a uid; without one the page starts at 0,
    // as for an empty dialog.
    VSmartPtr<VNumber> from;
    for (int64_t index = m_rows->count() - 1; index >= 0 && !from; --index)
        from = KTChatPackets::numberForKey(vCast<VDictionary>(m_rows->rawObjectAtIndex(index)), VSTR("uid"));
    if (!from)
        from = VNumber::numberWithInt(0);
    VSmartPtr<VMutableDictionary> element = VMutableDictionary::dictionary();
    element->setObjectForKey(VSTR("get-history"), VSTR("query"));
    if (m_chatUid)
        element->setObjectForKey(m_chatUid, VSTR("chatuid"));
    element->setObjectForKey(from, VSTR("from"));
    element->setObjectForKey(VNumber::numberWithInt(KTChatPackets::kHistoryCount), VSTR("count"));
    if (m_owner)
        m_owner->sendPacket(KTChatPackets::query(element));
    m_lastHistoryRequest = now;
}

bool KTChatDialog::handlePacket(const VSmartPtr<VDictionary>& packet)
{
    if (!packet)
        return false;
    VSmartPtr<VString> tag = KTChatPackets::stringForKey(packet.get(), VSTR("tag"));
    VSmartPtr<VArray> content = packet->objectForKeyAs<VArray>(VSTR("content"));
    if (!tag || !content)
        return false;
    if (tag->isEqual(VSTR("message")))
        return handleMessage(content);
    if (tag->isEqual(VSTR("presence")))
        handlePresence(content);
    return false;
}

// The elements are all inserted before rowsInserted fires once with the merged indexes. The status
// reports come after it because they fire rowsUpdated for the same rows, which listeners must have
// heard of by then.
bool KTChatDialog::handleMessage(const VSmartPtr<VArray>& content)
{
    VSmartPtr<VMutableIndexSet> result = VMutableIndexSet::indexSet();
    VSmartPtr<VMutableArray> delivered = VMutableArray::array();
    VSmartPtr<VMutableArray> read = VMutableArray::array();
    VSmartPtr<VString> self = m_owner ? m_owner->selfUid() : nullptr;
    for (int64_t index = 0; index < content->count(); ++index) {
        VSmartPtr<VDictionary> element(vCast<VDictionary>(content->rawObjectAtIndex(index)));
        if (!element)
            continue;
        VSmartPtr<VMutableIndexSet> inserted = insertMessage(element, false, 0);
        if (inserted->count() == 0)
            continue;
        mergeInserted(result.get(), inserted.get());
        // A message without a sender counts as someone else's.
        VSmartPtr<VString> from = KTChatPackets::stringForKey(element.get(), VSTR("from"));
        if (from && self && from->isEqual(self.get()))
            continue;
        VSmartPtr<VNumber> uid = KTChatPackets::numberForKey(element.get(), VSTR("uid"));
        VSmartPtr<VNumber> status = KTChatPackets::numberForKey(element.get(), VSTR("status"));
        // A missing status counts as sent. A sent message still needs the delivered and the read
        // report, a delivered one only the read report, and other values need neither.
        int64_t value = status ? status->longLongValue() : KTChatPackets::kStatusSent;
        if (value == KTChatPackets::kStatusSent) {
            delivered->addObject(uid);
            read->addObject(uid);
        } else if (value == KTChatPackets::kStatusDelivered) {
            read->addObject(uid);
        }
    }
    if (result->count() > 0)
        rowsInserted.invoke(VSmartPtr<KTChatDialog>(this), result);
    stopTyping();
    // An active dialog reports read at once and skips the delivered report; otherwise the uids
    // wait in m_deferredRead for markAsRead. The flag is read after rowsInserted, so a listener
    // that calls setActive during that signal affects the choice.
    if (m_active) {
        sendRead(read);
    } else {
        sendDelivered(delivered);
        m_deferredRead->addObjectsFromArray(read.get());
    }
    // Lifts the waiting time of requestHistory, even if the packet added no row.
    m_lastHistoryRequest = 0;
    return result->count() > 0;
}

void KTChatDialog::handlePresence(const VSmartPtr<VArray>& content)
{
    for (int64_t index = 0; index < content->count(); ++index) {
        VSmartPtr<VDictionary> element(vCast<VDictionary>(content->rawObjectAtIndex(index)));
        VSmartPtr<VString> type = KTChatPackets::stringForKey(element.get(), VSTR("type"));
        if (!type)
            continue;
        if (type->isEqual(VSTR("typing")))
            startTyping();
        else if (type->isEqual(VSTR("sent")))
            handleSent(element.get());
        else if (type->isEqual(VSTR("delivered")))
            handleStatus(element.get(), KTChatPackets::kStatusDelivered);
        else if (type->isEqual(VSTR("read")))
            handleStatus(element.get(), KTChatPackets::kStatusRead);
    }
}

// The two arrays run in parallel, so different lengths discard the whole report. With "tmpuids" 3,
// 4 and "uids" 70, 71, the message sent as 3 becomes 70 and the one sent as 4 becomes 71.
void KTChatDialog::handleSent(const VDictionary* element)
{
    VSmartPtr<VArray> uids = element->objectForKeyAs<VArray>(VSTR("uids"));
    VSmartPtr<VArray> temporaryUids = element->objectForKeyAs<VArray>(VSTR("tmpuids"));
    if (!uids || !temporaryUids || uids->count() == 0 || uids->count() != temporaryUids->count())
        return;
    VSmartPtr<VMutableIndexSet> updated = VMutableIndexSet::indexSet();
    VSmartPtr<VMutableDictionary> mapping = VMutableDictionary::dictionary();
    for (int64_t index = 0; index < uids->count(); ++index) {
        VNumber* uid = vCast<VNumber>(uids->rawObjectAtIndex(index));
        VNumber* temporaryUid = vCast<VNumber>(temporaryUids->rawObjectAtIndex(index));
        if (!uid || !temporaryUid)
            continue;
        VSmartPtr<VMutableDictionary> record = m_pendingByTemporaryUid->objectForKeyAs<VMutableDictionary>(temporaryUid);
        if (record) {
            // The row holds this same record, so it has the uid at once and keeps its place. From
            // now on insertMessage compares uids at this row instead of stopping at it.
            record->setObjectForKey(uid, VSTR("uid"));
            record->setObjectForKey(VNumber::numberWithInt(KTChatPackets::kStatusSent), VSTR("status"));
            m_messagesByUid->setObjectForKey(record, uid);
            m_pending->removeObject(record.get());
            m_pendingByTemporaryUid->removeObjectForKey(temporaryUid);
            int64_t row = indexOfRow(record.get());
            if (row >= 0)
                updated->addIndex(uint64_t(row));
        }
        // Pairs whose temporary uid is no longer pending are mapped too, but the mapping reaches
        // listeners only if at least one row was updated.
        mapping->setObjectForKey(uid, temporaryUid);
    }
    if (updated->count() > 0)
        rowsUpdated.invoke(VSmartPtr<KTChatDialog>(this), updated, mapping);
}

void KTChatDialog::handleStatus(const VDictionary* element, int32_t status)
{
    VSmartPtr<VArray> uids = element->objectForKeyAs<VArray>(VSTR("uids"));
    if (uids)
        setStatusForUids(uids.get(), status);
}

// Serves the reports that arrive in presence packets as well as the ones sent from here by
// sendStatusReport. Uids without a known record are skipped. The mapping in the signal is empty
// because no message received a new uid.
void KTChatDialog::setStatusForUids(const VArray* uids, int32_t status)
{
    VSmartPtr<VMutableIndexSet> updated = VMutableIndexSet::indexSet();
    for (int64_t index = 0; index < uids->count(); ++index) {
        VObject* uid = uids->rawObjectAtIndex(index);
        if (!vCast<VNumber>(uid))
            continue;
        VSmartPtr<VMutableDictionary> record = m_messagesByUid->objectForKeyAs<VMutableDictionary>(uid);
        if (!record)
            continue;
        record->setObjectForKey(VNumber::numberWithInt(status), VSTR("status"));
        int64_t row = indexOfRow(record.get());
        if (row >= 0)
            updated->addIndex(uint64_t(row));
    }
    if (updated->count() > 0)
        rowsUpdated.invoke(VSmartPtr<KTChatDialog>(this), updated, VDictionary::dictionary());
}

void KTChatDialog::startTyping()
{
    // The earlier timer would end the state too soon: with "typing" at seconds 0 and 3 the state
    // should last until 8, not 5.
    if (m_typingTimer)
        m_typingTimer->invalidate();
    m_typingTimer = m_clock->scheduleTimer(kTypingTimeout, VSelectorWithTarget::create(this, &KTChatDialog::stopTyping));
    typingChanged.invoke(VSmartPtr<KTChatDialog>(this), true);
}

// Runs as the timer's handler and after each message packet, so listeners can get false without a
// true before it. The timer is cleared ahead of the signal because isTyping reads it.
void KTChatDialog::stopTyping()
{
    if (m_typingTimer)
        m_typingTimer->invalidate();
    m_typingTimer = nullptr;
    typingChanged.invoke(VSmartPtr<KTChatDialog>(this), false);
}

// Without an owner no packet goes out, yet the local records still take the status and rowsUpdated
// fires for them.
void KTChatDialog::sendStatusReport(VString* type, const VSmartPtr<VArray>& uids, int32_t status)
{
    if (!uids || uids->count() == 0)
        return;
    VSmartPtr<VMutableDictionary> element = VMutableDictionary::dictionary();
    element->setObjectForKey(type, VSTR("type"));
    element->setObjectForKey(VArray::arrayWithArray(uids.get()), VSTR("uids"));
    if (m_owner)
        m_owner->sendPacket(KTChatPackets::presence(m_chatUid, element));
    setStatusForUids(uids.get(), status);
}

void KTChatDialog::sendDelivered(const VSmartPtr<VArray>& uids)
{
    sendStatusReport(VSTR("delivered"), uids, KTChatPackets::kStatusDelivered);
}

void KTChatDialog::sendRead(const VSmartPtr<VArray>& uids)
{
    sendStatusReport(VSTR("read"), uids, KTChatPackets::kStatusRead);
}

void KTChatDialog::markAsRead()
{
    if (m_deferredRead->count() == 0)
        return;
    // The list is emptied before sendRead because that fires rowsUpdated synchronously. A listener
    // that calls markAsRead again then finds nothing left, and no uid is reported twice.
    VSmartPtr<VArray> uids = VArray::arrayWithArray(m_deferredRead.get());
    m_deferredRead->removeAllObjects();
    sendRead(uids);
}

bool KTChatDialog::handleQuery(const VSmartPtr<VDictionary>& query)
{
    VSmartPtr<VString> name = KTChatPackets::stringForKey(query.get(), VSTR("query"));
    if (!name)
        return false;
    if (name->isEqual(VSTR("set-user-status"))) {
        // The query applies only to a dialog with exactly one participant whose uid matches;
        // otherwise nothing changes and no signal fires.
        if (m_participants->count() != 1)
            return false;
        VMutableDictionary* participant = vCast<VMutableDictionary>(m_participants->rawObjectAtIndex(0));
        VSmartPtr<VString> participantUid = KTChatPackets::stringForKey(participant, VSTR("uid"));
        VSmartPtr<VString> uid = KTChatPackets::stringForKey(query.get(), VSTR("uid"));
        if (!participantUid || !uid || !participantUid->isEqual(uid.get()))
            return false;
        VSmartPtr<VString> status = KTChatPackets::stringForKey(query.get(), VSTR("status"));
        VSmartPtr<VObject> seen = query->objectForKey(VSTR("lastseen"));
        // An "online" status wins over a "lastseen" sent with it, since a stored value would make
        // the participant count as offline.
        if ((status && status->isEqual(VSTR("online"))) || !seen)
            participant->removeObjectForKey(VSTR("lastseen"));
        else
            participant->setObjectForKey(seen, VSTR("lastseen"));
        onlineStatusChanged.invoke(VSmartPtr<KTChatDialog>(this));
        return true;
    }
    if (name->isEqual(VSTR("set-unread-counts"))) {
        VSmartPtr<VDictionary> counts = query->objectForKeyAs<VDictionary>(VSTR("counts"));
        // The counts are keyed by chat uid and only the entry of this dialog is used. Without one
        // the counter keeps its value.
        VSmartPtr<VNumber> count = m_chatUid ? KTChatPackets::numberForKey(counts.get(), m_chatUid.get()) : nullptr;
        if (!count)
            return false;
        uint64_t previous = m_unreadCount;
        uint32_t value = count->unsignedIntValue();
        m_unreadCount = value;
        // In an active dialog a higher or equal count is stored without a signal: 2 to 3 stays
        // quiet, while 3 to 0 fires. An inactive dialog fires even if the count is unchanged.
        if (!(m_active && value >= previous))
            unreadCountChanged.invoke(VSmartPtr<KTChatDialog>(this), static_cast<unsigned long long>(value));
        // compare does not look at the unread count, so the order of the dialogs stays the same.
        return false;
    }
    return false;
}

bool KTChatDialog::hasPendingMessages() const { return m_pending->count() > 0; }

// Nothing leaves m_pending here, only in handleSent, so a second call before an acknowledgement
// gives the same messages again.
VSmartPtr<VDictionary> KTChatDialog::pendingMessagesPacket() const
{
    return KTChatPackets::packet(VSTR("message"), m_chatUid, VArray::arrayWithArray(m_pending.get()));
}

int32_t KTChatDialog::compare(const KTChatDialog* a, const KTChatDialog* b)
{
    VSmartPtr<VObject> first = a->lastSeen();
    VSmartPtr<VObject> second = b->lastSeen();
    int32_t order = 0;
    if (!first && second) {
        order = -1;
    } else if (first && !second) {
        order = 1;
    } else if (first && second) {
        // A date sorts before a "lastseen" of another type, the case that subtitle shows as never
        // online. Two values that are not dates tie, and the chat uid decides.
        VDate* firstDate = vCast<VDate>(first.get());
        VDate* secondDate = vCast<VDate>(second.get());
        if (firstDate && secondDate)
            order = VDate::compare(firstDate, secondDate);
        else if (firstDate)
            order = -1;
        else if (secondDate)
            order = 1;
    }
    if (order != 0)
        return order;
    if (a->m_chatUid && b->m_chatUid) {
        int64_t byUid = a->m_chatUid->compare(b->m_chatUid);
        return byUid < 0 ? -1 : byUid > 0 ? 1 : 0;
    }
    // A dialog without a chat uid comes before one that has it, and two without are equal.
    return a->m_chatUid ? 1 : b->m_chatUid ? -1 : 0;
}
