/*
 * Checks the chat object against a recording agent. Packets go in through the agent's chat signal;
 * the tests then compare the dialogs, the signals noted by the recorder and the packets the chat
 * handed back for sending. Because sent() empties the agent's record, each call covers just the
 * packets since the previous one, and a call whose result is ignored is there to discard what
 * earlier steps produced. Counts such as record->stateChanges run on through a test, so several
 * checks compare with a value saved before.
 */
#include "agent/chat/KTChat.h"

#include "agent/chat/test/KTChatTestSupport.h"
#include "foundation/base/VClassFactory.h"

namespace {

using KTChatTest = KTChatFixture;

// Returns the chat uids, not the displayed titles, in list order. Each element must be a
// KTChatDialog, as the cast is used directly.
std::vector<std::string> titlesOf(const VArray* dialogs)
{
    std::vector<std::string> uids;
    for (int64_t index = 0; index < dialogs->count(); ++index)
        uids.push_back(text(vCast<KTChatDialog>(dialogs->rawObjectAtIndex(index))->chatUid().get()));
    return uids;
}

// The query of the packet's first content element. It is "" when the content is missing, empty or
// does not start with a dictionary, and "<null>" when that dictionary has no query string.
std::string queryOf(const VSmartPtr<VDictionary>& packet)
{
    VSmartPtr<VArray> content = packet->objectForKeyAs<VArray>(VSTR("content"));
    VSmartPtr<VDictionary> element = content ? content->firstObjectAs<VDictionary>() : nullptr;
    return element ? text(element->rawObjectForKey(VSTR("query"))) : "";
}

TEST_F(KTChatTest, TheRegistryGivesOneSharedChat)
{
    VSmartPtr<KTChat> shared = KTChat::sharedChat();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared.get(), KTChat::sharedChat().get());
    EXPECT_STREQ(shared->className(), "KTChat");
    EXPECT_TRUE(VClassFactory::create<KTChat>());
    // The fixture's agent is attached to the fixture's own chat at most, so the shared chat has no
    // connected delegate here.
    EXPECT_TRUE(shared->isNotLoggedIn());
}

