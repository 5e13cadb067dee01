/*
 * Fetches the shared VAppNap through the class registry's singleton lookup.
 */
#include "foundation/runtime/appnap/VAppNap.h"

#include "foundation/base/VClassFactory.h"

VSmartPtr<VAppNap> VAppNap::shared()
{
    return VClassFactory::singleton<VAppNap>();
}
