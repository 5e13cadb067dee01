// The chat through the programs as scripts/run starts them, with the
// stand-in hub gateway: the hub's chat lines reach the service, which
// starts the console session's GUI agent and hands them on as RPC
// "chatMessage"; the agent's chat window shows them (read as assistive
// software reads it), and the answer typed there comes back to the hub.
#include "testing/viewer/test/KTEndToEndFixture.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/AppKit/VHostAccessibility.h"
#include "host/notify/VHostNotify.h"
#include "testing/hub/VTestHubGateway.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>

using namespace ktendtoend;

namespace {

const char* const kChatUID = "E2E-chat-1";
const char* const kHubUser = "alice@hub.test";
const char* const kFirstLine = "Hello from the hub";
const char* const kSecondLine = "Are you still there?";
const char* const kAnswer = "Yes, reading you";
// Return in the chat's input sends what was typed.
constexpr int64_t kReturnKeyCode = 36;

VSmartPtr<VString> text(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

std::string stdText(const VObject* value)
{
    const VString* string = vCast<VString>(value);
    const char* bytes = string ? string->UTF8String() : nullptr;
    return bytes ? bytes : "";
}

VSmartPtr<VMutableArray> arrayOf(const VSmartPtr<VObject>& element)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    array->addObject(element);
    return array;
}

// A chat line of the hub user, as the hub's chat service sends it.
VSmartPtr<VMutableDictionary> hubLine(int uid, const char* body)
{
    VSmartPtr<VMutableDictionary> line = VMutableDictionary::dictionary();
    line->setObjectForKey(VSTR("chat"), VSTR("type"));
    line->setObjectForKey(VNumber::numberWithInt(uid), VSTR("uid"));
    line->setObjectForKey(text(kHubUser), VSTR("from"));
    line->setObjectForKey(VSTR("Alice"), VSTR("username"));
    line->setObjectForKey(text(body), VSTR("body"));
    line->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
    line->setObjectForKey(VDate::date(), VSTR("ts"));
    return line;
}

VSmartPtr<VMutableDictionary> packet(const char* tag, const VSmartPtr<VObject>& element, bool withChat = true)
{
    VSmartPtr<VMutableDictionary> packet = VMutableDictionary::dictionary();
    packet->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
    packet->setObjectForKey(text(tag), VSTR("tag"));
    if (withChat)
        packet->setObjectForKey(text(kChatUID), VSTR("chatuid"));
    packet->setObjectForKey(arrayOf(element), VSTR("content"));
    return packet;
}

// The element path [["content", 0, key], value] of a scripted match.
VSmartPtr<VMutableArray> matchFirst(const char* key, const char* value)
{
    VSmartPtr<VMutableArray> path = VMutableArray::array();
    path->addObject(VSTR("content"));
    path->addObject(VNumber::numberWithInt(0));
    path->addObject(text(key));
    VSmartPtr<VMutableArray> pair = VMutableArray::array();
    pair->addObject(path);
    pair->addObject(text(value));
    return arrayOf(pair);
}

const VDictionary* firstElement(const VDictionary* body)
{
    VSmartPtr<VArray> content = body ? body->objectForKeyAsArray(VSTR("content")) : nullptr;
    return content && content->count() > 0 ? vCast<VDictionary>(content->rawObjectAtIndex(0)) : nullptr;
}

// Whether a row of a table in the tree shows the words to the user.
bool rowShows(const VHostPlistValue& element, const std::string& words, bool inTable = false)
{
    std::string value;
    std::string role;
    bool visible = false;
    element.stringForKey("role", &role);
    if (!element.boolForKey("visible", &visible) || !visible)
        return false;
    if (inTable && element.stringForKey("value", &value) && value.find(words) != std::string::npos)
        return true;
    if (const VHostPlistValue* children = element.find("children")) {
        for (const VHostPlistValue& child : children->array) {
            if (rowShows(child, words, inTable || role == "AXTable"))
                return true;
        }
    }
    return false;
}

// The text of the first element of that role a user sees outside the
// tables, or "-" when there is none.
std::string inputText(const VHostPlistValue& element)
{
    std::string role;
    bool visible = false;
    bool enabled = false;
    element.stringForKey("role", &role);
    if (role == "AXTable")
        return "-";
    std::string value;
    if (role == "AXTextArea" && element.boolForKey("visible", &visible) && visible
        && element.boolForKey("enabled", &enabled) && enabled) {
        element.stringForKey("value", &value);
        return value;
    }
    if (const VHostPlistValue* children = element.find("children")) {
        for (const VHostPlistValue& child : children->array) {
            std::string found = inputText(child);
            if (found != "-")
                return found;
        }
    }
    return "-";
}

// The tree as lines of role, identifier and text, for failure reports.
void describe(const VHostPlistValue& element, int depth, std::string* out)
{
    std::string role, identifier, value, title;
    element.stringForKey("role", &role);
    element.stringForKey("identifier", &identifier);
    element.stringForKey("value", &value);
    element.stringForKey("title", &title);
    bool visible = false, key = false;
    element.boolForKey("visible", &visible);
    out->append(std::string(size_t(depth) * 2, ' ') + (role.empty() ? "window" : role) + " " + identifier
        + (title.empty() ? "" : " title=\"" + title + "\"") + (value.empty() ? "" : " value=\"" + value + "\"")
        + (visible ? "" : " hidden") + (element.boolForKey("key", &key) && key ? " key" : "") + "\n");
    if (const VHostPlistValue* children = element.find("children")) {
        for (const VHostPlistValue& child : children->array)
            describe(child, depth + 1, out);
    }
}

// The path to the first editable text area a user sees outside the tables
// (the chat's input; the messages are read-only text in table rows).
bool findInput(const VHostPlistValue& element, VHostPlistValue* path)
{
    std::string role;
    bool visible = false;
    bool enabled = false;
    element.stringForKey("role", &role);
    if (role == "AXTable")
        return false;
    if (role == "AXTextArea" && element.boolForKey("visible", &visible) && visible
        && element.boolForKey("enabled", &enabled) && enabled)
        return true;
    const VHostPlistValue* children = element.find("children");
    for (size_t i = 0; children && i < children->array.size(); ++i) {
        path->array.push_back(VHostPlistValue::makeInteger(int64_t(i)));
        if (findInput(children->array[i], path))
            return true;
        path->array.pop_back();
    }
    return false;
}

class KTEndToEndChatTest : public KTEndToEndTest {
protected:
    void prepare() override
    {
        std::string folder = VHostSettings::root() + "/hub";
        mkdir(folder.c_str(), 0700);
        m_authority = std::make_unique<VTestCertificateAuthority>(folder, "End To End Chat Hub CA");
        VTestCertificateOptions options;
        options.ipAddresses = { "127.0.0.1" };
        VTestIssuedCertificate server = m_authority->issue("hub", "localhost", options);
        std::string anchors = m_authority->writeAnchorFolder(folder + "/anchors");
        m_hub = std::make_unique<VTestHubGateway>(folder, server.chainPath, server.keyPath);
        ASSERT_TRUE(m_hub->waitReady()) << m_hub->log();
        std::string settings = VHostSettings::root() + "/hub.ktasettings";
        std::ofstream(settings) << "gs_url=" << m_hub->url("/gw") << "\n"
                                << "enable_cloud_connections=true\n";
        m_environment = { "KT_HOST_ANCHOR_FOLDER=" + anchors, "KT_RUN_SETTINGS=" + settings };

        // The hub's chat service: the dialog list, the line not yet
        // delivered, and the acknowledgement of the Mac's own message.
        VSmartPtr<VMutableDictionary> participant = VMutableDictionary::dictionary();
        participant->setObjectForKey(text(kHubUser), VSTR("uid"));
        participant->setObjectForKey(VSTR("Alice"), VSTR("name"));
        VSmartPtr<VMutableDictionary> chat = VMutableDictionary::dictionary();
        chat->setObjectForKey(text(kChatUID), VSTR("chatuid"));
        chat->setObjectForKey(VNumber::numberWithInt(1), VSTR("counter"));
        chat->setObjectForKey(arrayOf(participant), VSTR("participants"));
        VSmartPtr<VMutableDictionary> chats = VMutableDictionary::dictionary();
        chats->setObjectForKey(VSTR("set-chats"), VSTR("query"));
        chats->setObjectForKey(VSTR("mac-self-uid"), VSTR("selfuid"));
        chats->setObjectForKey(arrayOf(chat), VSTR("chats"));
        scriptChat("query", "get-chats", packet("iq", chats, false), true);
        scriptChat("query", "get-undelivered", packet("message", hubLine(1, kFirstLine)), true);
        VSmartPtr<VMutableDictionary> sent = VMutableDictionary::dictionary();
        sent->setObjectForKey(VSTR("sent"), VSTR("type"));
        sent->setObjectForKey(arrayOf(VNumber::numberWithInt(1001)), VSTR("uids"));
        sent->setObjectForKey(arrayOf(VNumber::numberWithInt(1)), VSTR("tmpuids"));
        scriptChat("type", "chat", packet("presence", sent), false);
    }

