#pragma once

#include "foundation/base/VSmartPtr.h"
#include "testing/peers/VTestPeerProcess.h"

#include <memory>
#include <string>
#include <vector>

class VArray;
class VData;
class VDictionary;

// The stand-in tunnel service, a python3 program, as a test drives it. It
// listens on ports of its own choice (read back after start) and answers
// commands on a Unix-domain socket in its folder, which also reaches it
// inside a network namespace. Used from one test thread at a time.
class VTestTunnelService {
public:
    struct Options {
        std::string host = "127.0.0.1";
        // Both set: "wss" with this chain and key.
        std::string chainPath;
        std::string keyPath;
        int udpServers = 0;
        // Non-empty: the service runs inside this network namespace.
        std::string networkNamespace;
    };

    VTestTunnelService(const std::string& folder, const Options& options);
    ~VTestTunnelService();
    VTestTunnelService(const VTestTunnelService&) = delete;
    VTestTunnelService& operator=(const VTestTunnelService&) = delete;

    // Waits until the service has written its ports.
    bool waitReady(double timeoutSeconds = 20.0);
    int tcpPort() const { return m_tcpPort; }
    int wsPort() const { return m_wsPort; }
    int wssPort() const { return m_wssPort; }
    const std::vector<int>& udpPorts() const { return m_udpPorts; }
    std::string log() const;

    // One command and its answer; null when the service did not answer.
    VSmartPtr<VDictionary> command(const VDictionary* request);
    // The records of every message received so far, in order.
    VSmartPtr<VArray> messages();
    // The records whose message has that name.
    std::vector<VSmartPtr<VDictionary>> messagesNamed(const char* name);
    VSmartPtr<VArray> connections();
    // Waits until the condition on the records holds.
    bool waitForMessages(size_t count, const char* name, double timeoutSeconds = 10.0);
    bool send(int64_t connection, const VDictionary* message);
    bool sendRaw(int64_t connection, const std::string& bytes);
    // A negative connection closes them all.
    bool close(int64_t connection);
    bool holdUpgrades(bool hold);
    bool setExternal(const std::string& ip, int port);
    bool setPairing(bool pairing);
    bool setUDPMode(int server, const std::string& mode, const std::string& ip = "127.0.0.1", int port = 0);
    VSmartPtr<VArray> udpProbes();

private:
    bool simple(const VDictionary* request);

    std::string m_folder;
    std::unique_ptr<VTestPeerProcess> m_process;
    int m_control = -1;
    int m_tcpPort = -1;
    int m_wsPort = -1;
    int m_wssPort = -1;
    std::vector<int> m_udpPorts;
};
