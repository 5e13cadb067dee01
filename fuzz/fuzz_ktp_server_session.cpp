#include "fuzz/VFuzzLog.h"
#include "fuzz/VFuzzTime.h"
#include "fuzz/VFuzzInput.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/test/KTPServerTestSessions.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "host/Foundation/VHostMainThread.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPCrypt.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestSockets.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace ktptest;

namespace {

// The host of the session: it grants (or, when told, refuses) what the
// viewer presents, with a list of sessions to select from.
class SessionHost : public VObject {
    V_OBJECT(SessionHost, VObject)
public:
    void authRequested(VSmartPtr<KTPServer> server, VSmartPtr<KTPServerAuthCredentials>)
    {
        ++requests;
        server->answerAskAuth(refuse ? -10102 : 0, sessions, false);
    }
    void failed(VSmartPtr<KTPServer>, int32_t) { ++failures; }
    // A host that hears of the client's information answers it itself.
    void clientInfoReceived(VSmartPtr<KTPServer> server) { server->sendServerInfo(); }

    bool refuse = false;
    VSmartPtr<VArray> sessions;
    std::atomic<int> requests { 0 };
    std::atomic<int> failures { 0 };
};

VSmartPtr<VArray> sessionList()
{
    VSmartPtr<VMutableArray> sessions = testSessionList();
    // An entry that is not a dictionary is passed over.
    sessions->addObject(VString::stringWithUTF8String("505").get());
    return sessions;
}

// The methods the host offers; the viewer picks one by index.
const int kMethods[] = { 0, 2, 3, 4, 5, 6, 8, 9 };

// The records a viewer sends after authentication, by index.
const int64_t kRecords[] = { 18, 6, 40, 42, 44, 62, 61, 10, 17, 15, 13, 11, 53, 8 };

VSmartPtr<VRunLoop> loop;

// A turn of the server's loop and of the main thread's queue: a transport
// failure reaches the server through its loop, and closures queued for the
// main thread (a writer's failure, say) hold the session until they have
// run.
void turn()
{
    (void)loop->runWithTimeout(0.0002);
    while (VHostMainThread::runPending())
        continue;
}

// The next record of one of the types within the seconds, passing over the
// others; false when the server ended the stream first, or as soon as
// nothingMore holds with nothing read (the server has handled the request
// and answers it in no record). The loop turns meanwhile, as a host's does,
// so that a session that failed ends its stream.
template <class Condition>
bool awaitRecord(
    Viewer* viewer, std::initializer_list<int64_t> types, Record* record, double seconds, Condition nothingMore)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (!viewer->receiveRecord(record, 0.001)) {
            if (viewer->closed() || nothingMore() || std::chrono::steady_clock::now() >= deadline)
                return false;
            turn();
            continue;
        }
        if (getenv("KT_FUZZ_VERBOSE"))
            fprintf(stderr, "viewer got %lld: %s\n", (long long)record->type, hex(record->body).c_str());
        for (int64_t type : types) {
            if (record->type == type)
                return true;
        }
    }
}

bool awaitRecord(Viewer* viewer, std::initializer_list<int64_t> types, Record* record, double seconds = 5)
{
    return awaitRecord(viewer, types, record, seconds, [] { return false; });
}

const uint8_t kParamsKey[16] = { 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc,
    0xed, 0xfe, 0x0f };

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    // KT_FUZZ_VERBOSE=1 shows the server's log and what the viewer read,
    // for a look at one input.
    consoleVerbosity.store(getenv("KT_FUZZ_VERBOSE") ? 9 : 0);
    loop = VRunLoop::create();
    vfuzz::useDeferredClock();
    return 0;
}

