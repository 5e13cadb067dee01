#pragma once

#include "platform/mac/Bonjour/VBonjourPublisher.h"

#include <memory>

class VBonjourPublisherServiceApple;
class VHostNetService;
class VRunLoop;

// The publisher on the system's service discovery (host/Bonjour), registered
// as "VBonjourPublisherApple" for "VBonjourPublisher" with priority 1. It
// always answers that it can publish; a missing daemon shows as a refused
// announcement.
class VBonjourPublisherApple : public VBonjourPublisher {
    V_OBJECT(VBonjourPublisherApple, VBonjourPublisher)
public:
    bool isAvailable() override { return true; }
    VSmartPtr<VBonjourPublisherService> createService(const VSmartPtr<VString>& domain, const VSmartPtr<VString>& type,
        const VSmartPtr<VString>& name, int port, const VSmartPtr<VData>& txtRecord) override;
};

// Receives the system service's outcome for its publisher service, which it
// does not own.
class BonjourPublisherDelegate {
public:
    explicit BonjourPublisherDelegate(VBonjourPublisherServiceApple* service) : m_service(service) { }
    void netServiceWillPublish() { }
    void netServiceDidPublish();
    void netServiceDidNotPublish();

private:
    VBonjourPublisherServiceApple* m_service;
};

// One announcement on the system's service discovery. It owns its delegate
// and the system service; destruction withdraws the announcement and then
// lets the delegate go.
class VBonjourPublisherServiceApple : public VBonjourPublisherService {
    V_OBJECT(VBonjourPublisherServiceApple, VBonjourPublisherService)
public:
    VBonjourPublisherServiceApple(const VSmartPtr<VString>& domain, const VSmartPtr<VString>& type,
        const VSmartPtr<VString>& name, int port, const VSmartPtr<VData>& txtRecord);
    ~VBonjourPublisherServiceApple() override;

    VResult publish() override;
    VSmartPtr<VString> serviceType() override { return m_serviceType; }
    void scheduleInRunLoop(const VSmartPtr<VRunLoop>& runLoop) override;

    // The name announced (after a rename the system's alternative), or empty.
    VSmartPtr<VString> registeredName();

private:
    friend class BonjourPublisherDelegate;
    void report(int32_t result);

    VSmartPtr<VString> m_serviceType;
    std::unique_ptr<BonjourPublisherDelegate> m_delegate;
    std::unique_ptr<VHostNetService> m_netService;
    VSmartPtr<VString> m_domain;
    VSmartPtr<VString> m_name;
    int m_port;
    VSmartPtr<VData> m_txtRecord;
    VSmartPtr<VRunLoop> m_runLoop;
};
