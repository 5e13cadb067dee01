/*
 * Drives a dialog from both ends: the tests push packets as the hub would send them or call the
 * dialog, then compare its rows, the recorded notifications and the packets it sent. Rows are
 * indexed newest first, with pending texts on top. sent() hands over what was sent since its last
 * call, so a bare call discards packets that a later check must not see. Time stands still until a
 * test advances the clock, which makes hashes, timers and day changes exact.
 */
#include "agent/chat/KTChatDialog.h"

#include "agent/chat/test/KTChatTestSupport.h"
#include "foundation/runtime/crypto/VMD5.h"

#include <cstdio>

namespace {

using KTChatDialogTest = KTChatFixture;

// The count is in UTF-16 units, the measure in which the dialog cuts texts, so the expected
// lengths can be compared directly.
VSmartPtr<VString> repeated(VUnichar unit, uint64_t count)
{
    VSmartPtr<VMutableString> result = VMutableString::string();
    std::vector<VUnichar> units(count, unit);
    result->appendCharacters(units.data(), count);
    return result;
}

// Reads the first element of the packet's content. An element without "uids" gives an empty
// vector, while the entries of an existing array must be numbers, since the result of the cast is
// used unchecked.
std::vector<int64_t> uidsOf(const VSmartPtr<VDictionary>& packet)
{
    std::vector<int64_t> result;
    VSmartPtr<VArray> content = packet->objectForKeyAs<VArray>(VSTR("content"));
    VSmartPtr<VDictionary> element = content->firstObjectAs<VDictionary>();
    VSmartPtr<VArray> uids = element->objectForKeyAs<VArray>(VSTR("uids"));
    for (int64_t index = 0; uids && index < uids->count(); ++index)
        result.push_back(vCast<VNumber>(uids->rawObjectAtIndex(index))->longLongValue());
    return result;
}

// Needs a packet whose content starts with a dictionary; further elements are not looked at.
std::string typeOf(const VSmartPtr<VDictionary>& packet)
{
    VSmartPtr<VDictionary> element = packet->objectForKeyAs<VArray>(VSTR("content"))->firstObjectAs<VDictionary>();
    return text(element->rawObjectForKey(VSTR("type")));
}

// Answers -1 for a row that is not a dictionary, such as a day separator, which is a date. 0 would
// not do for that, as it is the status of a sent message.
int64_t statusOfRow(const KTChatDialog* dialog, uint64_t index)
{
    VSmartPtr<VDictionary> row = dialog->rowAtIndex(index).cast<VDictionary>();
    return row ? row->integerForKey(VSTR("status")) : -1;
}

TEST_F(KTChatDialogTest, LongTextsAreCutIntoPiecesOfOnePacket)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    dialog->sendText(repeated('a', 10000));
    std::vector<VSmartPtr<VDictionary>> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(text(packets[0]->rawObjectForKey(VSTR("tag"))), "message");
    EXPECT_EQ(text(packets[0]->rawObjectForKey(VSTR("chatuid"))), "c1");
    VSmartPtr<VArray> content = packets[0]->objectForKeyAs<VArray>(VSTR("content"));
    // 10,000 units make two full pieces of 4,000 and a rest of 2,000. They travel as three
    // elements of one packet, not as three packets.
    ASSERT_EQ(content->count(), 3);
    uint64_t lengths[] = { 4000, 4000, 2000 };
    // The expected hash is the MD5 of the piece's own text followed by the send time, printed with
    // "%f" and so with six decimals. The clock has not moved, so the three pieces share kStart.
    // Another number format on either side would change the hashes.
    char timeText[64];
    snprintf(timeText, sizeof timeText, "%f", kStart);
    for (int64_t index = 0; index < 3; ++index) {
        VSmartPtr<VDictionary> message = content->objectAtIndex(index).cast<VDictionary>();
        EXPECT_EQ(text(message->rawObjectForKey(VSTR("type"))), "chat");
        EXPECT_EQ(message->stringForKey(VSTR("body"))->length(), lengths[index]);
        EXPECT_EQ(message->intForKey(VSTR("tmpuid")), index + 1);
        // Sent elements carry no sender, status or time; the rows do.
        EXPECT_FALSE(message->rawObjectForKey(VSTR("from")));
        EXPECT_FALSE(message->rawObjectForKey(VSTR("status")));
        VSmartPtr<VMutableString> hashed = VMutableString::stringWithString(message->stringForKey(VSTR("body")));
        hashed->appendUTF8CString(timeText);
        EXPECT_EQ(text(message->rawObjectForKey(VSTR("hash"))), text(VMD5::hexDigestOfString(hashed.get(), true).get()));
    }
    // The three rows are announced in one notification. Their uids read as 0 because a pending row
    // has none yet, and their status is 3, pending.
    EXPECT_EQ(record->inserted, (std::vector<std::vector<uint64_t>> { { 0, 1, 2 } }));
    EXPECT_EQ(rowUids(dialog.get()), (std::vector<int64_t> { 0, 0, 0 }));
    EXPECT_EQ(statusOfRow(dialog.get(), 0), 3);
    EXPECT_TRUE(dialog->hasPendingMessages());

