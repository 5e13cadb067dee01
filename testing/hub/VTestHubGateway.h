#pragma once

#include "foundation/base/VSmartPtr.h"
#include "testing/peers/VTestPeerProcess.h"

#include <memory>
#include <string>
#include <vector>

class VArray;
class VDictionary;

// The stand-in hub gateway, a python3 program, as a test drives it: it
// listens on a loopback port of its own choice (HTTPS with the chain and key
// when given), records every request and answers the replies scripted per
// method. Used from one test thread at a time; every call is a quick
// exchange on its control socket, so tests may call it from conditions they
// wait on while the main loop runs.
class VTestHubGateway {
public:
    // With a network namespace it runs inside it, on that namespace's
    // loopback.
    VTestHubGateway(const std::string& folder, const std::string& chainPath = std::string(),
        const std::string& keyPath = std::string(), const std::string& networkNamespace = std::string());
    ~VTestHubGateway();
    VTestHubGateway(const VTestHubGateway&) = delete;
    VTestHubGateway& operator=(const VTestHubGateway&) = delete;

    bool waitReady(double timeoutSeconds = 20.0);
    int port() const { return m_port; }
    // "https://127.0.0.1:PORT" (or http) followed by the path.
    std::string url(const std::string& path = "/") const;
    std::string log() const;

    // Queues a reply for the method: {"http", "body", "raw", "cookie",
    // "delay", "hold"} (see the program's head).
    bool script(const std::string& method, const VDictionary* reply);
    // A reply {"body": body} with the session cookie when one is given.
    bool scriptBody(const std::string& method, const VDictionary* body, const std::string& cookie = std::string());
    // Ends every hold.
    bool release();
    bool clear();
    // Every request recorded so far, in order.
    std::vector<VSmartPtr<VDictionary>> requests();
    std::vector<VSmartPtr<VDictionary>> requestsFor(const std::string& method);
    size_t countFor(const std::string& method) { return requestsFor(method).size(); }

private:
    VSmartPtr<VDictionary> command(const VDictionary* request);

    std::string m_folder;
    bool m_secure = false;
    std::unique_ptr<VTestPeerProcess> m_process;
    int m_control = -1;
    int m_port = -1;
};