TEST_F(KTChatTest, AvailableChatAsksForDialogsAndBuildsThemInOrder)
{
    // SetUp has already put the agent in the connected state, so attaching is enough to make the
    // chat ask for its dialogs; no state signal has to be fired.
    attach();
    EXPECT_FALSE(chat->isNotLoggedIn());
    std::vector<VSmartPtr<VDictionary>> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(text(packets[0]->rawObjectForKey(VSTR("tag"))), "iq");
    // A request without a chat uid concerns the chat as a whole and not one dialog.
    EXPECT_FALSE(packets[0]->rawObjectForKey(VSTR("chatuid")));
    EXPECT_EQ(queryOf(packets[0]), "get-chats");
    // Listeners hear nothing until the list has arrived.
    EXPECT_EQ(record->stateChanges, 0);

    VSmartPtr<VDate> early = VDate::dateWithTimeIntervalSinceReferenceDate(kStart - 7200);
    VSmartPtr<VDate> late = VDate::dateWithTimeIntervalSinceReferenceDate(kStart - 60);
    pushChats({ chatElement("d-late", { participant("u4", late) }, 2), chatElement("z-online", { participant("u1") }),
        chatElement("c-never", { participant("u5", str("never")) }, 5), chatElement("a-online", { participant("u2") }),
        chatElement("b-early", { participant("u3", early) }), dict({ { "counter", num(9) } }) });
    // The two online dialogs come first, by chat uid although they were sent as z before a. The
    // dated ones follow, the earlier date first, and "never" comes last. The sixth element has no
    // chat uid and makes no dialog.
    EXPECT_EQ(titlesOf(chat->dialogs().get()),
        (std::vector<std::string> { "a-online", "z-online", "b-early", "d-late", "c-never" }));
    EXPECT_EQ(text(chat->selfUid().get()), "self-1");
    EXPECT_EQ(record->stateChanges, 1);
    // 2 + 5 = 7: the counter 9 of the element without a chat uid is left out.
    EXPECT_EQ(record->unreadTotals, (std::vector<long long> { 7 }));
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    // The undelivered messages are asked for once the dialogs exist, since a message for an
    // unknown chat uid is dropped.
    EXPECT_EQ(queryOf(packets[0]), "get-undelivered");

    // A second list keeps the dialogs that it names, with their rows.
    VSmartPtr<KTChatDialog> kept = chat->dialogForChatUid(str("z-online"));
    kept->sendText(str("hello"));
    sent();
    pushChats({ chatElement("z-online", { participant("u1", late) }, 3), chatElement("a-online", { participant("u2") }) });
    // The same object is expected, not an equal one: a window holding the dialog must keep seeing
    // its rows.
    EXPECT_EQ(chat->dialogForChatUid(str("z-online")).get(), kept.get());
    EXPECT_EQ(kept->rowCount(), 1u);
    EXPECT_EQ(kept->unreadCount(), 3u);
    // A dialog that the new list does not name is gone.
    EXPECT_FALSE(chat->dialogForChatUid(str("b-early")));
    // z-online now has a last-seen date, so it sorts behind the dialog that is still online.
    EXPECT_EQ(titlesOf(chat->dialogs().get()), (std::vector<std::string> { "a-online", "z-online" }));
    sent();

    // Every state signal while available asks again and re-sends the
    // pending messages, with their temporary uids.
    agent->fireChatStateChanged();
    agent->fireChatStateChanged();
    packets = sent();
    // Two signals, each giving a "get-chats" and then the one pending message: 2 x 2 = 4 packets.
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(queryOf(packets[0]), "get-chats");
    EXPECT_EQ(text(packets[1]->rawObjectForKey(VSTR("tag"))), "message");
    VSmartPtr<VDictionary> resent = firstElement(packets[1]);
    EXPECT_EQ(resent->intForKey(VSTR("tmpuid")), 1);
    EXPECT_EQ(resent->intForKey(VSTR("status")), 3);
    EXPECT_EQ(text(resent->rawObjectForKey(VSTR("from"))), "self-1");
    EXPECT_TRUE(resent->dateForKey(VSTR("ts")));
    EXPECT_EQ(queryOf(packets[2]), "get-chats");

    // Disconnection drops every dialog and tells the listeners.
    int before = record->stateChanges;
    agent->setState(kKTAgentStateDisconnected, true);
    agent->fireChatStateChanged();
    EXPECT_TRUE(chat->isNotLoggedIn());
    EXPECT_EQ(chat->dialogs()->count(), 0);
    EXPECT_FALSE(chat->dialogForChatUid(str("z-online")));
    EXPECT_EQ(record->stateChanges, before + 1);
    // While disconnected the state signal causes no request, unlike the two signals above.
    EXPECT_TRUE(sent().empty());
}

TEST_F(KTChatTest, RoutingDropsWhatNoDialogTakes)
{
    attach();
    pushChats({ chatElement("c1", { participant("u1") }) });
    sent();
    // Unknown chat uid, a tag other than "iq" without chat uid, and an "iq"
    // with a chat uid (the dialog ignores the tag): nothing is sent.
    pushPacket("message", "nope", { received(1, "u1", "x", kStart) });
    agent->fireChatPacket(dict({ { "tag", str("message") }, { "content", array({ received(2, "u1", "x", kStart) }) } }));
    pushPacket("iq", "c1", { dict({ { "query", str("set-chats") } }) });
    agent->fireChatPacket(dict({ { "tag", str("iq") }, { "content", str("not an array") } }));
    agent->fireChatPacket(dict({ { "tag", str("iq") }, { "content", array({ str("x"), dict({ { "query", num(1) } }) }) } }));
    EXPECT_TRUE(sent().empty());
    // The message for "nope" and the one without a chat uid must not end up in the only dialog
    // there is.
    EXPECT_EQ(chat->dialogForChatUid(str("c1"))->rowCount(), 0u);
    // The single change dates from pushChats; the dropped packets add none.
    EXPECT_EQ(record->stateChanges, 1);

    // Without a delegate nothing leaves and state evaluations do nothing.
    chat->setDelegate(nullptr);
    // Removing the delegate does not remove the dialogs: "c1" is still found, and only its packet
    // goes nowhere.
    chat->dialogForChatUid(str("c1"))->sendTyping();
    chat->onDelegateStateChanged();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(record->stateChanges, 1);
    // A detached delegate's signals no longer reach the chat.
    agent->fireChatStateChanged();
    EXPECT_TRUE(sent().empty());
}