    // The limit; the next text goes on with the temporary uids.
    dialog->sendText(repeated('b', 200000));
    packets = sent();
    content = packets[0]->objectForKeyAs<VArray>(VSTR("content"));
    // 200,000 units are cut at the limit of 128,000, which is exactly 32 pieces of 4,000, so the
    // last piece is full as well. With the three rows of the first text that makes 35, and the
    // first new piece takes temporary uid 4 after 1, 2 and 3.
    ASSERT_EQ(content->count(), 32);
    EXPECT_EQ(content->objectAtIndex(0).cast<VDictionary>()->intForKey(VSTR("tmpuid")), 4);
    EXPECT_EQ(content->objectAtIndex(31).cast<VDictionary>()->stringForKey(VSTR("body"))->length(), 4000u);
    EXPECT_EQ(dialog->rowCount(), 35u);

    // Empty texts are ignored.
    dialog->sendText(str(""));
    dialog->sendText(nullptr);
    EXPECT_TRUE(sent().empty());
}

TEST_F(KTChatDialogTest, NoCutSplitsASurrogatePair)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    // A pair at units 3,999 and 4,000, and one across the 128,000 limit.
    VSmartPtr<VMutableString> textWithPairs = VMutableString::stringWithString(repeated('a', 3999));
    // The high and the low surrogate of U+1F600. Neither half is a character alone, so a cut
    // between them would spoil both neighbouring pieces.
    VUnichar pair[] = { 0xD83D, 0xDE00 };
    textWithPairs->appendCharacters(pair, 2);
    // The text has 3,999 + 2 = 4,001 units so far. Filling up to 127,999 puts the high half of the
    // next pair on the last unit within the limit and its low half just outside.
    textWithPairs->appendCharactersOfString(repeated('b', 127999 - 4001), 0, 127999 - 4001);
    textWithPairs->appendCharacters(pair, 2);
    textWithPairs->appendCharactersOfString(repeated('c', 10), 0, 10);
    ASSERT_EQ(textWithPairs->characterAtIndex(127999), 0xD83D);
    dialog->sendText(textWithPairs);
    VSmartPtr<VArray> content = sent()[0]->objectForKeyAs<VArray>(VSTR("content"));
    uint64_t total = 0;
    for (int64_t index = 0; index < content->count(); ++index) {
        VSmartPtr<VString> body = content->objectAtIndex(index).cast<VDictionary>()->stringForKey(VSTR("body"));
        // Half a pair has no valid UTF-8 form, so the conversion shows a split at either end of a
        // piece. The next check looks for a high half left at the end.
        EXPECT_TRUE(body->UTF8String()) << index;
        EXPECT_NE(body->characterAtIndex(body->length() - 1), 0xD83D) << index;
        total += body->length();
    }
    // The first cut moves back from 4,000 to 3,999 and the whole pair opens the second piece. The
    // limit moves back by one in the same way: 3,999 + 31 * 4,000 = 127,999 units are sent, and
    // the second pair and the text after it are dropped.
    EXPECT_EQ(content->objectAtIndex(0).cast<VDictionary>()->stringForKey(VSTR("body"))->length(), 3999u);
    EXPECT_EQ(content->objectAtIndex(1).cast<VDictionary>()->stringForKey(VSTR("body"))->characterAtIndex(0), 0xD83D);
    EXPECT_EQ(total, 127999u);
}

