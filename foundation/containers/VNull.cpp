/*
 * Answers the shared null object through the class registry and bridges it to Cocoa.
 */
#include "foundation/containers/VNull.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/threads/VCocoaBridge.h"

VSmartPtr<VNull> VNull::null()
{
    return VClassFactory::singleton<VNull>();
}

NSObject* VNull::toNSObject() const
{
    return VCocoaBridge::nullToNSObject();
}

V_REGISTER_CLASS(VNull)
