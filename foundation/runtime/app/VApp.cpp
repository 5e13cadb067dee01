/*
 * Finds the application object through a class factory and keeps a termination flag, set and read
 * under one mutex so that any thread may use it. Nothing here clears the flag.
 */
#include "foundation/runtime/app/VApp.h"

#include "foundation/base/VClassFactory.h"

VApp::VApp() = default;

VApp::~VApp() = default;

VSmartPtr<VApp> VApp::sharedInstance()
{
    return VClassFactory::singleton<VApp>();
}

VSmartPtr<VApp> VApp::sharedInstance(VClassFactory* factory)
{
    if (!factory)
        return nullptr;
    return factory->singleton(true, VApp::kClassName).cast<VApp>();
}

void VApp::stop() { }

void VApp::requestTermination()
{
    VMutexLocker locker(m_mutex);
    m_terminationRequested = true;
}

bool VApp::isTerminationRequested()
{
    VMutexLocker locker(m_mutex);
    return m_terminationRequested;
}
