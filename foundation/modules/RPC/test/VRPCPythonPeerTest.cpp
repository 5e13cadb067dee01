/*
 * Proves the RPC framing against an independent implementation: a Python script runs as a separate
 * process and is once the accepting end, once the connecting end. The script prints each frame it
 * receives as hex to its log, and the tests compare that text with a frame built here from the
 * property list writer. Each test reads the log only after the script has exited, when all its
 * output is there. Waits that depend on the script also end when it stops running, so a script
 * that dies fails the test with its log instead of running out the wait.
 */
#include "foundation/modules/RPC/VRPCClient.h"
#include "foundation/modules/RPC/VRPCServer.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/modules/RPC/test/VRPCTestSupport.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/test/VTestLogLines.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestSockets.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

// The independent end: Python's struct and plistlib. As "server" it accepts
// one connection on the socket path, prints the hex of the first frame it
// receives, answers {"msg": "updateState", "n": 7} and then an array; as
// "client" it connects, sends the same two frames, and prints the hex of the
// frame it receives. Each frame is checked on the way: the length field
// counts the body, the body is a binary property list.
const char* kPeerScript = R"PY(
import os, plistlib, socket, struct, sys

def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise SystemExit("short read")
        data += chunk
    return data

def read_frame(conn):
    head = read_exact(conn, 4)
    (length,) = struct.unpack("<I", head)
    body = read_exact(conn, length)
    assert body.startswith(b"bplist00"), body[:8]
    value = plistlib.loads(body, fmt=plistlib.FMT_BINARY)
    print("frame " + (head + body).hex(), flush=True)
    print("value " + repr(value), flush=True)
    print("python " + plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False).hex(), flush=True)
    return value

def frame(value):
    body = plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False)
    return struct.pack("<I", len(body)) + body

mode, path = sys.argv[1], sys.argv[2]
if mode == "server":
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path + ".tmp")
    listener.listen(1)
    os.rename(path + ".tmp", path)
    conn, _ = listener.accept()
    value = read_frame(conn)
    assert value == {"msg": "updateState"}, value
    conn.sendall(frame({"msg": "updateState", "n": 7}) + frame(["updateState"]))
    conn.recv(1)
else:
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(path)
    conn.sendall(frame({"msg": "updateState"}) + frame(["updateState"]))
    value = read_frame(conn)
    assert value == {"msg": "updateState", "to": 1}, value
print("done", flush=True)
)PY";

// High nibble first and in lower case, to match Python's bytes.hex(): the byte 0x3e becomes "3e".
// Null data gives an empty string.
std::string hexOf(const VMutableData* data)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint64_t i = 0; data && i < data->length(); ++i) {
        text += digits[data->bytes()[i] >> 4];
        text += digits[data->bytes()[i] & 15];
    }
    return text;
}

// The frame our writer makes of the object: length, then body.
std::string ourFrameHex(const VObject* object)
{
    VSmartPtr<VMutableData> body = VPropertyListWriter::dataWithPropertyList(object);
    uint32_t length = uint32_t(body->length());
    // Shifts put the length in little-endian order whatever the host's own byte order, as the
    // script's "<I" reads it. A body of 62 bytes gives 3e 00 00 00.
    uint8_t head[4] = { uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24) };
    VSmartPtr<VMutableData> frame = VMutableData::data();
    frame->appendBytes(head, 4);
    frame->appendBytes(body->bytes(), body->length());
    return hexOf(frame.get());
}

// Answers the rest of the line after the first occurrence of the prefix, or an empty string when
// the prefix is absent. The prefix is found anywhere in the text, not just at the start of a line.
std::string lineAfter(const std::string& log, const std::string& prefix)
{
    size_t at = log.find(prefix);
    if (at == std::string::npos)
        return "";
    size_t end = log.find('\n', at);
    // In "frame 3e00\nvalue" the prefix "frame " is at 0 and the newline at 10, so 10 - 0 - 6 = 4
    // characters are taken: "3e00". A last line without a newline runs to the end of the text.
    return log.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
}

std::string writeScript()
{
    std::string path = VHostSettings::root() + "/rpc_peer.py";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller hands the path to Python.
    std::ofstream(path) << kPeerScript;
    return path;
}

