#pragma once

#include "host/IOKit/fake/VHostIORegistryFake.h"

// Adds the machine's devices below the registry's root, read from the machine
// root: graphics processors with their connected displays, the USB plane,
// the device tree's memory entry, the network interfaces under their
// controllers and the batteries.
void VHostAddMachineDevices(VHostIORegistryFake* registry);
