#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

// The power and session actions of the Mac. Callers make a fresh object
// through the class registry for every request and release it afterwards.
// Every action answers 0 or -1 unless it says otherwise.
class VSystemActions : public VObject {
    V_OBJECT(VSystemActions, VObject)
public:
    [[nodiscard]] virtual VResult sleep() = 0;
    [[nodiscard]] virtual VResult restart(bool prompt) = 0;
    [[nodiscard]] virtual VResult shutdown(bool prompt) = 0;
    // -8 when the user has not allowed the automation.
    [[nodiscard]] virtual VResult logout() = 0;
    // The file manager's result of the first removal that failed.
    [[nodiscard]] virtual VResult emptyTrash() = 0;
    [[nodiscard]] virtual VResult launchApplication(const VSmartPtr<VString>& name) = 0;
    // Once per object: a second call answers -1.
    [[nodiscard]] virtual VResult switchToLoginWindow() = 0;

    // A new object of the first implementation, or null.
    static VSmartPtr<VSystemActions> create();
};