    void TearDown() override
    {
        if (m_hub)
            m_hub->release();
        KTEndToEndTest::TearDown();
    }

    void scriptChat(const char* key, const char* value, const VSmartPtr<VMutableDictionary>& body, bool repeat)
    {
        VSmartPtr<VMutableDictionary> reply = VMutableDictionary::dictionary();
        reply->setObjectForKey(body, VSTR("body"));
        reply->setObjectForKey(matchFirst(key, value), VSTR("match"));
        if (repeat)
            reply->setObjectForKey(VNumber::numberWithBool(true), VSTR("repeat"));
        ASSERT_TRUE(m_hub->script("chat", reply.get())) << m_hub->log();
    }

    // A chat line pushed to the Mac through the long poll.
    void pushLine(int uid, const char* body)
    {
        VSmartPtr<VMutableDictionary> push = packet("message", hubLine(uid, body));
        push->setObjectForKey(VSTR("chat"), VSTR("msgtype"));
        ASSERT_TRUE(m_hub->scriptBody("agentaction", push.get())) << m_hub->log();
    }

    // The bodies of the "chat" requests whose first element has the key's value.
    std::vector<VSmartPtr<VDictionary>> chatRequests(const char* key, const char* value)
    {
        std::vector<VSmartPtr<VDictionary>> found;
        for (const VSmartPtr<VDictionary>& request : m_hub->requestsFor("chat")) {
            VSmartPtr<VDictionary> body = request->dictionaryForKey(VSTR("body"));
            const VDictionary* element = firstElement(body.get());
            if (element && stdText(element->rawObjectForKey(text(key).get())) == value)
                found.push_back(body);
        }
        return found;
    }