TEST_F(KTChatDialogTest, ReceivedMessagesSortIntoPlaceBelowPendingRows)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    // Into an empty dialog a message without uid inserts nothing.
    pushPacket("message", "c1", { dict({ { "from", str("u1") }, { "body", str("no uid") } }) });
    EXPECT_EQ(dialog->rowCount(), 0u);

    pushPacket("message", "c1", { received(20, "u1", "b", kStart), received(10, "u1", "a", kStart) });
    pushPacket("message", "c1", { received(30, "u1", "c", kStart) });
    EXPECT_EQ(rowUids(dialog.get()), (std::vector<int64_t> { 30, 20, 10 }));
    // Discards the acknowledgements of the three messages. Otherwise own[0] and own[1] below would
    // not be the two texts.
    sent();

    dialog->sendText(str("pending one"));
    dialog->sendText(str("pending two"));
    // Packets come in sending order but rows newest first: own[0] is "pending one", the oldest
    // pending row, at index 1, and own[1] is the row at index 0.
    std::vector<VSmartPtr<VDictionary>> own = sent();
    std::string oldestHash = text(firstElement(own[0])->rawObjectForKey(VSTR("hash")));
    std::string newerHash = text(firstElement(own[1])->rawObjectForKey(VSTR("hash")));
    record->inserted.clear();

    // Newer than all: below the pending rows; between; older than all; a
    // history page; duplicates by uid and by the oldest pending row's hash.
    pushPacket("message", "c1", { received(40, "u1", "d", kStart) });
    pushPacket("message", "c1", { received(25, "u1", "e", kStart) });
    pushPacket("message", "c1", { received(5, "u1", "f", kStart), received(3, "u1", "g", kStart) });
    pushPacket("message", "c1", { received(20, "u1", "dup", kStart) });
    // The echo is dropped because its hash matches the oldest pending row. That row stays pending
    // with uid 0; it is not given uid 50 here.
    pushPacket("message", "c1", { received(50, "self-1", "echo", kStart, num(0), oldestHash.c_str()) });
    EXPECT_EQ(rowUids(dialog.get()), (std::vector<int64_t> { 0, 0, 40, 30, 25, 20, 10, 5, 3 }));
    // The indexes are those after each insertion. 40 goes below the two pending rows, to 2; 25
    // goes between 30 and 20, to 4; 5 and 3 go to the end, to 7 and 8. The duplicate and the echo
    // cause no notification at all, not even an empty one.
    EXPECT_EQ(record->inserted, (std::vector<std::vector<uint64_t>> { { 2 }, { 4 }, { 7, 8 } }));
    // The hash of a pending row that is not the oldest is not compared.
    pushPacket("message", "c1", { received(60, "self-1", "echo", kStart, num(0), newerHash.c_str()) });
    EXPECT_EQ(rowUids(dialog.get())[2], 60);
}

