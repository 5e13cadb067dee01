/*
 * Gets the random stream from the class factory, under its registered class.
 */
#include "foundation/runtime/crypto/VRandomStream.h"

#include "foundation/base/VClassFactory.h"

VSmartPtr<VRandomStream> VRandomStream::create() { return VClassFactory::create<VRandomStream>(); }