    // The console session's GUI agent, once it runs.
    pid_t guiAgent()
    {
        for (pid_t agent : processesOf(agentProgram(), m_root)) {
            std::string arguments = readFile("/proc/" + std::to_string(agent) + "/cmdline");
            if (arguments.find(std::string("--managed") + '\0') != std::string::npos
                && arguments.find(std::string("--rc") + '\0') == std::string::npos)
                return agent;
        }
        return -1;
    }

    // The console user logs in: the session's launch job starts its GUI
    // agent, as the GUI all-call of the service would have it.
    void logIn()
    {
        std::string own = VHostSettings::root();
        VHostSettings::setRootForTesting(m_root);
        uint32_t status = VHostNotifyPost(VHostSettings::bundleIdentifier() + ".gui.allcall");
        VHostSettings::setRootForTesting(own);
        ASSERT_EQ(status, kVHostNotifyStatusOK);
    }

    // The windows of the GUI agent as assistive software reads them.
    bool windowsOf(pid_t agent, VHostPlistValue* windows)
    {
        VHostPlistValue request = VHostPlistValue::makeDictionary();
        request.set("command", VHostPlistValue::makeString("windows"));
        VHostPlistValue answer;
        int64_t result = -1;
        if (agent < 0 || !VHostAccessibility::request(VHostAccessibility::socketPath(agent, m_root), request, &answer)
            || !answer.integerForKey("result", &result) || result != 0 || !answer.find("windows"))
            return false;
        *windows = *answer.find("windows");
        return true;
    }

