/*
 * Runs the gateway sheet end to end over a real Unix socket. A python3 child process plays the
 * service, while KTAgentRPCClient connects to it through SocketEndpoint and KTAGSEditor drives the
 * client from simulated typing and clicks. Waits on the client or the sheet pump the main thread,
 * where their changes show up. The child judges what arrives on the wire and reports through its
 * log and exit status; the test judges what the sheet shows.
 */
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/client/KTAgentRPCClient.h"
#include "app/KTAGSEditor.h"
#include "app/test/KTAEditorTestSupport.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"

namespace {

// Gives the client a fixed path in place of one worked out from a bundle identifier. A new
// endpoint is built on each call, so the object keeps nothing but the path.
class SocketEndpoint : public KTAgentDaemonEndpoint {
    V_OBJECT(SocketEndpoint, KTAgentDaemonEndpoint)
public:
    explicit SocketEndpoint(const std::string& path) : m_path(path) { }
    VSmartPtr<VSocketEndpoint> endpoint() override
    {
        return VSocketEndpoint::createUnix(VString::stringWithUTF8String(m_path.c_str()));
    }

private:
    std::string m_path;
};

// A stand-in service in python3 with the standard library only (frames of a
// 4-byte little-endian length and a binary property list): it answers the
// check-in with a connected state whose settings hold a trusted user, then
// answers each "checkGatewayRequest" with the next result of its list after
// checking the request's keys and its URL text, and last reads the settings
// copy that OK sends: the checked gateway and no trusted users.
const char kService[] = R"(
import json, os, plistlib, select, socket, struct, sys, time
path, urls, results = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
def fail(text):
    print("FAIL " + text, flush=True)
    sys.exit(1)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(1)
print("listening", flush=True)
if not select.select([server], [], [], 30.0)[0]:
    fail("no agent")
conn = server.accept()[0]
buffer = b""
def receive():
    global buffer
    deadline = time.monotonic() + 30.0
    while True:
        if len(buffer) >= 4:
            (length,) = struct.unpack("<I", buffer[:4])
            if length > 1 << 20:
                fail("frame of %d bytes" % length)
            if len(buffer) >= 4 + length:
                message = plistlib.loads(buffer[4:4 + length])
                buffer = buffer[4 + length:]
                return message
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([conn], [], [], left)[0]:
            fail("nothing heard")
        chunk = conn.recv(65536)
        if not chunk:
            fail("agent closed")
        buffer += chunk
def send(message):
    body = plistlib.dumps(message, fmt=plistlib.FMT_BINARY)
    conn.sendall(struct.pack("<I", len(body)) + body)
if receive().get("msg") != "updateState":
    fail("no check-in")
send({"msg": "updateState", "isRunning": True, "connectionState": 2,
      "agentSettings": {"kKTAgentACL": ["ann@example.com"]}})
for url, result in zip(urls, results):
    message = receive()
    while message["msg"] != "checkGatewayRequest":
        message = receive()
    if sorted(message) != ["msg", "url"] or message["url"] != url:
        fail("request %r, not %r" % (message, url))
    print("check %s %d" % (url, result), flush=True)
    send({"msg": "checkGatewayReply", "result": result})
message = receive()
while message["msg"] != "kKTAgentRPCMessageSetSettings":
    message = receive()
props = message["kKTAgentRPCMessageSetSettingsParamSettings"]
if props.get("kKTAgentSettingGSURL1New") != urls[-1] or "kKTAgentACL" in props:
    fail("settings %r" % props)
print("settings ok", flush=True)
conn.close()
os.unlink(path)
)";

}

// The gateway sheet drives a real RPC client against the python3 service:
// each reply's text, the trimmed URL on the wire, and the saved gateway.
TEST_F(KTAEditorTest, ThePythonServiceAnswersTheGatewayChecks)
{
    std::string socketPath = VHostSettings::root() + "/gateway.sock";
    std::string log = VHostSettings::root() + "/gateway.log";
    std::vector<std::string> urls;
    std::string urlList = "[";
    // The same six numbers go to the child as text below, and the two lists must agree, since the
    // child replies from its own and the sheet is checked against this one. The 2 comes last
    // because OK needs a passed check and the child expects the last URL in the saved settings.
    const std::vector<int> results = { 0, 3, 4, 5, 6, 2 };
    for (size_t index = 0; index < results.size(); ++index) {
        urls.push_back("https://gw" + std::to_string(index) + ".example.com/hub");
        urlList += (index ? ", \"" : "\"") + urls.back() + "\"";
    }
    urlList += "]";
    VTestChildProcess service(
        { testPython(), "-c", kService, socketPath, urlList, "[0, 3, 4, 5, 6, 2]" }, {}, log);
    // The child prints this after bind and listen, so from here on a connect finds the socket.
    ASSERT_TRUE(waitUntil([&] { return service.output().find("listening") != std::string::npos; }, 30.0));
    VSmartPtr<KTAgentRPCClient> client = newObject<KTAgentRPCClient>(newObject<SocketEndpoint>(socketPath),
        str("unix:///tmp/agent_gui.sock"), false, str("task"), defaults, nullptr);
    client->startSession();
    // The child's answer to the check-in brings state 2, together with the settings the sheet
    // opens with.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return client->connectionState() == 2; }, 30.0)) << service.output();

    {
        // The inner scope destroys the editor, which was given a raw client pointer, while the
        // client still lives.
        KTAGSEditor editor(client.get());
        ASSERT_TRUE(parent->beginSheet(editor.sharedWindow(), [this](int code) { codes.push_back(code); }));
        NSWindow* window = editor.window();
        ASSERT_TRUE(window->outlet<NSButton>("m_customButton")->click());
        auto* field = window->outlet<NSDelegatingTextField>("m_gsURLField");
        auto* status = window->outlet<NSTextField>("m_checkStatusLabel");
        auto* ok = window->outlet<NSButton>("m_okButton");
        for (size_t index = 0; index < results.size(); ++index) {
            SCOPED_TRACE(results[index]);
            // The child compares the URL for equality, so the spaces and the line break typed
            // around it must not reach the request.
            ASSERT_TRUE(field->typeText("  " + urls[index] + " \n"));
            ASSERT_TRUE(window->outlet<NSButton>("m_checkButton")->click());
            std::string expected = KTAGSEditor::checkResultText(results[index]);
            // The six texts differ from one another, so one left from the round before cannot end
            // this wait early.
            ASSERT_TRUE(pumpMainThreadUntil([&] { return status->stringValue() == expected; }, 30.0))
                << service.output();
            EXPECT_EQ(ok->isEnabled(), results[index] == 2);
        }
        ASSERT_TRUE(ok->click());
        EXPECT_EQ(codes, std::vector<int>{ 1 });
    }
    int status = -1;
    // The child exits after it has read the settings message. Stopping the session sooner could
    // close the connection before that, and the child would then report a failure and exit with 1.
    ASSERT_TRUE(service.waitForExit(30.0, &status));
    client->stopSession();
    EXPECT_EQ(status, 0) << service.output();
    EXPECT_NE(service.output().find("settings ok"), std::string::npos) << service.output();
}
