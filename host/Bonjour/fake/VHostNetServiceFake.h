#pragma once

#include "host/Bonjour/VHostNetService.h"

#include <cstdint>
#include <string>
#include <vector>

// Announcements that tests read back: install with VHostNetServiceFake::install
// and every service created from then on is recorded here while it lives.
// A refused type is answered -1. The record list has its own lock; services
// report on their loop, as the system's do.
class VHostNetServiceFake final : public VHostNetService {
public:
    struct Record {
        std::string domain;
        std::string type;
        std::string name;
        int port = 0;
        bool hasTXT = false;
        std::vector<uint8_t> txtRecord;
        bool published = false;
    };

    VHostNetServiceFake(std::shared_ptr<VHostNetServiceLoop> loop, Record record);
    ~VHostNetServiceFake() override;

    // Routes VHostNetService::create here; uninstall goes back to the system.
    static void install();
    static void uninstall();
    // The services alive now that publish was called on, in creation order.
    static std::vector<Record> published();
    // Services of this type (as given) are refused from now on; empty refuses none.
    static void refuseType(const std::string& type);
    // Every service created since install, alive or not.
    static int createdCount();

    void publish(std::function<void(int)> published) override;
    std::string registeredName() const override;

private:
    std::shared_ptr<VHostNetServiceLoop> m_loop;
    Record m_record;
    uint64_t m_timer = 0;
};