    // The chat window on screen as the key window, or false.
    bool chatWindow(pid_t agent, VHostPlistValue* found)
    {
        VHostPlistValue windows;
        if (!windowsOf(agent, &windows))
            return false;
        for (const VHostPlistValue& window : windows.array) {
            std::string title;
            bool key = false;
            if (window.stringForKey("title", &title) && title.find("Chat") != std::string::npos
                && window.boolForKey("key", &key) && key) {
                *found = window;
                return true;
            }
        }
        return false;
    }

    // The chat window shows the words in a row of its messages.
    bool chatWindowShows(pid_t agent, const std::string& words)
    {
        VHostPlistValue window;
        return chatWindow(agent, &window) && rowShows(window, words);
    }

    int64_t act(pid_t agent, VHostPlistValue request)
    {
        VHostPlistValue answer;
        int64_t result = -99;
        if (!VHostAccessibility::request(VHostAccessibility::socketPath(agent, m_root), request, &answer)
            || !answer.integerForKey("result", &result))
            return -99;
        return result;
    }

    std::string agentLog()
    {
        return readFile(m_home + "/Library/Logs/com.velmor.ktagentmac/agentGUI.log");
    }

    std::string diagnosis()
    {
        std::string tree;
        VHostPlistValue windows;
        pid_t agent = guiAgent();
        if (agent > 0 && windowsOf(agent, &windows)) {
            for (const VHostPlistValue& window : windows.array)
                describe(window, 0, &tree);
        }
        return "windows:\n" + tree + "run:\n" + m_run->output() + "\ndaemon:\n" + daemonLog()
            + "\nagent:\n" + agentLog() + "\nhub:\n" + m_hub->log();
    }

