/*
 * Picks a name by trying this appearance's own first and the light one second, so the order of the
 * caller's list does not matter.
 */
#include "host/AppKit/NSAppearance.h"

#include <algorithm>

std::string NSAppearance::bestMatchFromAppearancesWithNames(const std::vector<std::string>& names) const
{
    for (const std::string& wanted : { m_name, std::string(kNSAppearanceNameAqua) }) {
        if (std::find(names.begin(), names.end(), wanted) != names.end())
            return wanted;
    }
    return std::string();
}
