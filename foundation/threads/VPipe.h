#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

class VFileHandle;

// Asks the system not to raise SIGPIPE for writes on the descriptor after its
// reader has gone; true when the descriptor has that behaviour. Where the
// system has no such per-descriptor option, the process ignores the signal as
// a whole from start-up, so there is nothing to set.
bool setNoSigPipe(int descriptor);

// A pipe as two file handles that own and close their descriptors.
class VPipe : public VObject {
    V_OBJECT(VPipe, VObject)
public:
    // Both ends open; empty on failure.
    static VSmartPtr<VPipe> create();

    virtual VSmartPtr<VFileHandle> readHandle() = 0;
    virtual VSmartPtr<VFileHandle> writeHandle() = 0;
};

class VPipePosix : public VPipe {
    V_OBJECT(VPipePosix, VPipe)
public:
    VPipePosix() = default;
    ~VPipePosix() override;

    VSmartPtr<VFileHandle> readHandle() override;
    VSmartPtr<VFileHandle> writeHandle() override;

    VResult open();

private:
    VSmartPtr<VFileHandle> m_readHandle;
    VSmartPtr<VFileHandle> m_writeHandle;
};