// Our client against the script as server: one dictionary goes out, a dictionary and an array come
// back.
TEST(VRPCPythonPeerTest, ClientFramesMatchPythonByteForByte)
{
    std::string socketPath = testSocketPath("py-server");
    std::string log = VHostSettings::root() + "/py-server.log";
    VTestPeerProcess peer({ "/usr/bin/python3", writeScript(), "server", socketPath }, log);
    ASSERT_TRUE(peer.started());
    struct stat info {};
    // The script binds and listens under a ".tmp" name and renames the socket afterwards, so once
    // the path exists a connect cannot come too early. The second condition ends the wait if the
    // script exits before that.
    ASSERT_TRUE(waitUntil([&] { return stat(socketPath.c_str(), &info) == 0 || !peer.isRunning(); }));
    ASSERT_TRUE(peer.isRunning()) << peer.log();

    VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> client = VRPCClient::create(VSocketEndpoint::createUnix(str(socketPath.c_str())), 15.0);
    // Attached before the start, so that the connected event cannot be raised with nobody
    // listening.
    events->attach(client.get());
    client->start();
    ASSERT_TRUE(waitUntil([&] { return !events->connects().empty(); }));
    ASSERT_EQ(events->connects()[0], 0);
    ASSERT_EQ(client->sendMessage(rpcMessage("updateState"), 15.0).m_code, 0);
    // The array frame follows the dictionary frame on the same stream, so once its failure is seen
    // the dictionary has already been delivered and can be checked without another wait.
    ASSERT_TRUE(waitUntil([&] { return !events->failures().empty(); }));
    // Python's dictionary frame arrives as a message, its array frame fails
    // the client with -1.
    ASSERT_EQ(events->messages().size(), 1u);
    EXPECT_EQ(messageName(events->messages()[0].get()), "updateState");
    EXPECT_EQ(events->messages()[0]->intForKey(str("n").get()), 7);
    EXPECT_EQ(events->failures(), std::vector<int32_t> { -1 });
    // After its two frames the script blocks in recv(1), which holds the connection open. Stopping
    // the client ends that call, and only then does the script print "done" and exit.
    client->stop();
    ASSERT_TRUE(waitUntil([&] { return !peer.isRunning(); }));

    std::string text = peer.log();
    // The script prints "done" last, so its presence means that none of the script's own
    // assertions failed.
    EXPECT_NE(text.find("done"), std::string::npos) << text;
    std::string received = lineAfter(text, "frame ");
    // Compares the whole frame, length field included, with one made here from an equal
    // dictionary.
    EXPECT_EQ(received, ourFrameHex(rpcMessage("updateState").get()));
    // {"msg": "updateState"} is 4 + 62 bytes: the length field counts the body.
    EXPECT_EQ(received.substr(0, 8), "3e000000");
    // Python writes the same dictionary with the same bytes.
    EXPECT_EQ(received.substr(8), lineAfter(text, "python "));
}

// Our server against the script as client: a dictionary and an array come in, one dictionary goes
// back.
TEST(VRPCPythonPeerTest, ServerTakesPythonFramesAndAnswersByteForByte)
{
    VSmartPtr<VServerSocket> listener = makeUnixListener("py-client");
    ASSERT_TRUE(listener);
    VSmartPtr<VTestServerEvents> events = newObject<VTestServerEvents>();
    VSmartPtr<VRPCServer> server = VRPCServer::create(VArray::arrayWithSmartPtr(listener));
    events->attach(server.get());
    server->start();
    std::string log = VHostSettings::root() + "/py-client.log";
    VTestPeerProcess peer(
        { "/usr/bin/python3", writeScript(), "client", VHostSettings::root() + "/py-client" }, log);
    ASSERT_TRUE(peer.started());
    // The script sends both frames at once and then waits for a reply, so it is still running when
    // the second message arrives, unless something went wrong.
    ASSERT_TRUE(waitUntil([&] { return events->messages().size() == 2 || !peer.isRunning(); }));
    ASSERT_EQ(events->messages().size(), 2u) << peer.log();
    EXPECT_TRUE(events->messages()[0].message->isEqual(rpcMessage("updateState").get()));
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    array->addObject(str("updateState"));
    // An array at the top level is delivered like any other message here, while the client end
    // treats the same body as a failure.
    EXPECT_TRUE(events->messages()[1].message->isEqual(array.get()));

    VSmartPtr<VMutableDictionary> reply = VMutableDictionary::dictionary();
    reply->setObjectForKey(str("updateState"), str("msg"));
    reply->setObjectForKey(VNumber::numberWithInt(1), str("to"));
    // The client object that came with the message selects the connection to answer on. This call
    // is made from the test's thread, so the frame is posted to the server's loop and not yet sent
    // on return.
    server->sendMessage(events->messages()[0].client, reply);
    ASSERT_TRUE(waitUntil([&] { return !peer.isRunning(); }));
    std::string text = peer.log();
    EXPECT_NE(text.find("done"), std::string::npos) << text;
    // The script prints the frame before it compares the value, so the bytes are in the log even
    // when that comparison fails. The same reply object is serialized on both sides of this check.
    EXPECT_EQ(lineAfter(text, "frame "), ourFrameHex(reply.get()));
    // The exit of the script closes its socket, but the server notices that on its own thread,
    // some time later, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return events->disconnectedClients().size() == 1; }));
    server->stop();
}

}