TEST_F(KTChatDialogTest, ReceivedMessagesAreAcknowledged)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    // Three elements, one a duplicate: two rows, two uids acknowledged; the
    // own message and the delivered one are not reported as delivered.
    pushPacket("message", "c1", { received(1, "u1", "a", kStart) });
    sent();
    pushPacket("message", "c1",
        { received(2, "u1", "b", kStart, num(0)), received(1, "u1", "a", kStart), received(3, nullptr, "c", kStart) });
    std::vector<VSmartPtr<VDictionary>> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(typeOf(packets[0]), "delivered");
    EXPECT_EQ(text(packets[0]->rawObjectForKey(VSTR("tag"))), "presence");
    // Uid 1 is left out as a duplicate. Uid 3 has no sender, which is not taken for this computer,
    // so it is acknowledged like a message from someone else.
    EXPECT_EQ(uidsOf(packets[0]), (std::vector<int64_t> { 2, 3 }));
    EXPECT_EQ(statusOfRow(dialog.get(), 0), 1);

    // "self-1" is this computer's own chat uid, so message 4 needs no acknowledgement. Message 5
    // arrives with status 1, already delivered, and reporting that again is skipped.
    pushPacket("message", "c1", { received(4, "self-1", "mine", kStart, num(0)), received(5, "u1", "seen", kStart, num(1)) });
    EXPECT_TRUE(sent().empty());

    // Reading reports the deferred uids once.
    dialog->markAsRead();
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(typeOf(packets[0]), "read");
    // Being read is tracked apart from being delivered: 5 is in the list although no "delivered"
    // was sent for it, and 4 is missing because it is an own message. The list is emptied by the
    // report, so the second markAsRead sends nothing.
    EXPECT_EQ(uidsOf(packets[0]), (std::vector<int64_t> { 1, 2, 3, 5 }));
    EXPECT_EQ(statusOfRow(dialog.get(), 0), 2);
    dialog->markAsRead();
    EXPECT_TRUE(sent().empty());

    // An active dialog reports read at once.
    dialog->setActive(true);
    pushPacket("message", "c1", { received(6, "u1", "now", kStart) });
    packets = sent();
    // One packet, not two: in an active dialog "read" takes the place of "delivered" instead of
    // following it.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(typeOf(packets[0]), "read");
    EXPECT_EQ(uidsOf(packets[0]), (std::vector<int64_t> { 6 }));
}

TEST_F(KTChatDialogTest, PresenceUpdatesOwnMessages)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    dialog->sendText(str("one"));
    dialog->sendText(str("two"));
    sent();
    // Row 0 is "two" (tmpuid 2), row 1 "one" (tmpuid 1).
    struct Case {
        const char* name;
        VSmartPtr<VMutableDictionary> element;
        std::vector<std::vector<uint64_t>> updated;
    } cases[] = {
        { "lengths differ", dict({ { "type", str("sent") }, { "uids", numbers({ 10 }) }, { "tmpuids", numbers({ 1, 2 }) } }), {} },
        { "empty", dict({ { "type", str("sent") }, { "uids", numbers({}) }, { "tmpuids", numbers({}) } }), {} },
        { "unknown uid", dict({ { "type", str("delivered") }, { "uids", numbers({ 99 }) } }), {} },
        { "unknown type", dict({ { "type", str("other") } }), {} },
        { "sent", dict({ { "type", str("sent") }, { "uids", numbers({ 10, 11, 12 }) }, { "tmpuids", numbers({ 1, 2, 7 }) } }),
            { { 0, 1 } } },
        { "delivered", dict({ { "type", str("delivered") }, { "uids", numbers({ 11 }) } }), { { 0 } } },
        { "read", dict({ { "type", str("read") }, { "uids", array({ num(10), str("x"), num(11) }) } }), { { 0, 1 } } },
    };
    // The cases share one dialog, so their order matters: "delivered" and "read" find their rows
    // by the uids that "sent" assigned. There temporary uid 1 becomes 10 in row 1 and 2 becomes 11
    // in row 0, while 7 matches no row. One uid against two temporary uids cannot be paired, so
    // that element changes nothing. In "read" the string among the uids is passed over and the
    // numbers on both sides of it still count.
    for (Case& c : cases) {
        // The records are emptied for each case, so a case that should change nothing must leave
        // the list empty.
        record->updated.clear();
        record->mappings.clear();
        pushPacket("presence", "c1", { c.element });
        EXPECT_EQ(record->updated, c.updated) << c.name;
    }
    EXPECT_FALSE(dialog->hasPendingMessages());
    EXPECT_EQ(rowUids(dialog.get()), (std::vector<int64_t> { 11, 10 }));
    EXPECT_EQ(statusOfRow(dialog.get(), 0), 2);

    // The mapping of the "sent" case: every pair, also the one that matched
    // no pending message; the status went to 0 first.
    dialog->sendText(str("three"));
    sent();
    record->updated.clear();
    record->mappings.clear();
    pushPacket("presence", "c1", { dict({ { "type", str("sent") }, { "uids", numbers({ 20 }) }, { "tmpuids", numbers({ 3 }) } }) });
    ASSERT_EQ(record->mappings.size(), 1u);
    // The mapping leads from the temporary uid to the uid from the server, here from 3 to 20. A
    // listener can use it to find a message it knew before it had a uid.
    EXPECT_EQ(record->mappings[0]->integerForKey(num(3).get()), 20);
    EXPECT_EQ(statusOfRow(dialog.get(), 0), 0);
    EXPECT_TRUE(sent().empty());
    // A late "delivered" may move a status backwards.
    pushPacket("presence", "c1", { dict({ { "type", str("delivered") }, { "uids", numbers({ 10 }) } }) });
    // The rows are now 20, 11 and 10, so row 2 is uid 10. The table's last case set it to 2, read,
    // and this presence takes it back to 1.
    EXPECT_EQ(statusOfRow(dialog.get(), 2), 1);
}

