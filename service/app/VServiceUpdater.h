#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

class VString;

// Installs an update package that the service's updater fetched. The
// process-wide object is the class registry's singleton of this interface.
class VServiceUpdater : public VObject {
    V_OBJECT(VServiceUpdater, VObject)
public:
    static VSmartPtr<VServiceUpdater> instance();

    // Runs the system's package installer on the file and waits for it: 0
    // when it installed the package, -1 when it failed or was killed, the
    // start failure otherwise. Blocks the caller.
    [[nodiscard]] virtual VResult installPackage(const VSmartPtr<VString>& path) = 0;
};
