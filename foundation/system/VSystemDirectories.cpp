/*
 * Asks the class registry for the folder implementation, so callers name no platform.
 */
#include "foundation/system/VSystemDirectories.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"

VSmartPtr<VSystemDirectories> VSystemDirectories::systemDirectories()
{
    return VClassFactory::create<VSystemDirectories>();
}