TEST_F(KTChatDialogTest, SentMappingCarriesEveryPair)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    dialog->sendText(str("one"));
    dialog->sendText(str("two"));
    pushPacket("presence", "c1", { dict({ { "type", str("sent") }, { "uids", numbers({ 10, 11 }) }, { "tmpuids", numbers({ 1, 2 }) } }) });
    ASSERT_EQ(record->updated.size(), 1u);
    EXPECT_EQ(record->updated[0], (std::vector<uint64_t> { 0, 1 }));
    VSmartPtr<VDictionary> mapping = record->mappings[0];
    // The arrays are paired by position: 1 with 10 and 2 with 11. Both pairs arrive in one
    // notification together with the changed rows 0 and 1.
    EXPECT_EQ(mapping->count(), 2);
    EXPECT_EQ(mapping->integerForKey(num(1).get()), 10);
    EXPECT_EQ(mapping->integerForKey(num(2).get()), 11);
    EXPECT_EQ(statusOfRow(dialog.get(), 1), 0);
    EXPECT_EQ(rowUids(dialog.get()), (std::vector<int64_t> { 11, 10 }));
}

TEST_F(KTChatDialogTest, TypingLastsFiveSecondsAfterTheLastPresence)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    VSmartPtr<VDictionary> typing = dict({ { "type", str("typing") } });
    pushPacket("presence", "c1", { typing });
    EXPECT_TRUE(dialog->isTyping());
    clock->advance(3);
    pushPacket("presence", "c1", { typing });
    // The second presence came at 3 seconds and started the five seconds anew, so typing ends at
    // 8. At 7.9 it still holds, at 8.1 it is over; had the first timer counted, it would have
    // ended at 5.
    clock->advance(4.9);
    EXPECT_TRUE(dialog->isTyping());
    clock->advance(0.2);
    EXPECT_FALSE(dialog->isTyping());
    // The repeated presence is announced again although the state was already true, so listeners
    // must accept the same value twice.
    EXPECT_EQ(record->typingChanges, (std::vector<bool> { true, true, false }));

    // A message ends it at once, and the timer does nothing later.
    record->typingChanges.clear();
    pushPacket("presence", "c1", { typing });
    pushPacket("message", "c1", { received(1, "u1", "hi", kStart) });
    EXPECT_FALSE(dialog->isTyping());
    // The message disarms the timer instead of leaving it to expire. Otherwise a second "false"
    // would follow within the next ten seconds.
    EXPECT_EQ(clock->armedTimers(), 0u);
    clock->advance(10);
    EXPECT_EQ(record->typingChanges, (std::vector<bool> { true, false }));

    dialog->sendTyping();
    std::vector<VSmartPtr<VDictionary>> packets = sent();
    // The first packet is the acknowledgement of the message received above, which was not
    // collected before; "typing" is the second.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(typeOf(packets[1]), "typing");
    EXPECT_EQ(text(packets[1]->rawObjectForKey(VSTR("chatuid"))), "c1");
}

