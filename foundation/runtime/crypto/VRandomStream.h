#pragma once

#include "foundation/io/VInputStream.h"

// The system's source of unpredictable bytes, as an input stream: the
// encrypting record streams take their first block and their padding from
// it, and the service its access codes, tokens and session material. It is an
// interface resolved through the class registry under "VRandomStream"; the
// implementation reads the system random device.
//
// A read may deliver fewer bytes than asked; readFully fills exact counts.
// There is no fallback to a pseudo-random generator: without a device every
// read fails.
class VRandomStream : public VInputStream {
    V_OBJECT(VRandomStream, VInputStream)
public:
    // A new instance of the registered implementation, or null when none is
    // registered.
    static VSmartPtr<VRandomStream> create();

protected:
    VRandomStream() = default;
    ~VRandomStream() override = default;
};
