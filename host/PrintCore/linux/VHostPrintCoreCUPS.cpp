/*
 * Fills a printer list from the installed test list if there is one, else from the CUPS
 * destinations. The mutex guards the installed list alone and is released before CUPS is asked, so
 * a slow server does not hold up setPrintersForTesting.
 */
#include "host/PrintCore/VHostPrintCore.h"

#include <cups/cups.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace {

std::mutex gMutex;
std::optional<std::vector<VHostPrinter>> gInstalled;

}

bool VHostPrintCore::localPrinters(std::vector<VHostPrinter>* printers)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // An installed empty list counts too: it gives no printers and true, without asking CUPS.
        if (gInstalled) {
            *printers = *gInstalled;
            return true;
        }
    }
    printers->clear();
    cups_dest_t* destinations = nullptr;
    int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &destinations);
    if (count < 0)
        return false;
    // A count of 0 can mean no printers or a failed request; the last error tells them apart.
    if (count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && !destinations)
        return false;
    for (int i = 0; i < count; ++i) {
        const cups_dest_t& destination = destinations[i];
        VHostPrinter printer;
        printer.identifier = destination.name ? destination.name : "";
        // Queue "office" with instance "draft" becomes "office/draft", which keeps instances of
        // one queue distinct.
        if (destination.instance)
            printer.identifier += std::string("/") + destination.instance;
        const char* info = cupsGetOption("printer-info", destination.num_options, destination.options);
        printer.name = info && *info ? info : printer.identifier;
        if (const char* state = cupsGetOption("printer-state", destination.num_options, destination.options))
            printer.state = int32_t(std::atoi(state));
        if (const char* type = cupsGetOption("printer-type", destination.num_options, destination.options))
            printer.remote = (std::strtoul(type, nullptr, 10) & CUPS_PRINTER_REMOTE) != 0;
        printer.isDefault = destination.is_default != 0;
        printers->push_back(printer);
    }
    // The strings have been copied into the printers, so the array can go.
    cupsFreeDests(count, destinations);
    return true;
}

void VHostPrintCore::setPrintersForTesting(const std::vector<VHostPrinter>* printers)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (printers)
        gInstalled = *printers;
    else
        gInstalled.reset();
}