TEST_F(KTChatDialogTest, HistoryRequestsAreSpacedUnlessAMessageCame)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    // Checks the form of a history request and returns the uid it starts from. The dialog's uid
    // belongs in the query element, because an "iq" packet has no "chatuid" of its own.
    auto historyFrom = [&](const VSmartPtr<VDictionary>& packet, const char* chatUid = "c1") {
        VSmartPtr<VDictionary> element = firstElement(packet);
        EXPECT_EQ(text(packet->rawObjectForKey(VSTR("tag"))), "iq");
        EXPECT_FALSE(packet->rawObjectForKey(VSTR("chatuid")));
        EXPECT_EQ(text(element->rawObjectForKey(VSTR("query"))), "get-history");
        EXPECT_EQ(text(element->rawObjectForKey(VSTR("chatuid"))), chatUid);
        EXPECT_EQ(element->integerForKey(VSTR("count")), 30);
        return element->integerForKey(VSTR("from"));
    };
    dialog->requestHistory();
    dialog->requestHistory();
    clock->advance(10);
    dialog->requestHistory();
    std::vector<VSmartPtr<VDictionary>> packets = sent();
    // One request goes out of three. The second comes at once, the third after exactly 10 seconds,
    // and that is still too soon; below, 10.5 seconds are enough. Without rows the request starts
    // at 0.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(historyFrom(packets[0]), 0);

    // A message lets the next request go at once; it starts at the oldest uid.
    pushPacket("message", "c1", { received(40, "u1", "a", kStart), received(35, "u1", "b", kStart) });
    dialog->sendText(str("pending"));
    sent();
    dialog->requestHistory();
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    // The pending row has no uid and is passed over; the oldest row that has one is 35. The
    // request goes out although no time has passed since the dropped one, because messages came in
    // between.
    EXPECT_EQ(historyFrom(packets[0]), 35);
    clock->advance(10.5);
    dialog->requestHistory();
    EXPECT_EQ(sent().size(), 1u);

    // Rows without any uid (pending own messages only) start at 0 as well.
    pushChats({ chatElement("c1", { participant("u1") }), chatElement("c2", { participant("u2") }) });
    VSmartPtr<KTChatDialog> other = chat->dialogForChatUid(str("c2"));
    other->sendText(str("only pending"));
    sent();
    other->requestHistory();
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(historyFrom(packets[0], "c2"), 0);
}

