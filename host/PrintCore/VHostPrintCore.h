#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One printer of the printing system's local printer list: its identifier
// (the queue), its name ("printer-info", else the queue), its state as the
// printing session gives it (3 idle, 4 processing, 5 stopped; 0 when it
// cannot be read), whether it is a remote printer and whether it is the
// default.
struct VHostPrinter {
    std::string identifier;
    std::string name;
    int32_t state = 0;
    bool remote = false;
    bool isDefault = false;
};

// The printing session's printer list (PMCreateSession with
// PMServerCreatePrinterList of the local server). On Linux it is libcups'
// destinations (cupsGetDests2 on the default connection, which honours
// CUPS_SERVER); tests may install a list instead. Any thread.
class VHostPrintCore {
public:
    // False when there is no session or list.
    static bool localPrinters(std::vector<VHostPrinter>* printers);
    // Installs a list (copied; null goes back to the printing system).
    static void setPrintersForTesting(const std::vector<VHostPrinter>* printers);
};
