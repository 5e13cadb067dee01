#include "fuzz/VFuzzTime.h"
#include "fuzz/VFuzzLog.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "service/server/KTAgentServer.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "platform/mac/Authentication/VSystemAuth.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// The answer of the password check comes from the input, so no directory is
// asked while fuzzing.
int32_t gNextCheck = 0;

class FuzzSystemAuth : public VSystemAuth {
    V_OBJECT(FuzzSystemAuth, VSystemAuth)
public:
    VResult authenticate(const VSmartPtr<VString>&, const VSmartPtr<VString>&, bool* verified) override
    {
        if (gNextCheck == 1)
            return -10142;
        *verified = gNextCheck == 2;
        return kVResultOK;
    }
};

struct Reader {
    const uint8_t* data;
    size_t size;
    uint8_t byte() { return size ? (--size, *data++) : 0; }
    std::string text()
    {
        size_t length = byte() % 48;
        if (length > size)
            length = size;
        std::string out(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        return out;
    }
};

// A web-socket stream's protocol server starts its transport reader, which
// ends on its own thread after the stop and lets go of its objects there.
// Each input waits for every such thread, after its deferred releases, so
// that nothing the thread frees falls into the next input: inputs whose
// allocations and frees never match make libFuzzer re-run them for leaks and,
// after a thousand, stop looking for leaks at all.
struct ThreadsEnded {
    ThreadsEnded() = default;
    ThreadsEnded(const ThreadsEnded&) = delete;
    ThreadsEnded& operator=(const ThreadsEnded&) = delete;
    ~ThreadsEnded()
    {
        while (VObject::liveObjectCount("KTPTransportSrc") > 0 || VObject::liveObjectCount("VThreadPosix") > 0)
            std::this_thread::yield();
    }
};

VSmartPtr<VString> str(const std::string& text)
{
    VSmartPtr<VString> string = VString::stringWithUTF8String(text.c_str());
    return string ? string : VString::stringWithUTF8String("");
}

}

V_REGISTER_IMPLEMENTATION(FuzzSystemAuth, VSystemAuth, 0)

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    vfuzz::useDeferredClock();
    for (const char* module : {"KTAgentServer", "KTATimeBan", "KTPServer"})
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    return 0;
}

// Each step picks a party id (a direct address with a port, a web-socket
// stream or free text), a credential type and its fields, and how far the
// clock moves; the decisions must keep the queue and the ban table bounded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    ThreadsEnded ended;
    vfuzz::DeferredScope deferred;
    Reader reader { data, size };
    int64_t now = 1000000;
    VSmartPtr<KTAgentServer> server = newObject<KTAgentServer>();
    server->setClockForTesting([&now] { return now; });
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
    uint8_t flags = reader.byte();
    settings->setValueForKey(VNumber::numberWithBool(flags & 1), kKTAgentKey_allow_ask_for_zira_or_ft);
    settings->setIntForKey(flags >> 1 & 3, kKTAgentAccessCodeMode);
    settings->setValueForKey(str("code"), kKTAgentAccessCode);
    server->setSettings(settings, true, false);
    for (int step = 0; step < 512 && reader.size > 0; ++step) {
        uint8_t op = reader.byte();
        now += int64_t(reader.byte()) * 20000;
        if (op % 5 == 0) {
            server->onPendingAuthTimer(nullptr, 0);
            continue;
        }
        VSmartPtr<KTPServer> protocolServer;
        if (op % 7 == 1) {
            protocolServer = server->onWebSocketStream(nullptr, nullptr);
        } else {
            VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
            std::string party = reader.text();
            if (op & 8)
                party = "tcp://127.0.0." + std::to_string(reader.byte()) + ":" + party;
            params->setTargetMachineID(str(party));
            params->setDirectMode(op & 16);
            server->applyAccessCode(params);
            protocolServer = newObject<KTPServer>(nullptr, nullptr, nullptr, nullptr, params,
                params->isDirectMode() ? KTPServer::kModeServiceDirect : KTPServer::kModeService);
        }
        int32_t type = int32_t(reader.byte() % 11);
        VSmartPtr<KTPServerAuthCredentials> credentials = newObject<KTPServerAuthCredentials>(type, 'e');
        credentials->setLogin(str(reader.text()));
        credentials->setSecret(str(reader.text()));
        std::string token = reader.text();
        credentials->setToken(VData::dataWithBytes(token.data(), token.size()));
        gNextCheck = reader.byte() % 3;
        server->onAuthRequest(protocolServer, credentials);
        if (server->pendingAuthCount() > KTAgentServer::kMaxPendingTotal
            || server->timeBan()->recordCount() > KTATimeBan::kMaxRecords)
            abort();
        if (op % 7 == 1) {
            protocolServer->stop();
            server->onProtocolServerFinished(protocolServer, 0);
        }
    }
    return 0;
}
