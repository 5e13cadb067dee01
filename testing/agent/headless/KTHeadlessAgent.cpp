// A headless agent application for end-to-end tests: the user server and the
// RPC client wired as the application's start-up wires them, with the
// local user's answers scripted.
//
//   kt_headless_agent [--rc] [--managed] [--service SOCKET] [--endpoint SOCKET] [--ask-answer CODE]
//
// --rc picks the remote-control role (else the GUI role); --service and
// --endpoint replace the service's socket and the user server's socket of
// the bundle identifier; every ask of a viewer is answered with CODE
// (default 0, allow). It prints "checked in" once the service's first state
// push arrived and ends with the application's own messages when the service
// refuses it or cannot be reached. In the remote-control role it quits 5 s
// after its last session ended.
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/client/KTAgentRPCClient.h"
#include "agent/client/KTUserServer.h"
#include "host/Foundation/VHostMainThread.h"
#include "testing/ktpmodules/VTestEchoModules.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Written by the signal handler and by Delegate, polled by the loop in main(). It is atomic
// because a handler can interrupt the program at any point.
std::atomic<bool> gQuit { false };
// The exit status: 0 after a signal or the idle quit, 2 when the service timed out, 3 for another
// failure reported by the client.
int gStatus = 0;

void onSignal(int) { gQuit = true; }

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

// Answers with the socket path from the command line in place of the one the base class would
// give; a new endpoint object is built at each call.
class FixedDaemonEndpoint : public KTAgentDaemonEndpoint {
    V_OBJECT(FixedDaemonEndpoint, KTAgentDaemonEndpoint)
public:
    explicit FixedDaemonEndpoint(const std::string& path) : m_path(path) { }
    VSmartPtr<VSocketEndpoint> endpoint() override { return VSocketEndpoint::createUnix(str(m_path)); }

private:
    std::string m_path;
};

// The user server's counterpart of FixedDaemonEndpoint: endpoint() answers from m_path alone,
// whatever the base class was constructed with.
class FixedUserServerEndpoint : public KTUserServerEndpoint {
    V_OBJECT(FixedUserServerEndpoint, KTUserServerEndpoint)
public:
    explicit FixedUserServerEndpoint(const std::string& path) : KTUserServerEndpoint("", nullptr), m_path(path) { }
    VSmartPtr<VSocketEndpoint> endpoint() override { return VSocketEndpoint::createUnix(str(m_path)); }

private:
    std::string m_path;
};

// The application delegate's part.
class Delegate : public VObject {
    V_OBJECT(Delegate, VObject)
public:
    Delegate(const VSmartPtr<KTUserServer>& server, bool remoteControl, int32_t askAnswer)
        : m_server(server)
        , m_remoteControl(remoteControl)
        , m_askAnswer(askAnswer)
    {
    }
    // Nothing is printed here: a started session is not yet a check-in, which stateUpdated()
    // reports.
    void sessionStarted(VSmartPtr<MKTAgent>) { }
    void stateUpdated(VSmartPtr<MKTAgent> agent)
    {
        // Done at every update, not just the first, so the user server follows later settings
        // changes.
        m_server->setSettings(agent->settings());
        // An update that arrives before the client knows a product ID does not count as the
        // check-in, and the flag keeps the line from being printed twice.
        if (!m_checkedIn && agent->productID()) {
            m_checkedIn = true;
            printf("checked in\n");
            // Output to a pipe is block-buffered, so without the flush a waiting test would not
            // see the line until the program ended.
            fflush(stdout);
        }
    }
    void didFail(VSmartPtr<MKTAgent>, VResult code)
    {
        if (code.code() == MKTAgent::kFailServiceTimeout)
            printf("timeout connecting to daemon, terminating.\n");
        else
            printf("server rejects us, terminating.\n");
        fflush(stdout);
        // The status is stored before gQuit, so the loop in main() cannot leave on the flag and
        // return an old status.
        gStatus = code.code() == MKTAgent::kFailServiceTimeout ? 2 : 3;
        gQuit = true;
    }
    void authRequest(VSmartPtr<KTUserServer>, VSmartPtr<KTPServer> session, VSmartPtr<KTPServerAuthCredentials>)
    {
        // Answers at once with the scripted code; no person is asked.
        session->answerAskAuth(m_askAnswer, nullptr, false);
    }
    void clientsChanged(VSmartPtr<KTUserServer> server)
    {
        // The count is read where the signal arrives, but m_generation is touched only inside the
        // main-thread closures and so needs no lock. The closures hold a bare this: the delegate
        // has to outlive them.
        int64_t count = server->clientCount();
        VHostMainThread::perform([this, count] {
            if (!m_remoteControl)
                return;
            if (count > 0) {
                // A new generation cancels a pending quit. Say a viewer leaves and makes
                // generation 2, whose timer remembers 2; a viewer joining within 5 s makes it 3,
                // and the timer finds 2 != 3 and does nothing.
                ++m_generation;
                return;
            }
            int64_t generation = ++m_generation;
            VHostMainThread::performAfterDelay([this, generation] {
                // The count is asked again because a viewer may have joined while its own change
                // is still waiting to run on the main thread.
                if (generation == m_generation && m_server->clientCount() == 0)
                    gQuit = true;
            }, 5.0);
        });
    }

private:
    VSmartPtr<KTUserServer> m_server;
    bool m_remoteControl;
    int32_t m_askAnswer;
    bool m_checkedIn = false;
    int64_t m_generation = 0;
};

}

