#include "foundation/base/VEnumerator.h"

VSmartPtr<VObject> VEnumerator::nextObject() { return nullptr; }
