#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

class VClassFactory;

// The process-wide application object, found through the class registry
// under the interface "VApp". A program's entry point takes it once, calls
// start once, runs its loop until its own stop condition or a termination
// request, calls stop once, and lets it go before the class factory shuts
// down. Any thread may request termination; the request never goes back.
class VApp : public VObject {
    V_OBJECT(VApp, VObject)
public:
    VApp();
    ~VApp() override;

    // The registry's singleton of "VApp", or empty when nothing implements it.
    static VSmartPtr<VApp> sharedInstance();
    static VSmartPtr<VApp> sharedInstance(VClassFactory* factory);

    // Starts the application's work; negative when it could not start. The
    // argument is null from the service's entry point.
    [[nodiscard]] virtual VResult start(void* argument) = 0;
    // Ends the application's work before the process exits.
    virtual void stop();
    virtual void requestTermination();
    virtual bool isTerminationRequested();

private:
    VMutexInlineRec m_mutex;
    bool m_terminationRequested = false;
};
