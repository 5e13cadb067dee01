#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The event loop an announcement runs on, as its owner's loop offers it:
// descriptors to watch and one-shot timers. Every call and every callback is
// on the loop's thread. Events are 1 readable, 2 writable, 4 error and 8 end
// of stream.
class VHostNetServiceLoop {
public:
    virtual ~VHostNetServiceLoop() = default;
    // The callback gets the ready events each time the descriptor is ready
    // for one of the watched ones.
    virtual uint64_t watchDescriptor(int descriptor, int events, std::function<void(int)> ready) = 0;
    virtual void changeWatch(uint64_t watch, int events) = 0;
    virtual void removeWatch(uint64_t watch) = 0;
    virtual uint64_t startTimer(double seconds, std::function<void()> fired) = 0;
    virtual void stopTimer(uint64_t timer) = 0;
};

// One DNS service-discovery announcement (NSNetService's publishing side).
// An empty domain and an empty name are the system's defaults (the name is
// the computer's name); the type is given with or without its trailing dot.
// The TXT record is its DNS wire form. A name that another host holds is
// replaced by the system's alternative name, as the system renames.
//
// Thread: the announcement lives on its loop's thread; create, publish and
// destroy it there. Destroying it withdraws it.
class VHostNetService {
public:
    using Factory = std::function<std::unique_ptr<VHostNetService>(std::shared_ptr<VHostNetServiceLoop> loop,
        const std::string& domain, const std::string& type, const std::string& name, int port,
        const std::vector<uint8_t>* txtRecord)>;

    virtual ~VHostNetService() = default;

    // The system's announcement, or the fake's after setFactoryForTesting.
    static std::unique_ptr<VHostNetService> create(std::shared_ptr<VHostNetServiceLoop> loop,
        const std::string& domain, const std::string& type, const std::string& name, int port,
        const std::vector<uint8_t>* txtRecord);
    // Installs the factory that create uses (empty goes back to the system's).
    static void setFactoryForTesting(Factory factory);

    // Starts the announcement; the outcome comes once through published, on
    // the loop and never inside this call: 0 when it is registered, -1 when
    // the system refused it or has no service-discovery daemon.
    virtual void publish(std::function<void(int)> published) = 0;
    // The name under which the service is announced (after a rename the
    // alternative); empty before it is registered.
    virtual std::string registeredName() const = 0;
};
