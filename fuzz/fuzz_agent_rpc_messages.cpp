/*
 * Sends arbitrary bytes through a socket pair and the property-list framing into the RPC server,
 * and aborts when the server sends an agent a message outside the catalogue. The first byte picks
 * the uid of the connection; the rest is written to the socket in full before a run loop starts
 * reading it. Feeder passes each decoded message to the server and asks for the next until reading
 * fails. The server and its recording agent are shared by all inputs, while the client, loop,
 * socket and stream belong to one.
 */
#include "fuzz/VFuzzTime.h"
#include "fuzz/VFuzzLog.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentRPCMessages.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VIOPlistStream.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/system/VLogger.h"
#include "foundation/threads/VRunLoop.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/notify/fake/VHostNotifyPostRecorder.h"
#include "service/rpc/KTAgentKickstarterMac.h"
#include "service/rpc/KTAgentRPCServer.h"
#include "testing/agent/VTestRecordingAgent.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class NullPrinterManager final : public KTVirtualPrinterManager {
    V_OBJECT(NullPrinterManager, KTVirtualPrinterManager)
public:
    VResult addPrinter(const VSmartPtr<VString>&, const VSmartPtr<VString>&) override { return 0; }
    VResult removePrinter(const VSmartPtr<VString>&) override { return 0; }
};

// Hands every framed message to the server as coming from one connection,
// until the first failure.
class Feeder : public VObject {
    V_OBJECT(Feeder, VObject)
public:
    Feeder(const VSmartPtr<VRunLoop>& loop, const VSmartPtr<KTAgentRPCServer>& server,
        const VSmartPtr<VRPCServerClient>& client)
        : m_loop(loop)
        , m_server(server)
        , m_client(client)
    {
    }

    // Each call handles one message and then asks for the next, so returning without startReading
    // ends the reading. A negative result stops the loop, and so does message 10001, which is
    // dropped unhandled.
    void received(VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> message, int32_t result)
    {
        if (result < 0 || ++m_messages > 10000) {
            m_loop->stop();
            return;
        }
        m_server->handleMessage(nullptr, m_client, message);
        stream->startReading(m_handler);
    }

    // Set after construction, because the listener is made from the feeder itself; received()
    // needs it to ask for the next message.
    VSmartPtr<VIOPlistStreamMessageHandler> m_handler;

private:
    VSmartPtr<VRunLoop> m_loop;
    VSmartPtr<KTAgentRPCServer> m_server;
    VSmartPtr<VRPCServerClient> m_client;
    int m_messages = 0;
};

struct Fixture {
    std::unique_ptr<VHostNotifyPostRecorder> posts;
    VSmartPtr<KTAgentKickstarterMac> starter;
    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<KTAgentRPCServer> server;
};

Fixture& fixture()
{
    // Built on the first call and never deleted, so state the server keeps can carry over from one
    // input to the next.
    static Fixture* shared = [] {
        auto* made = new Fixture;
        made->posts = std::make_unique<VHostNotifyPostRecorder>();
        made->starter = newObject<KTAgentKickstarterMac>();
        made->agent = newObject<VTestRecordingAgent>();
        VSmartPtr<VTestRecordingAgent> agent = made->agent;
        // Checks are answered at once, so that queued checks run too.
        agent->setObserver([agent](const VTestRecordingAgent::Call& call) {
            // The two replies are matched to their calls by different fields: the login check
            // passes back the call's third, the gateway check its second.
            if (call.name == "checkLoginPassRequest")
                agent->fireLoginPassReply(call.third, -1);
            else if (call.name == "checkGatewayRequest")
                agent->fireGatewayReply(call.second, 0);
        });
        KTAgentRPCServer::Environment environment;
        // Whatever the arguments, the server gets the one recording agent, so the observer above
        // sees the calls for every session.
        environment.agentFactory = [agent](const VSmartPtr<VString>&, const VSmartPtr<VString>&,
                                       const VSmartPtr<VString>&, const VSmartPtr<MKTAgentDefaults>&) {
            return VSmartPtr<MKTAgent>(agent.get());
        };
        environment.kickstarter = made->starter;
        environment.printerManager = newObject<NullPrinterManager>();
        environment.isAdministrator = [](uid_t uid) { return uid == 1001; };
        environment.sender = [](const VSmartPtr<VRPCServerClient>&, const VSmartPtr<VDictionary>& message) {
            // Every message the service sends is one of the catalogue.
            if (!KTAgentRPCCatalogue::conforms(message.get(), KTAgentRPCDirection::ToAgent))
                abort();
        };
        environment.sleep = [](double) { };
        made->server = newObject<KTAgentRPCServer>(nullptr, VSTR("com.velmor.ktagentmac"), VSTR("kta-m"),
            VSTR("1.5.15.22960/D"), VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()), environment);
        return made;
    }();
    return *shared;
}

}

