/*
 * Steps through a container by virtual nextObject calls, narrowing results to strings on request.
 */
#include "foundation/base/VEnumerator.h"

#include "foundation/text/VString.h"

VSmartPtr<VObject> VEnumerator::nextObject() { return nullptr; }

VSmartPtr<VString> VEnumerator::nextString()
{
    VSmartPtr<VObject> object = nextObject();
    return object.cast<VString>();
}