int main(int argc, char** argv)
{
    bool remoteControl = false;
    bool managed = false;
    std::string service;
    std::string endpoint;
    int32_t askAnswer = 0;
    // An option that takes a value consumes the next argument through ++i. If it stands last it is
    // ignored, as are unknown arguments. strtol yields 0 for text that does not begin with a
    // number, which equals the default answer.
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--rc")
            remoteControl = true;
        else if (argument == "--managed")
            managed = true;
        else if (argument == "--service" && i + 1 < argc)
            service = argv[++i];
        else if (argument == "--endpoint" && i + 1 < argc)
            endpoint = argv[++i];
        else if (argument == "--ask-answer" && i + 1 < argc)
            askAnswer = int32_t(std::strtol(argv[++i], nullptr, 10));
    }
    // The handlers only set the flag; the loop below sees it after its current 0.1 s slice and
    // then shuts down in order.
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    ktptest::useEchoModules();

    // An explicit socket wins over the role; the role picks the endpoint only when --endpoint is
    // absent.
    VSmartPtr<KTUserServerEndpoint> userEndpoint;
    if (!endpoint.empty())
        userEndpoint = newObject<FixedUserServerEndpoint>(endpoint);
    else if (remoteControl)
        userEndpoint = newObject<KTUserServerEndpointRCMac>();
    else
        userEndpoint = newObject<KTUserServerEndpointGUIMac>();
    VSmartPtr<KTUserServer> userServer = newObject<KTUserServer>(userEndpoint);
    // A failed start is reported but not fatal: the client is still created and tries to reach the
    // service.
    if (userServer->start() < 0)
        fprintf(stderr, "no user server\n");
    VSmartPtr<KTAgentDaemonEndpoint> daemon = service.empty()
        ? VSmartPtr<KTAgentDaemonEndpoint>(newObject<KTAgentDaemonEndpointMac>())
        : VSmartPtr<KTAgentDaemonEndpoint>(newObject<FixedDaemonEndpoint>(service));
    // Built after the user server, because it takes that server's endpoint string as a constructor
    // argument.
    VSmartPtr<KTAgentRPCClient> client = newObject<KTAgentRPCClient>(daemon, userServer->localEndpointString(),
        managed, VString::stringWithUTF8String(remoteControl ? "remoteControl" : "task"),
        VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()), nullptr);
    userServer->setAgent(VSmartPtr<VObject>(client.get()));
    VSmartPtr<Delegate> delegate = newObject<Delegate>(userServer, remoteControl, askAnswer);
    // All listeners are attached before startSession(), so that no early state push or failure
    // goes unheard.
    client->sessionStartedSignal().addMemberListener(delegate.get(), &Delegate::sessionStarted);
    client->stateUpdatedSignal().addMemberListener(delegate.get(), &Delegate::stateUpdated);
    client->didFailSignal().addMemberListener(delegate.get(), &Delegate::didFail);
    userServer->authRequest.addMemberListener(delegate.get(), &Delegate::authRequest);
    userServer->clientsChanged.addMemberListener(delegate.get(), &Delegate::clientsChanged);
    client->startSession();
    while (!gQuit)
        VHostMainThread::runFor(0.1);
    // Both ends are stopped first and the listeners removed after, while the delegate still
    // exists.
    client->stopSession();
    userServer->stop();
    client->sessionStartedSignal().removeTarget(delegate.get());
    client->stateUpdatedSignal().removeTarget(delegate.get());
    client->didFailSignal().removeTarget(delegate.get());
    userServer->authRequest.removeTarget(delegate.get());
    userServer->clientsChanged.removeTarget(delegate.get());
    // Gives main-thread work that is already queued, such as a closure from clientsChanged(), a
    // chance to run before the delegate is destroyed.
    VHostMainThread::runFor(0.05);
    return gStatus;
}
