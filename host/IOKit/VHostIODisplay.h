#pragma once

#include "host/IOKit/VHostIORegistry.h"

// The display information dictionary of a display connection
// (IODisplayCreateInfoDictionary with only the preferred name): "IODisplayEDID"
// (data) and "DisplayProductName" (a dictionary of localized names), from the
// entry's properties in the shared registry; without a name property the name
// comes from the EDID's monitor name descriptor, under "en_US". False when the
// entry cannot be read. Any thread.
bool VHostIODisplayCreateInfoDictionary(VHostIOHandle handle, VHostIOValue* info);