TEST_F(KTChatTest, ReceivedMessagesAreDescribedForTheWindow)
{
    oneDialog();
    pushPacket("message", "c1",
        { received(1, "u1", "first", kStart), dict({ { "uid", num(2) }, { "from", str("u1") }, { "username", str("Ann") },
                                                   { "body", str("second") }, { "status", num(0) } }) });
    // Of the two messages only the second carries a status, so the packet yields one description.
    ASSERT_EQ(record->descriptions.size(), 1u);
    VSmartPtr<VDictionary> description = record->descriptions[0];
    EXPECT_TRUE(description->boolForKey(VSTR("kMessageDescriptionIsNewKey")));
    EXPECT_EQ(text(description->rawObjectForKey(VSTR("kMessageDescriptionFromKey"))), "u1");
    EXPECT_EQ(text(description->rawObjectForKey(VSTR("kMessageDescriptionTextKey"))), "second");
    EXPECT_EQ(text(description->rawObjectForKey(VSTR("kMessageDescriptionUsernameKey"))), "Ann");

    // The own message with status 0 is still described; one without a status
    // is not; a packet that inserts nothing is not.
    pushPacket("message", "c1", { received(3, "self-1", "mine", kStart, num(0)) });
    pushPacket("message", "c1", { received(4, "u1", "no status", kStart) });
    // Uid 3 is in the dialog already. The repeated packet inserts no row, so the count of
    // descriptions stays at 2.
    pushPacket("message", "c1", { received(3, "self-1", "mine", kStart, num(0)) });
    ASSERT_EQ(record->descriptions.size(), 2u);
    EXPECT_TRUE(record->descriptions[1]->boolForKey(VSTR("kMessageDescriptionIsNewKey")));
    EXPECT_FALSE(record->descriptions[1]->rawObjectForKey(VSTR("kMessageDescriptionUsernameKey")));
}

TEST_F(KTChatTest, ServerQueriesUpdateCountsAndPresence)
{
    attach();
    VSmartPtr<VDate> seen = VDate::dateWithTimeIntervalSinceReferenceDate(kStart - 100);
    // User "u1" is in the one-to-one dialogs "c1" and "c2" and also in the group "g", which makes
    // the choice made by "set-user-status" visible.
    pushChats({ chatElement("c1", { participant("u1", seen) }, 1), chatElement("c2", { participant("u1", seen) }, 1),
        chatElement("c3", { participant("u3") }), chatElement("g", { participant("u1"), participant("u3") }) });
    // Drops the total fired by pushChats, so that the vector holds just what the next query
    // causes.
    record->unreadTotals.clear();
    int states = record->stateChanges;

    // Every dialog takes its count; the total is fired once.
    VSmartPtr<KTChatDialog> first = chat->dialogForChatUid(str("c1"));
    first->setActive(true);
    pushQuery(dict({ { "query", str("set-unread-counts") },
        { "counts", dict({ { "c1", num(4) }, { "c2", num(2) }, { "c3", num(1) }, { "g", str("x") } }) } }));
    // The active dialog "c1" is left out of the total although it takes its own count of 4. The
    // text "x" for "g" adds nothing, so 2 + 1 = 3 remains.
    EXPECT_EQ(record->unreadTotals, (std::vector<long long> { 3 }));
    EXPECT_EQ(first->unreadCount(), 4u);
    EXPECT_EQ(record->stateChanges, states);
    EXPECT_TRUE(chat->firstUnreadDialog());

    // "set-user-status" reaches the first one-to-one dialog of the user in
    // the map's order, and the list is sorted again.
    std::vector<std::string> order = titlesOf(chat->dialogs().get());
    EXPECT_EQ(order.front(), "c3");
    pushQuery(dict({ { "query", str("set-user-status") }, { "uid", str("u1") }, { "status", str("online") } }));
    EXPECT_EQ(record->stateChanges, states + 1);
    // The map's order is not fixed, so the test accepts either "c1" or "c2", but exactly one of
    // them.
    int online = 0;
    for (const char* uid : { "c1", "c2" })
        online += chat->dialogForChatUid(str(uid))->isOnline() ? 1 : 0;
    EXPECT_EQ(online, 1);
    VSmartPtr<KTChatDialog> updated = chat->dialogForChatUid(str("c1"))->isOnline() ? chat->dialogForChatUid(str("c1"))
                                                                                       : chat->dialogForChatUid(str("c2"));
    order = titlesOf(chat->dialogs().get());
    // The updated dialog is now online like "c3". Between online dialogs the chat uid decides, so
    // "c1" or "c2" moves to the front.
    EXPECT_EQ(order[0], std::min(text(updated->chatUid().get()), std::string("c3")));

    // Offline again with a date; a user nobody talks with changes nothing.
    pushQuery(dict({ { "query", str("set-user-status") }, { "uid", str("u1") }, { "status", str("offline") },
        { "lastseen", seen } }));
    EXPECT_FALSE(updated->isOnline());
    pushQuery(dict({ { "query", str("set-user-status") }, { "uid", str("nobody") }, { "status", str("online") } }));
    // One change for going online and one for going offline; the unknown user adds none.
    EXPECT_EQ(record->stateChanges, states + 2);
}