TEST_F(KTChatDialogTest, RowsBetweenLocalDaysGetSeparators)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    // Local midnight in Berlin (UTC+1 in March) is 23:00 UTC the day before.
    double midnight = kStart + 13 * 3600;
    pushPacket("message", "c1", { received(10, "u1", "before", midnight - 60) });
    pushPacket("message", "c1", { received(20, "u1", "after", midnight + 60) });
    // rowUids() shows a separator as -1, which tells it from a pending row's 0.
    EXPECT_EQ(rowUids(dialog.get()), (std::vector<int64_t> { 20, -1, 10 }));
    VSmartPtr<VDate> separator = dialog->rowAtIndex(1).cast<VDate>();
    ASSERT_TRUE(separator);
    // A separator carries the time of the message below it, the older one, and not the midnight
    // between the two.
    EXPECT_DOUBLE_EQ(separator->timeIntervalSinceReferenceDate(), midnight - 60);
    EXPECT_EQ(record->inserted.back(), (std::vector<uint64_t> { 0, 1 }));

    // Into the middle: a separator on each side where the day changes.
    pushPacket("message", "c1", { received(15, "u1", "after too", midnight + 30) });
    // Message 15 lies between 20 and the separator. It shares its day with 20, so nothing is added
    // between them, and the separator that is already there serves for 15 and 10.
    EXPECT_EQ(rowUids(dialog.get()), (std::vector<int64_t> { 20, 15, -1, 10 }));
    // Older than all, two local days back: a separator before it.
    pushPacket("message", "c1", { received(5, "u1", "two days back", midnight - 2 * 86400 - 60) });
    EXPECT_EQ(rowUids(dialog.get()), (std::vector<int64_t> { 20, 15, -1, 10, -1, 5 }));
    EXPECT_EQ(record->inserted.back(), (std::vector<uint64_t> { 4, 5 }));
    // Between days: its own separator above it; the one below keeps the
    // older message's day.
    pushPacket("message", "c1", { received(7, "u1", "a day back", midnight - 86400 - 60) });
    // Messages 10, 7 and 5 are one minute before three successive midnights. The separator between
    // 10 and 5 carried the time of 5, so it stays right above 5 and moves from index 4 to 6. The
    // new one, with the time of 7, takes index 4 and the message index 5.
    EXPECT_EQ(rowUids(dialog.get()), (std::vector<int64_t> { 20, 15, -1, 10, -1, 7, -1, 5 }));
    EXPECT_EQ(record->inserted.back(), (std::vector<uint64_t> { 4, 5 }));
    EXPECT_DOUBLE_EQ(dialog->rowAtIndex(4).cast<VDate>()->timeIntervalSinceReferenceDate(), midnight - 86400 - 60);
    EXPECT_DOUBLE_EQ(dialog->rowAtIndex(6).cast<VDate>()->timeIntervalSinceReferenceDate(), midnight - 2 * 86400 - 60);
}

TEST_F(KTChatDialogTest, SenderGroupsMarkTheFirstMessageOfARun)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    pushPacket("message", "c1",
        { received(1, "u1", "a", kStart), received(2, "u1", "b", kStart),
            dict({ { "uid", num(3) }, { "from", str("u1") }, { "username", str("Ann") }, { "body", str("c") },
                { "ts", VDate::dateWithTimeIntervalSinceReferenceDate(kStart) } }),
            received(4, nullptr, "d", kStart), received(5, "u2", "e", kStart) });
    // Rows newest first: 5 (u2), 4 (no sender), 3 (u1[Ann]), 2 (u1), 1 (u1).
    std::vector<bool> first;
    for (uint64_t index = 0; index < dialog->rowCount(); ++index)
        first.push_back(dialog->isFirstMessage(index));
    // Each row is compared with the older one below it. Row 3 begins a run because the name is
    // part of the sender key: "u1[Ann]" differs from "u1". Row 2 has the same sender as row 1 and
    // is the one that continues a run. The oldest row has nothing below it and counts as first.
    EXPECT_EQ(first, (std::vector<bool> { true, true, true, false, true }));
    // An insertion between moves the groups with the rows.
    pushPacket("message", "c1", { dict({ { "uid", num(0) }, { "body", str("oldest") } }) });
    pushPacket("message", "c1", { received(6, "u2", "f", kStart) });
    first.clear();
    for (uint64_t index = 0; index < dialog->rowCount(); ++index)
        first.push_back(dialog->isFirstMessage(index));
    // The rows are now 6, 5, 4, 3, 2, 1, 0. Message 6 continues the run of 5, since both are from
    // u2, and 1 stays first because 0 has no sender. The explicit uid 0 is a real uid here: unlike
    // a message without one, it is inserted.
    EXPECT_EQ(first, (std::vector<bool> { false, true, true, true, false, true, true }));
    EXPECT_EQ(text(KTChatDialog::senderKey(dialog->rowAtIndex(3).cast<VDictionary>().get()).get()), "u1[Ann]");
    // An index past the end answers true instead of failing.
    EXPECT_TRUE(dialog->isFirstMessage(99));
}

