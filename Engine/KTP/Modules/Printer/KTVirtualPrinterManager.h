#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

#include <cstdint>

// Registration of the virtual printer with the printing system, and whether
// its driver is installed. Implementations register under
// "KTVirtualPrinterManager"; sharedInstance is the registry's one instance.
// Calls may come from any thread; an implementation guards its own state.
//
// Driver status: 0 installed, 2 not installed (1 also counts as installed).
class KTVirtualPrinterManager : public VObject {
    V_OBJECT(KTVirtualPrinterManager, VObject)
public:
    static constexpr char kSettingPPDPath[] = "kKTVirtualPrinterManagerSettingPPDPath";
    static constexpr char kSettingDeviceURI[] = "kKTVirtualPrinterManagerSettingDeviceURI";
    static constexpr char kSettingIsRoot[] = "kKTVirtualPrinterManagerSettingIsRoot";

    static VSmartPtr<KTVirtualPrinterManager> sharedInstance();
    static bool isDriverInstalled(int32_t status) { return status == 0 || status == 1; }

    virtual void loadSettings(const VSmartPtr<VDictionary>& settings);
    virtual int32_t driverStatus();
    virtual VResult installDriver(const VSmartPtr<VObject>& argument);
    virtual VResult uninstallDriver();
    virtual bool hasPrinter(const VSmartPtr<VString>& name);
    virtual VResult addPrinter(const VSmartPtr<VString>& systemName, const VSmartPtr<VString>& humanName);
    virtual VResult removePrinter(const VSmartPtr<VString>& systemName);
    virtual VSmartPtr<VArray> printerNames();
    virtual VSmartPtr<VObject> driverInfo();
};