// A remote viewer's session with the service (or the agent's user server):
// hello, intent, a method of the host's list, the exchange the method asks
// for answered with the fuzzed fields under the true key (or a fuzzed answer
// as it stands), then, past the host's grant, fuzzed records of the session:
// start of encryption (the viewer switches when the server does), client
// info, session list and selection, pings, multichannel.
//
// Input: [setup][method][intent][L1][first][L2][second] then records
// [index][u16 length][body]. Setup bits: 0 mode user server, 1 old client
// (1.2), 2 a parameters key, 3 the host refuses, 4 the answer is raw
// ([u16 length][body] in place of the fields), 5 the host hears of the
// client's information.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VSmartPtr<VArray> sessions = sessionList();
    if (size < 3)
        return 0;
    vfuzz::Input input { data, size };
    const uint8_t setup = input.byte();
    const int method = kMethods[input.byte() % (sizeof(kMethods) / sizeof(kMethods[0]))];
    const uint8_t intent = (input.byte() & 1) ? 'f' : 'e';

    VTestSocketPair sockets = makeLoopbackTCPPair();
    if (!sockets)
        abort();
    // Each side writes a record in more than one piece, which the loopback
    // would otherwise hold back for the other side's delayed acknowledgement
    // at every turn of the exchange.
    (void)sockets.connected->setNoDelay();
    (void)sockets.accepted->setNoDelay();
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    VSmartPtr<VMutableArray> methods = VMutableArray::array();
    for (int offered : kMethods)
        methods->addObject(VNumber::numberWithInt(offered).get());
    params->setAuthMethods(methods);
    if (setup & 4)
        params->setKey(VData::dataWithBytes(kParamsKey, sizeof(kParamsKey)));
    VSmartPtr<SessionHost> host = newObject<SessionHost>();
    host->refuse = (setup & 8) != 0;
    host->sessions = sessions;
    VSmartPtr<KTPServer> server = newObject<KTPServer>(loop, VSocketInputStream::create(sockets.connected),
        VSocketOutputStream::create(sockets.connected), nullptr, params,
        (setup & 1) ? KTPServer::kModeUserServer : KTPServer::kModeService);
    server->failed.addMemberListener(host.get(), &SessionHost::failed);
    server->authRequested.addMemberListener(host.get(), &SessionHost::authRequested);
    if (setup & 32)
        server->clientInfoReceived.addMemberListener(host.get(), &SessionHost::clientInfoReceived);
    server->start();

    Viewer viewer(sockets.accepted->descriptor());
    std::unique_ptr<RecordStreamCipher> out;
    std::unique_ptr<RecordStreamCipher> in;
    ViewerDH dh;
    bool open = viewer.hello(1, (setup & 2) ? 2 : 4, 0);
    open = open && viewer.sendRecord(11, concat({ varint(1), Bytes { intent } }));
    Record record;
    open = open && awaitRecord(&viewer, { 12, 101 }, &record) && record.type == 12;
    open = open && viewer.sendRecord(13, Bytes { uint8_t(method) });
    // The user server answers a method without an exchange to its host and
    // on no record: the host's answer ends the wait, and the session goes on.
    const bool userServer = (setup & 1) != 0;
    auto hostAnswered = [&] { return userServer && host->requests > 0; };
    bool answered = open && awaitRecord(&viewer, { 14, 16, 101 }, &record, 5, hostAnswered);
    open = answered || (open && hostAnswered() && !viewer.closed());
    if (answered && record.type == 14) {
        const int64_t answerType = method == 4 ? 15 : 17;
        Bytes answer;
        if (setup & 16) {
            answer = input.take(input.u16());
        } else {
            Bytes first = input.take(input.byte());
            Bytes second = input.take(input.byte());
            if (!dh.readChallenge(record.body))
                abort();
            answer = answerType == 15 ? dh.firstAnswer(first, second) : dh.secondAnswer(first, second);
        }
        open = viewer.sendRecord(answerType, answer);
    }
    const Bytes key = (setup & 4) ? Bytes(kParamsKey, kParamsKey + sizeof(kParamsKey)) : dh.key();
    while (open && !input.empty()) {
        const int64_t type = kRecords[input.byte() % (sizeof(kRecords) / sizeof(kRecords[0]))];
        Bytes body = input.take(input.u16());
        open = viewer.sendRecord(type, body);
        if (!open)
            break;
        if (type == 10)
            viewer.setMultiplexed(true);
        if (type != 6 && type != 18)
            continue;
        // The answer comes in the clear; only a granted start switches. A
        // viewer that asked for multichannel in a state the server refused
        // it in reads what follows in the wrong framing and finds no answer:
        // it waits the second an answer never takes, not the handshake's.
        open = awaitRecord(&viewer, { type + 1, 101 }, &record, 1);
        if (open && record.type == type + 1 && record.body.size() >= 4 && record.body[0] == 0 && record.body[1] == 0
            && record.body[2] == 0 && record.body[3] == 0) {
            if (out)
                break;
            out = std::make_unique<RecordStreamCipher>(key, true);
            in = std::make_unique<RecordStreamCipher>(key, false);
            viewer.setEncryption(out.get(), in.get());
        }
    }
    // The end of the stream ends the session, once.
    ::shutdown(sockets.accepted->descriptor(), SHUT_WR);
    if (!waitUntil([&] { return host->failures.load() > 0; }, 10, turn)) {
        fprintf(stderr, "the session outlived the end of its stream\n");
        abort();
    }
    server->stop();
    if (host->failures.load() != 1)
        abort();
    server->failed.removeTarget(host.get());
    server->authRequested.removeTarget(host.get());
    server->clientInfoReceived.removeTarget(host.get());
    server = nullptr;
    // The reader thread lets go of the server as it ends, and the count
    // falls as the destructor starts: the wait is for the threads too, so
    // that none runs into the next input, where the leak check would find
    // what it holds half destroyed.
    if (!waitUntil(
            [] { return VObject::liveObjectCount("KTPServer") == 0 && VObject::liveObjectCount("VThreadPosix") == 0; },
            10, turn)) {
        fprintf(stderr, "a server outlived its session\n");
        abort();
    }
    sockets.accepted->cancel();
    sockets.connected->cancel();
    vfuzz::runDeferred();
    return 0;
}
