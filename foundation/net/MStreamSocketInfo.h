#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VSocket;

// The interface of streams that may sit on a socket: the socket streams, and
// every stream that wraps another one and passes the question down.
class MStreamSocketInfo : public MObject {
    V_INTERFACE(MStreamSocketInfo, MObject)
public:
    // The socket under the stream (a new reference), or null when there is
    // none.
    virtual VSmartPtr<VSocket> socket() = 0;
};
