#pragma once

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManager.h"
#include "foundation/threads/VMutex.h"

#include <string>

// The virtual printer's registration with the local CUPS scheduler through
// libcups: CUPS-Add-Modify-Printer with the device URI, a queue that is not
// shared, the human-readable name as its information and the driver's PPD
// (its "*Default" lines brought in line with the marked choices), and
// CUPS-Delete-Printer. Every request goes to the default scheduler
// connection, which is required to be encrypted. The driver counts as
// installed while its PPD file exists. Nothing is logged here: callers report.
//
// Results: 0, -503 the driver is not installed, -5 a missing or invalid
// printer name, -8 switching to root failed, -7 not implemented, -1 any
// failure of the printing system.
class KTVirtualPrinterManagerMac : public KTVirtualPrinterManager {
    V_OBJECT(KTVirtualPrinterManagerMac, KTVirtualPrinterManager)
public:
    static constexpr char kDefaultPPDPath[] = "/Library/Printers/PPDs/Contents/Resources/Kantoro Virtual Printer.gz";
    static constexpr char kDefaultDeviceURI[] = "KantoroVirtualPrinter:/";

    KTVirtualPrinterManagerMac();
    ~KTVirtualPrinterManagerMac() override;

    // A queue name CUPS accepts: up to its end or first "@", no control
    // character, space, DEL, "/", "\", "?", "'", '"' or "#", and shorter than
    // 128 bytes. The name is taken as UTF-8 cut to 511 bytes.
    static bool isValidPrinterName(const VString* name);

    void loadSettings(const VSmartPtr<VDictionary>& settings) override;
    int32_t driverStatus() override;
    bool hasPrinter(const VSmartPtr<VString>& name) override;
    VResult addPrinter(const VSmartPtr<VString>& systemName, const VSmartPtr<VString>& humanName) override;
    VResult removePrinter(const VSmartPtr<VString>& systemName) override;
    VSmartPtr<VArray> printerNames() override;

    // The PPD file as the host names it.
    std::string ppdPath();

private:
    VResult checkRequest(const VSmartPtr<VString>& systemName, std::string* name);

    VMutexInlineRec m_mutex;
    VSmartPtr<VString> m_ppdPath;
    VSmartPtr<VString> m_deviceURI;
    bool m_isRoot = false;
};