    std::unique_ptr<VTestCertificateAuthority> m_authority;
    std::unique_ptr<VTestHubGateway> m_hub;
};

TEST_F(KTEndToEndChatTest, HubLinesReachTheChatWindowAndItsAnswerTheHub)
{
    ASSERT_TRUE(waitUntil([&] { return m_hub->countFor("register") >= 1 && m_hub->countFor("agentaction") >= 1; },
        60, [] { usleep(20000); })) << diagnosis();

    // No GUI agent runs, so the first line waits in the service. Run as
    // root, the console session is root's, which counts as nobody logged in:
    // the line waits for whatever agent checks in next; run as a user, the
    // service also wakes that user's GUI agent.
    EXPECT_EQ(guiAgent(), -1);
    pushLine(1, kFirstLine);
    ASSERT_TRUE(waitUntil([&] { return daemonLog().find("chat message and no session agents.") != std::string::npos; },
        60, [] { usleep(20000); })) << diagnosis();
    // The user logs in (an agent already woken stays the only one). The GUI
    // agent gets the waiting line at its check-in; its chat takes lines once
    // it knows its dialogs, so this one shows from the hub's undelivered
    // lines.
    logIn();
    pid_t agent = -1;
    ASSERT_TRUE(waitUntil([&] {
        agent = guiAgent();
        return agent > 0 && chatWindowShows(agent, kFirstLine);
    }, 90, [] { usleep(50000); })) << diagnosis();
    EXPECT_NE(daemonLog().find("have delayed chat messages for "), std::string::npos);
    // The chat asked for its dialogs and then for what it had missed.
    EXPECT_FALSE(chatRequests("query", "get-chats").empty());
    EXPECT_FALSE(chatRequests("query", "get-undelivered").empty());

    // A line pushed while the agent runs reaches its window at once.
    pushLine(2, kSecondLine);
    ASSERT_TRUE(waitUntil([&] { return chatWindowShows(agent, kSecondLine); }, 60, [] { usleep(50000); }))
        << diagnosis();
    // The chat told the hub it has read both lines (the dialog is open in the
    // key window).
    ASSERT_TRUE(waitUntil([&] {
        bool first = false;
        bool second = false;
        for (const VSmartPtr<VDictionary>& body : chatRequests("type", "read")) {
            VSmartPtr<VArray> uids = firstElement(body.get())->objectForKeyAsArray(VSTR("uids"));
            for (int64_t i = 0; uids && i < uids->count(); ++i) {
                const VNumber* uid = vCast<VNumber>(uids->rawObjectAtIndex(i));
                first = first || (uid && uid->longLongValue() == 1);
                second = second || (uid && uid->longLongValue() == 2);
            }
        }
        return first && second;
    }, 60, [] { usleep(50000); })) << diagnosis();

    // The user clicks into the chat's input, types the answer and sends it
    // with Return.
    VHostPlistValue windows;
    ASSERT_TRUE(windowsOf(agent, &windows)) << diagnosis();
    VHostPlistValue click = VHostPlistValue::makeDictionary();
    click.set("command", VHostPlistValue::makeString("click"));
    bool found = false;
    for (size_t index = 0; index < windows.array.size() && !found; ++index) {
        std::string title;
        VHostPlistValue path = VHostPlistValue::makeArray();
        const VHostPlistValue* children = windows.array[index].find("children");
        if (!windows.array[index].stringForKey("title", &title) || title.find("Chat") == std::string::npos
            || !children || children->array.empty() || !findInput(children->array[0], &path))
            continue;
        path.array.insert(path.array.begin(), VHostPlistValue::makeInteger(0));
        click.set("window", VHostPlistValue::makeInteger(int64_t(index)));
        click.set("path", path);
        found = true;
    }
    ASSERT_TRUE(found) << diagnosis();
    ASSERT_EQ(act(agent, click), 0) << diagnosis();
    VHostPlistValue typing = VHostPlistValue::makeDictionary();
    typing.set("command", VHostPlistValue::makeString("type"));
    typing.set("text", VHostPlistValue::makeString(kAnswer));
    ASSERT_EQ(act(agent, typing), 0) << diagnosis();
    VHostPlistValue enter = VHostPlistValue::makeDictionary();
    enter.set("command", VHostPlistValue::makeString("key"));
    enter.set("keyCode", VHostPlistValue::makeInteger(kReturnKeyCode));
    ASSERT_EQ(act(agent, enter), 0) << diagnosis();

    ASSERT_TRUE(waitUntil([&] { return !chatRequests("type", "chat").empty(); }, 60, [] { usleep(50000); }))
        << diagnosis();
    // One message; the chat may send it again while it waits for the hub's
    // acknowledgement, with the same temporary uid and hash.
    std::vector<VSmartPtr<VDictionary>> answers = chatRequests("type", "chat");
    const VDictionary* body = answers[0].get();
    EXPECT_EQ(stdText(body->rawObjectForKey(VSTR("action"))), "send");
    EXPECT_EQ(stdText(body->rawObjectForKey(VSTR("tag"))), "message");
    EXPECT_EQ(stdText(body->rawObjectForKey(VSTR("chatuid"))), kChatUID);
    VSmartPtr<VArray> content = body->objectForKeyAsArray(VSTR("content"));
    ASSERT_TRUE(content);
    ASSERT_EQ(content->count(), 1);
    const VDictionary* message = firstElement(body);
    EXPECT_EQ(stdText(message->rawObjectForKey(VSTR("body"))), kAnswer);
    const VNumber* tmpuid = vCast<VNumber>(message->rawObjectForKey(VSTR("tmpuid")));
    ASSERT_TRUE(tmpuid);
    EXPECT_EQ(tmpuid->longLongValue(), 1);
    std::string hash = stdText(message->rawObjectForKey(VSTR("hash")));
    EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9A-F]{32}"))) << hash;
    for (const VSmartPtr<VDictionary>& again : answers) {
        const VDictionary* element = firstElement(again.get());
        EXPECT_EQ(stdText(element->rawObjectForKey(VSTR("hash"))), hash);
        EXPECT_EQ(stdText(element->rawObjectForKey(VSTR("body"))), kAnswer);
    }
    // The answer stands among the messages and the input is empty again.
    EXPECT_TRUE(waitUntil([&] {
        VHostPlistValue window;
        return chatWindowShows(agent, kAnswer) && chatWindow(agent, &window) && inputText(window).empty();
    }, 30, [] { usleep(50000); })) << diagnosis();

    // The service carried the hub's lines to the agent and its answer back.
    std::string daemon = daemonLog();
    EXPECT_NE(daemon.find("agent did receive chat msg"), std::string::npos);
    EXPECT_NE(daemon.find("RPC: got message: chatMessage"), std::string::npos);
}

}
