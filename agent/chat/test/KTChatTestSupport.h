/*
 * Supplies the chat tests with builders for packet values, a recorder of signals and a fixture
 * that joins a KTChat to a recording agent and a hand-moved clock. A test calls attach() or
 * oneDialog(), pushes packets through the agent's signal as the service would send them, and then
 * reads sent(), the recorder's fields or rowUids(). Chat signals are recorded from SetUp on, those
 * of a dialog only after oneDialog() has connected them.
 */
#pragma once

#include "agent/chat/KTChat.h"
#include "agent/chat/KTChatDialog.h"
#include "agent/chat/test/KTChatTestClock.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VIndexSet.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "testing/agent/VTestRecordingAgent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// Builders of the values that the tests put into packets.
inline VSmartPtr<VString> str(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }
inline VSmartPtr<VNumber> num(int64_t value) { return VNumber::numberWithLongLong(value); }

// Unlike dict(), this makes no test for null items, so pass objects only.
inline VSmartPtr<VArray> array(std::initializer_list<VSmartPtr<VObject>> items)
{
    VSmartPtr<VMutableArray> result = VMutableArray::array();
    for (const VSmartPtr<VObject>& item : items)
        result->addObject(item.get());
    return result;
}

inline VSmartPtr<VArray> numbers(std::initializer_list<int64_t> values)
{
    VSmartPtr<VMutableArray> result = VMutableArray::array();
    for (int64_t value : values)
        result->addObject(num(value));
    return result;
}

// A dictionary of key, value pairs; null values are left out.
inline VSmartPtr<VMutableDictionary> dict(std::initializer_list<std::pair<const char*, VSmartPtr<VObject>>> entries)
{
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    for (const auto& [key, value] : entries) {
        if (value)
            result->setObjectForKey(value, str(key));
    }
    return result;
}

// Anything that is not a string reads "<null>", so a failed comparison prints something readable.
inline std::string text(const VObject* object)
{
    const VString* string = vCast<VString>(object);
    return string ? string->UTF8String() : std::string("<null>");
}

// Flattens an index set into a vector in ascending order; a null set gives an empty one.
inline std::vector<uint64_t> indexes(const VIndexSet* set)
{
    std::vector<uint64_t> result;
    for (uint64_t index = set ? set->firstIndex() : VNotFound; index != VNotFound; index = set->indexGreaterThanIndex(index))
        result.push_back(index);
    return result;
}

// What the chat's and the dialogs' signals said, in order.
class KTChatRecorder : public VObject {
public:
    void onState(VSmartPtr<KTChat>) { ++stateChanges; }
    void onUnread(VSmartPtr<KTChat>, long long total) { unreadTotals.push_back(total); }
    void onText(VSmartPtr<KTChatDialog>, VSmartPtr<VDictionary> description) { descriptions.push_back(description); }
    void onRowsInserted(VSmartPtr<KTChatDialog>, VSmartPtr<VIndexSet> rows) { inserted.push_back(indexes(rows.get())); }
    void onRowsUpdated(VSmartPtr<KTChatDialog>, VSmartPtr<VIndexSet> rows, VSmartPtr<VDictionary> mapping)
    {
        // Both vectors grow by one for each signal, so entry n of updated belongs to entry n of
        // mappings.
        updated.push_back(indexes(rows.get()));
        mappings.push_back(mapping);
    }
    void onTyping(VSmartPtr<KTChatDialog>, bool typing) { typingChanges.push_back(typing); }


    int stateChanges = 0;
    std::vector<long long> unreadTotals;
    std::vector<VSmartPtr<VDictionary>> descriptions;
    std::vector<std::vector<uint64_t>> inserted;
    std::vector<std::vector<uint64_t>> updated;
    std::vector<VSmartPtr<VDictionary>> mappings;
    std::vector<bool> typingChanges;
};

// A chat attached to a recording agent, on a clock the test moves. The local
// time zone is fixed so that local days are the same on every machine.
class KTChatFixture : public ::testing::Test {
protected:
    // 2026-03-10 10:00:00 UTC.
    static constexpr double kStart = 795'002'400.0;

    void SetUp() override
    {
        setenv("TZ", "Europe/Berlin", 1);
        // The C library has to read the changed TZ variable again. In this zone kStart falls at
        // 11:00 local time, well away from midnight on both sides.
        tzset();
        clock = newObject<KTChatTestClock>(kStart);
        record = newObject<KTChatRecorder>();
        agent = newObject<VTestRecordingAgent>();
        // Set before a delegate is attached, so the chat finds a connected agent as soon as
        // attach() runs.
        agent->setState(kKTAgentStateConnected, true);
        chat = newObject<KTChat>();
        // The clock must be in place before attach(), so that everything the chat does with a
        // delegate runs on test time.
        chat->setClock(clock);
        chat->stateChanged.addMemberListener(record.get(), &KTChatRecorder::onState);
        chat->unreadCountChanged.addMemberListener(record.get(), &KTChatRecorder::onUnread);
        chat->textMessageReceived.addMemberListener(record.get(), &KTChatRecorder::onText);
    }

    void TearDown() override
    {
        // The chat lets go of the agent before either is released. The recorder goes last, since
        // the chat's signals were given it as their target.
        chat->setDelegate(nullptr);
        chat = nullptr;
        agent = nullptr;
        record = nullptr;
#ifdef V_OBJECT_CHECKS
        // By now the locals of the test body are gone and the chat is released, so a dialog still
        // alive means that something keeps a reference to it.
        EXPECT_EQ(VObject::liveObjectCount("KTChatDialog"), 0);
#endif
    }

