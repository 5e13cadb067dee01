#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

// The one object that stands for "no value" inside containers. The class
// registry makes it on first request and keeps it until it terminates, so
// every VNull::null of the process answers the same object. It keeps the root
// operations but for its hash, 0.
class VNull final : public VObject {
    V_OBJECT(VNull, VObject)
public:
    VNull() = default;
    ~VNull() override = default;

    // The registry's singleton; empty once the registry has terminated.
    static VSmartPtr<VNull> null();

    uint64_t hash() const override { return 0; }
    // The Cocoa null object.
    NSObject* toNSObject() const override;
};
