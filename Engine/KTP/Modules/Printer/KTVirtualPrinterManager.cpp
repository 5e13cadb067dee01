/*
 * Answers for a system without a virtual printer: the status is 2, not installed, changes are
 * refused as not implemented and lookups come back empty. Since the methods are virtual, a
 * subclass that overrides some of them keeps these answers for the rest, as
 * KTVirtualPrinterManagerMac does for installDriver.
 */
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManager.h"

#include "foundation/base/VClassFactory.h"

VSmartPtr<KTVirtualPrinterManager> KTVirtualPrinterManager::sharedInstance()
{
    return VClassFactory::singleton<KTVirtualPrinterManager>();
}

void KTVirtualPrinterManager::loadSettings(const VSmartPtr<VDictionary>&) { }

int32_t KTVirtualPrinterManager::driverStatus() { return 2; }

VResult KTVirtualPrinterManager::installDriver(const VSmartPtr<VObject>&) { return kVResultNotImplemented; }

VResult KTVirtualPrinterManager::uninstallDriver() { return kVResultNotImplemented; }

bool KTVirtualPrinterManager::hasPrinter(const VSmartPtr<VString>&) { return false; }

VResult KTVirtualPrinterManager::addPrinter(const VSmartPtr<VString>&, const VSmartPtr<VString>&)
{
    return kVResultNotImplemented;
}

VResult KTVirtualPrinterManager::removePrinter(const VSmartPtr<VString>&) { return kVResultNotImplemented; }

VSmartPtr<VArray> KTVirtualPrinterManager::printerNames() { return VArray::array(); }

VSmartPtr<VObject> KTVirtualPrinterManager::driverInfo() { return nullptr; }
