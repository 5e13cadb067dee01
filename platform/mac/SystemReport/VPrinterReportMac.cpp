/*
 * Turns the local printer list into one dictionary per printer, with a uid made from the printer's
 * identifier. Printers without an identifier or uid are skipped, and a failed listing gives an
 * empty array.
 */
#include "platform/mac/SystemReport/VPrinterReportMac.h"

#include "host/PrintCore/VHostPrintCore.h"
#include "platform/mac/SystemReport/VSystemReportAreasPrivate.h"

using namespace VSystemReportAreas;

VSmartPtr<VObject> VPrinterReportMac::report()
{
    VSmartPtr<VMutableArray> result = VMutableArray::array();
    std::vector<VHostPrinter> printers;
    if (!VHostPrintCore::localPrinters(&printers))
        return result;
    for (const VHostPrinter& printer : printers) {
        if (printer.identifier.empty())
            continue;
        VSmartPtr<VString> uid = reportUIDForString(stringOf(printer.identifier).get());
        if (!uid)
            continue;
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        setObject(entry.get(), uid, "uid");
        setText(entry.get(), printer.name, "kVSystemReportPrinterModel");
        // States 3, 4 and 5 have a text; any other state, such as 0, leaves the status key out
        // instead of reporting a made-up one.
        const char* status = printer.state == 3 ? "Idle" : printer.state == 4 ? "Processing" : printer.state == 5 ? "Stopped" : nullptr;
        if (status)
            setObject(entry.get(), key(status), "kVSystemReportPrinterStatus");
        // The list gives the opposite fact, remote, so it is inverted here.
        setBool(entry.get(), !printer.remote, "kVSystemReportPrinterIsLocal");
        setBool(entry.get(), printer.isDefault, "kVSystemReportPrinterIsDefault");
        result->addObject(entry.get());
    }
    return result;
}

namespace {
[[maybe_unused]] const bool gRegistered = registerArea<VPrinterReportMac>(VPrinterReport::kClassName);
}