TEST_F(KTChatTest, LookUpsSearchAndSelection)
{
    attach();
    // "c1" is a one-to-one dialog whose participant has a name and a machine uid; "c2" is a group
    // that shares the user "cloud-7" with it.
    pushChats({ chatElement("c1", { participant("cloud-7", nullptr, "Office Mac", "m-1") }),
        chatElement("c2", { participant("user-9"), participant("cloud-7") }, 2) });
    EXPECT_EQ(text(chat->dialogForMachineUid(str("m-1"))->chatUid().get()), "c1");
    EXPECT_FALSE(chat->dialogForMachineUid(str("m-2")));
    EXPECT_EQ(text(chat->dialogForUserUid(str("user-9"))->chatUid().get()), "c2");
    // "cloud-7" takes part in both dialogs, so the test asks only that one is found, not which.
    EXPECT_TRUE(chat->dialogForUserUid(str("cloud-7")));
    EXPECT_EQ(text(chat->firstUnreadDialog()->chatUid().get()), "c2");

    // An empty or null search text keeps the whole list. Otherwise the match ignores case and may
    // hit a participant's name ("OFFICE") or uid ("user-").
    EXPECT_EQ(titlesOf(chat->dialogsMatchingString(str("")).get()), titlesOf(chat->dialogs().get()));
    EXPECT_EQ(chat->dialogsMatchingString(nullptr)->count(), 2);
    EXPECT_EQ(titlesOf(chat->dialogsMatchingString(str("OFFICE")).get()), (std::vector<std::string> { "c1" }));
    EXPECT_EQ(titlesOf(chat->dialogsMatchingString(str("user-")).get()), (std::vector<std::string> { "c2" }));

    VSmartPtr<KTChatDialog> c1 = chat->dialogForChatUid(str("c1"));
    c1->setActive(true);
    chat->selectDialogWithChatUid(str("c2"));
    EXPECT_FALSE(c1->isActive());
    EXPECT_EQ(text(chat->selectedDialog()->chatUid().get()), "c2");
    // An unknown chat uid leaves the selection as it was; clearing it takes the separate call
    // below.
    chat->selectDialogWithChatUid(str("none"));
    EXPECT_EQ(text(chat->selectedDialog()->chatUid().get()), "c2");
    chat->clearSelectedDialog();
    EXPECT_FALSE(chat->selectedDialog());

    // A chat uid listed twice is one dialog, in one place of the list.
    pushChats({ chatElement("c1", { participant("a") }), chatElement("c1", { participant("b") }) });
    ASSERT_EQ(chat->dialogs()->count(), 1);
    // The later of two entries with the same chat uid wins, so the title comes from participant
    // "b".
    EXPECT_EQ(text(chat->dialogs()->firstObjectAs<KTChatDialog>()->title().get()), "b");
}

}
