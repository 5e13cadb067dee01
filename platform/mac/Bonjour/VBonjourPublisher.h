#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"

#include <cstdint>

class VRunLoop;

// One service announcement made by a publisher. The caller adds its listener
// to published, then calls publish; the outcome arrives once through
// published (0 registered, -1 refused). Releasing the last reference
// withdraws the announcement; its content never changes: a caller that wants
// other content drops the service and creates a new one.
//
// Thread: the announcement runs on the loop given to scheduleInRunLoop (the
// main run loop by default) and published is called there; the caller
// creates, publishes and releases a service on that loop's thread. No lock.
class VBonjourPublisherService : public VObject {
    V_OBJECT(VBonjourPublisherService, VObject)
public:
    VCallback<VSmartPtr<VBonjourPublisherService>, VResult> published;

    // Starts the announcement; answers 0 at once.
    virtual VResult publish() = 0;
    // The type exactly as given at creation.
    virtual VSmartPtr<VString> serviceType() = 0;
    // Before publish: the loop the announcement and its result run on.
    virtual void scheduleInRunLoop(const VSmartPtr<VRunLoop>& runLoop) = 0;
};

// The publisher interface of the class registry ("VBonjourPublisher"): it
// makes services ready to publish.
class VBonjourPublisher : public VObject {
    V_OBJECT(VBonjourPublisher, VObject)
public:
    // The first registered implementation, in registry order, that can
    // publish; null when none can.
    static VSmartPtr<VBonjourPublisher> findAvailable();

    virtual bool isAvailable() = 0;
    // An empty domain is the system's default domains and an empty name the
    // computer's name; txtRecord is the record's wire form, or null for none.
    virtual VSmartPtr<VBonjourPublisherService> createService(const VSmartPtr<VString>& domain,
        const VSmartPtr<VString>& type, const VSmartPtr<VString>& name, int port, const VSmartPtr<VData>& txtRecord)
        = 0;
};
