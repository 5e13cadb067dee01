#pragma once

#include <string>
#include <vector>

// A private network namespace for one test, with only its loopback device
// (up), made with iproute2 and removed with the object. nftables rules go
// into it, never into the machine's own; a thread of the test may enter it,
// so that the sockets that thread makes live there. Needs root.
class VTestNetworkNamespace {
public:
    explicit VTestNetworkNamespace(const std::string& tag);
    ~VTestNetworkNamespace();
    VTestNetworkNamespace(const VTestNetworkNamespace&) = delete;
    VTestNetworkNamespace& operator=(const VTestNetworkNamespace&) = delete;

    // Whether this process may make namespaces at all (it runs as root).
    static bool available();

    bool made() const { return m_made; }
    const std::string& name() const { return m_name; }
    // Loads an nftables rule set (nft -f syntax) inside the namespace.
    bool addRules(const std::string& rules);
    // The namespace's rule set as nft lists it.
    std::string rules() const;
    // Moves the calling thread into the namespace; true when it moved.
    bool enterOnThisThread();

private:
    std::string m_name;
    bool m_made = false;
};

// Runs the program with the argument vector and waits for it; answers its
// exit status (-1 when it did not run) and, when output is given, what it
// printed.
int runTestProgram(const std::vector<std::string>& arguments, std::string* output = nullptr);
