#pragma once

#include "foundation/base/VObject.h"
#include "foundation/threads/MCancellable.h"

// The root of the stream model. Every byte source of the system is a
// VInputStream and every byte sink a VOutputStream; VStream itself adds only
// the MCancellable interface through which a thread or a service ends a
// stream it does not own. Streams keep the root operations of VObject:
// identity equality, the address as hash, the class name as description and
// no copies.
class VStream : public VObject, public MCancellable {
    V_OBJECT(VStream, VObject, MCancellable)
protected:
    VStream() = default;
    ~VStream() override = default;
};