// The session table is written, and the deferred clock put in place, before fixture() builds the
// server.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    for (const char* module : { "VIOStream", "VIOPlistStream", "VIOLoop", "KTAgentRPCServer", "AgentKickstarter",
             "SessionsManager" })
        logger->muteModule(VString::stringWithCString(module));
    // Sessions of a user on the console, another off it, and the login window.
    std::vector<VHostCGSessionInfo> sessions(3);
    sessions[0] = { 256, "alice", 1000, "alice", true, false };
    sessions[1] = { 257, "bob", 1001, "bob", false, false };
    sessions[2] = { 258, "root", 0, "root", false, false };
    if (!VHostCGSessionTable::write(sessions))
        abort();
    vfuzz::useDeferredClock();
    (void)fixture();
    return 0;
}

// Arbitrary bytes through the framing into the RPC server's message handler,
// from a connection of the uid the first byte picks, with a recording agent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    static const uid_t uids[] = { 0, 1000, 1001, 65534 };
    // The low two bits choose the uid: a first byte of 6 gives 6 & 3 = 2, so uid 1001, which is
    // bob's session off the console and the one uid the environment calls an administrator. 65534
    // has no session in the table.
    uid_t uid = uids[data[0] & 3];
    ++data;
    --size;
    int descriptors[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors) != 0)
        abort();
    size_t written = 0;
    // write() may take only part of the data, hence the loop. Nothing reads the other end yet, so
    // the whole input has to fit in the socket's buffer; the size check above keeps it to 65535
    // bytes.
    while (written < size) {
        ssize_t n = write(descriptors[1], data + written, size - written);
        if (n <= 0)
            abort();
        written += size_t(n);
    }
    // With the writing end closed, the reader meets the end of the stream after the last byte
    // instead of waiting for more until the timeout.
    close(descriptors[1]);

    Fixture& shared = fixture();
    VSmartPtr<VRPCServerClient> client = newObject<VRPCServerClient>(nullptr, nullptr, 0.0, uid, pid_t(4242));
    shared.server->clientConnected(nullptr, client);
    VSmartPtr<VRunLoop> loop = VRunLoop::create();
    VSmartPtr<VSocket> socket(newObject<VSocketPosix>(descriptors[0], 0, nullptr));
    VSmartPtr<Feeder> feeder = newObject<Feeder>(loop, shared.server, client);
    feeder->m_handler = vNetListener<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>(
        feeder.get(), &Feeder::received);
    VSmartPtr<VIOPlistStream> stream = VIOPlistStream::createWithSocket(loop, socket, "fuzz");
    stream->startReading(feeder->m_handler);
    (void)loop->runWithTimeout(10.0);
    stream->close();
    // The feeder stores a handler made from itself; clearing the field unties the two, so neither
    // can keep the other alive past this input.
    feeder->m_handler = nullptr;
    // Work the messages queued on the main thread runs while the client is still connected; the
    // second drain below takes what the disconnection queues.
    while (VHostMainThread::runPending())
        ;
    shared.server->clientDisconnected(nullptr, client);
    while (VHostMainThread::runPending())
        ;
    // The agent outlives the input, so its record of calls would otherwise grow with each one.
    shared.agent->clearCalls();
    vfuzz::runDeferred();
    return 0;
}