TEST_F(KTChatDialogTest, TitlesAndSubtitles)
{
    attach();
    VSmartPtr<VDate> seen = VDate::dateWithTimeIntervalSinceReferenceDate(kStart);
    pushChats({ chatElement("one", { participant("cloud-1", seen, "Office Mac", "m-1") }),
        chatElement("never", { participant("cloud-2", num(0), "Anna") }), chatElement("online", { participant("cloud-3") }),
        chatElement("empty", {}),
        chatElement("group", { participant("u1"), participant("u2", seen), participant("u3") }) });
    // A participant without a last-seen value is online, a date means offline since then, and the
    // number 0 means never seen. In "never" the name alone does not replace the uid in the title;
    // "one" has the fourth value too and shows both. The null subtitle is skipped in the loop
    // because its text contains a formatted date; only its beginning is checked further down.
    struct Case {
        const char* chatUid;
        const char* title;
        const char* subtitle;
        bool online;
    } cases[] = {
        { "one", "Office Mac (m-1)", nullptr, false },
        { "never", "cloud-2", "Never been online", false },
        { "online", "cloud-3", "Online", true },
        { "empty", "", "Online", true },
        { "group", "u1, u2, u3", "3 members, 2 online", true },
    };
    for (const Case& c : cases) {
        VSmartPtr<KTChatDialog> dialog = chat->dialogForChatUid(str(c.chatUid));
        ASSERT_TRUE(dialog) << c.chatUid;
        EXPECT_EQ(text(dialog->title().get()), c.title) << c.chatUid;
        if (c.subtitle) {
            EXPECT_EQ(text(dialog->subtitle().get()), c.subtitle) << c.chatUid;
        }
        EXPECT_EQ(dialog->isOnline(), c.online) << c.chatUid;
    }
    std::string lastSeen = text(chat->dialogForChatUid(str("one"))->subtitle().get());
    EXPECT_EQ(lastSeen.rfind("Last seen ", 0), 0u) << lastSeen;
    // "Last seen " has 10 characters, so more than 12 means that some date text follows it.
    EXPECT_GT(lastSeen.size(), 12u);
    std::string description = text(chat->dialogForChatUid(str("never"))->description().get());
    EXPECT_EQ(description.rfind("<KTChatDialog: never, unread 0\nparticipants ", 0), 0u) << description;

    // Offline: the texts without the hub.
    VSmartPtr<KTChatDialog> online = chat->dialogForChatUid(str("online"));
    VSmartPtr<KTChatDialog> group = chat->dialogForChatUid(str("group"));
    // The participants stay as they were and only the agent's state changes. The single dialog
    // turns to "Offline", and the group drops its online count but keeps the number of members.
    agent->setState(kKTAgentStateDisconnected, true);
    EXPECT_EQ(text(online->subtitle().get()), "Offline");
    EXPECT_FALSE(online->isOnline());
    EXPECT_EQ(text(group->subtitle().get()), "3 members");
    EXPECT_FALSE(group->isOnline());
}

TEST_F(KTChatDialogTest, UnreadCountsFromTheServer)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    std::vector<unsigned long long> counts;
    struct Listener : VObject {
        std::vector<unsigned long long>* counts;
        void onCount(VSmartPtr<KTChatDialog>, unsigned long long count) { counts->push_back(count); }
    };
    VSmartPtr<Listener> listener = newObject<Listener>();
    listener->counts = &counts;
    dialog->unreadCountChanged.addMemberListener(listener.get(), &Listener::onCount);
    auto push = [&](int64_t count) {
        pushQuery(dict({ { "query", str("set-unread-counts") }, { "counts", dict({ { "c1", num(count) } }) } }));
    };
    push(3);
    dialog->setActive(true);
    push(5);
    push(2);
    // This is 2^32 + 4. The count keeps the low 32 bits, so 4 is left.
    push(0x100000004);
    // The first 3 is reported while the dialog is inactive. Once it is active the rises to 5 and
    // to 4 are silent and the drop to 2 is reported. A silent change is still stored, as the count
    // of 4 shows.
    EXPECT_EQ(counts, (std::vector<unsigned long long> { 3, 2 }));
    EXPECT_EQ(dialog->unreadCount(), 4u);
    // The listener and the vector it points to are local to this test, so it is taken off before
    // they go.
    dialog->unreadCountChanged.removeTarget(listener.get());
}

}
