/*
 * Asks the system on each call and cuts at the first dot: "studio.example" gives "studio".
 */
#include "host/SystemConfiguration/VHostComputerName.h"

#include <unistd.h>

std::string VHostComputerName::computerName()
{
    // The zeroed byte beyond the passed size keeps the text terminated.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return "";
    return name;
}

std::string VHostComputerName::localHostName()
{
    std::string name = computerName();
    return name.substr(0, name.find('.'));
}
