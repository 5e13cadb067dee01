#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VString;

// The base of every container enumerator. Each call of nextObject hands out
// the next object, and an empty holder at the end; the base itself has nothing
// to enumerate.
class VEnumerator : public VObject {
    V_OBJECT(VEnumerator, VObject)
public:
    virtual VSmartPtr<VObject> nextObject();
    // The next object when it is a string; empty at the end and for an object
    // of another class (which is consumed all the same).
    VSmartPtr<VString> nextString();
};
