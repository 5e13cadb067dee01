/*
 * Checks the packets against a second implementation: what the chat sends is written to a property
 * list and verified by a Python script, and packets made by that script are fed to the chat. The
 * last test covers the builders and readers alone. The files pass between the two sides under the
 * host root, and the script's exit status and output decide the result.
 */
#include "agent/chat/KTChatPackets.h"

#include "agent/chat/test/KTChatTestSupport.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "testing/main/VTestCommand.h"

namespace {

using KTChatPacketsTest = KTChatFixture;

const std::string kPeer = std::string(KT_CHAT_TEST_DIR) + "/chat_peer.py";

// KT_HOST_ROOT must be set, since a std::string cannot be made from a null pointer.
std::string hostPath(const char* name) { return std::string(getenv("KT_HOST_ROOT")) + "/" + name; }

// Every kind of packet the chat sends, read back by Python's property-list
// reader: kinds, integers, dates and each hash against hashlib's MD5.
TEST_F(KTChatPacketsTest, SentPacketsReadBackInPython)
{
    VSmartPtr<VMutableArray> packets = VMutableArray::array();
    auto collect = [&] {
        for (const VSmartPtr<VDictionary>& packet : sent())
            packets->addObject(packet);
    };
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    packets->addObject(KTChatPackets::query(KTChatPackets::queryElement(VSTR("get-chats"))));
    packets->addObject(KTChatPackets::query(KTChatPackets::queryElement(VSTR("get-undelivered"))));
    // The opening has 8 UTF-16 units and each of the 1,400 rounds adds 3, one for the euro sign
    // and two for the emoji: 4,208 in all, so the text needs two pieces. Unit 3,999 is the first
    // half of an emoji, so the cut has to step back by one.
    VSmartPtr<VMutableString> body = VMutableString::stringWithString(str("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    for (int index = 0; index < 1400; ++index)
        body->appendUTF8CString("\xE2\x82\xAC\xF0\x9F\x98\x80");
    dialog->sendText(body);
    collect();
    agent->fireChatStateChanged();
    dialog->sendTyping();
    // The dialog is not active, so this brings a "delivered" packet and markAsRead() then a "read"
    // one. In an active dialog the first kind would be missing from the list.
    pushPacket("message", "c1", { received(7, "u1", "hi", kStart), received(8, "u1", "there", kStart) });
    dialog->markAsRead();
    dialog->requestHistory();
    collect();
    ASSERT_GE(packets->count(), 9);

    std::string path = hostPath("sent.plist");
    ASSERT_EQ(VPropertyListWriter::writeToFile(packets.get(), str(path)), 0);
    std::string output;
    // The sent elements carry no time, but their hashes include it, so the script must be told the
    // time in the same "%f" form.
    char sendTime[64];
    snprintf(sendTime, sizeof sendTime, "%f", kStart);
    EXPECT_EQ(runTestCommand({ "/usr/bin/python3", kPeer, "check", path, "self-1", sendTime }, &output), 0);
    EXPECT_EQ(output, "ok\n");
}

// Packets that Python's property-list writer made, as the hub sends them.
TEST_F(KTChatPacketsTest, PacketsFromPythonAreApplied)
{
    std::string path = hostPath("received.plist");
    ASSERT_EQ(runTestCommand({ "/usr/bin/python3", kPeer, "make", path }), 0);
    VSmartPtr<VArray> incoming = VPropertyList::propertyListWithContentsOfFile(str(path)).cast<VArray>();
    ASSERT_TRUE(incoming);
    // The four packets build on each other and must be applied in order: the dialog list, messages
    // for its first dialog, the uid for the reply, and the unread counts.
    ASSERT_EQ(incoming->count(), 4);
    attach();
    agent->fireChatPacket(incoming->objectAtIndex(0).cast<VDictionary>());
    ASSERT_EQ(chat->dialogs()->count(), 2);
    EXPECT_EQ(text(chat->selfUid().get()), "self-py");
    VSmartPtr<KTChatDialog> dialog = chat->dialogs()->firstObjectAs<KTChatDialog>();
    EXPECT_EQ(text(dialog->chatUid().get()), "py-1");
    EXPECT_EQ(text(dialog->title().get()), "u-py");
    EXPECT_EQ(dialog->unreadCount(), 2u);
    sent();

    agent->fireChatPacket(incoming->objectAtIndex(1).cast<VDictionary>());
    EXPECT_EQ(rowUids(dialog.get()), (std::vector<int64_t> { 33, 32, 31 }));
    std::vector<VSmartPtr<VDictionary>> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    VSmartPtr<VArray> uids = firstElement(packets[0])->objectForKeyAs<VArray>(VSTR("uids"));
    ASSERT_TRUE(uids);
    EXPECT_EQ(uids->count(), 2);
    ASSERT_EQ(record->descriptions.size(), 1u);
    // The description is of the packet's last element, inserted or not.
    EXPECT_EQ(text(record->descriptions[0]->rawObjectForKey(VSTR("kMessageDescriptionTextKey"))), "again");

    // The reply is the first text sent in this test and so has temporary uid 1. Another text
    // before it would shift that number, and the next packet might no longer match it.
    dialog->sendText(str("reply"));
    agent->fireChatPacket(incoming->objectAtIndex(2).cast<VDictionary>());
    EXPECT_EQ(rowUids(dialog.get()).front(), 40);
    EXPECT_FALSE(dialog->hasPendingMessages());

    record->unreadTotals.clear();
    agent->fireChatPacket(incoming->objectAtIndex(3).cast<VDictionary>());
    EXPECT_EQ(record->unreadTotals, (std::vector<long long> { 8 }));
}

TEST_F(KTChatPacketsTest, BuildersAndReaders)
{
    VSmartPtr<VDictionary> iq = KTChatPackets::query(KTChatPackets::queryElement(VSTR("get-chats")));
    EXPECT_EQ(iq->count(), 2);
    EXPECT_FALSE(iq->rawObjectForKey(VSTR("chatuid")));
    VSmartPtr<VDictionary> presence = KTChatPackets::presence(str("c"), dict({ { "type", str("typing") } }));
    EXPECT_EQ(text(presence->rawObjectForKey(VSTR("tag"))), "presence");
    EXPECT_EQ(text(presence->rawObjectForKey(VSTR("chatuid"))), "c");

    VSmartPtr<VDictionary> values = dict({ { "n", num(3) }, { "s", str("x") } });
    EXPECT_FALSE(KTChatPackets::numberForKey(values.get(), VSTR("s")));
    EXPECT_FALSE(KTChatPackets::stringForKey(values.get(), VSTR("n")));
    EXPECT_FALSE(KTChatPackets::numberForKey(nullptr, VSTR("n")));
    // As text, 2 would sort after 10. Cut to an integer, 7.5 would equal 7. As doubles, the last
    // two would be equal. The unsigned 7 shows that the integer kind does not matter.
    struct Case {
        VSmartPtr<VNumber> a;
        VSmartPtr<VNumber> b;
        int32_t order;
    } cases[] = {
        { num(2), num(10), -1 },
        { VNumber::numberWithUnsignedInt(7), num(7), 0 },
        { VNumber::numberWithDouble(7.5), num(7), 1 },
        { num(int64_t(1) << 60), num((int64_t(1) << 60) + 1), -1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(KTChatPackets::compareUids(c.a.get(), c.b.get()), c.order);
}

}
