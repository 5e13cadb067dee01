#include "host/Security/VHostSecItem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Any bytes read as the generic-password store must decode without harm into
// at most the store's item limit, each item with only the store's keys.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<VHostSecAttributes> items;
    if (VHostSecDecodeStore(data, size, &items)) {
        if (items.size() > kVHostSecStoreMaxItems)
            abort();
        for (const VHostSecAttributes& item : items)
            if (item.count(kVHostSecClass) || item.count(kVHostSecMatchLimit))
                abort();
    } else if (!items.empty()) {
        abort();
    }
    return 0;
}
