#pragma once

#include "foundation/base/VResult.h"

class VWriteByteBuffer;
struct VReadByteBuffer;

// The base of the channel-0 control records: a plain value, built on the
// stack, filled and handed to the send side, which frames its body. Records
// override both coders; the base answers -7 (Not implemented).
class KTPMessage {
public:
    virtual ~KTPMessage() = default;
    // Reads the body from a reader positioned at its start.
    virtual VResult decode(VReadByteBuffer& reader);
    // Appends the body.
    virtual VResult encode(VWriteByteBuffer& writer) const;
};