    // Left to each test, because attaching makes the chat evaluate the agent's state at once and,
    // when connected, send "get-chats".
    void attach() { chat->setDelegate(agent.get()); }

    // The packets handed to the agent since the last call.
    std::vector<VSmartPtr<VDictionary>> sent()
    {
        std::vector<VSmartPtr<VDictionary>> packets;
        for (const VTestRecordingAgent::Call& call : agent->callsNamed("sendChatPacket"))
            packets.push_back(call.first.cast<VDictionary>());
        agent->clearCalls();
        return packets;
    }

    // The first content element, or null when the content is missing, empty or starts with
    // something other than a dictionary.
    static VSmartPtr<VDictionary> firstElement(const VSmartPtr<VDictionary>& packet)
    {
        VSmartPtr<VArray> content = packet->objectForKeyAs<VArray>(VSTR("content"));
        return content && content->count() > 0 ? content->firstObjectAs<VDictionary>() : nullptr;
    }

    // Arguments left at null leave their keys out. lastSeen may be a date or a text such as
    // "never"; the tests expect a participant without it to count as online.
    static VSmartPtr<VMutableDictionary> participant(const std::string& uid, VSmartPtr<VObject> lastSeen = nullptr,
        const char* name = nullptr, const char* machineUid = nullptr)
    {
        return dict({ { "uid", str(uid) }, { "lastseen", lastSeen }, { "name", name ? str(name) : nullptr },
            { "machineuid", machineUid ? str(machineUid) : nullptr } });
    }

    // The counter is the dialog's unread count as the service reports it; one participant makes a
    // one-to-one dialog, several make a group.
    static VSmartPtr<VMutableDictionary> chatElement(const std::string& chatUid,
        std::initializer_list<VSmartPtr<VObject>> participants, int64_t counter = 0)
    {
        return dict({ { "chatuid", str(chatUid) }, { "counter", num(counter) }, { "participants", array(participants) } });
    }

    // The server's answer to "get-chats", as the agent hands it over (with
    // the RPC's "msg" beside the packet's keys).
    void pushChats(std::initializer_list<VSmartPtr<VObject>> chats, const char* selfUid = "self-1")
    {
        VSmartPtr<VMutableDictionary> element
            = dict({ { "query", str("set-chats") }, { "selfuid", str(selfUid) }, { "chats", array(chats) } });
        pushQuery(element);
    }

    // Wraps one query element in an "iq" packet without a chat uid, which is what makes the chat
    // handle it itself instead of passing it to a dialog.
    void pushQuery(const VSmartPtr<VDictionary>& element)
    {
        agent->fireChatPacket(dict({ { "msg", str("chatMessage") }, { "tag", str("iq") },
            { "content", array({ element }) } }));
    }

    // Always sets a chat uid. A test that needs a packet without one uses pushQuery() or builds
    // the dictionary by hand.
    void pushPacket(const char* tag, const std::string& chatUid, std::initializer_list<VSmartPtr<VObject>> content)
    {
        agent->fireChatPacket(
            dict({ { "msg", str("chatMessage") }, { "tag", str(tag) }, { "chatuid", str(chatUid) }, { "content", array(content) } }));
    }

    // A message as the service sends it, with ts in seconds since the reference date. Without a
    // status the key is absent, which differs from a status of 0: the tests expect a description
    // only for a message that has one.
    static VSmartPtr<VMutableDictionary> received(int64_t uid, const char* from, const char* body, double ts,
        VSmartPtr<VObject> status = nullptr, const char* hash = nullptr)
    {
        return dict({ { "uid", num(uid) }, { "from", from ? str(from) : nullptr }, { "body", str(body) },
            { "ts", VDate::dateWithTimeIntervalSinceReferenceDate(ts) }, { "status", status },
            { "hash", hash ? str(hash) : nullptr } });
    }

    // An attached chat with the one-to-one dialog "c1".
    VSmartPtr<KTChatDialog> oneDialog()
    {
        attach();
        pushChats({ chatElement("c1", { participant("u1") }) });
        // Discards the requests made while attaching and listing, so a test's first sent() holds
        // just its own packets.
        sent();
        VSmartPtr<KTChatDialog> dialog = chat->dialogForChatUid(str("c1"));
        // Connected after the list has been handled, so the recorder starts empty for this dialog.
        dialog->rowsInserted.addMemberListener(record.get(), &KTChatRecorder::onRowsInserted);
        dialog->rowsUpdated.addMemberListener(record.get(), &KTChatRecorder::onRowsUpdated);
        dialog->typingChanged.addMemberListener(record.get(), &KTChatRecorder::onTyping);
        return dialog;
    }

    // The uids of the rows, newest first; 0 for a row without uid, -1 for a
    // date separator.
    static std::vector<int64_t> rowUids(const KTChatDialog* dialog)
    {
        std::vector<int64_t> uids;
        // Rows that are not dictionaries are date separators. A message with uid 12, one without
        // uid and a separator give { 12, 0, -1 }.
        for (uint64_t index = 0; index < dialog->rowCount(); ++index) {
            VSmartPtr<VObject> row = dialog->rowAtIndex(index);
            VDictionary* record = vCast<VDictionary>(row.get());
            VSmartPtr<VNumber> uid = record ? record->objectForKeyAs<VNumber>(VSTR("uid")) : nullptr;
            uids.push_back(!record ? -1 : uid ? uid->longLongValue() : 0);
        }
        return uids;
    }

    VSmartPtr<KTChatTestClock> clock;
    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<KTChat> chat;
    VSmartPtr<KTChatRecorder> record;
};
