#pragma once

#include "host/CoreServices/VHostMetadataQuery.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

// One folder to walk: its macOS path, and macOS paths below it the walk does
// not enter (the volumes folder, when the volumes are scopes of their own).
struct VHostMDScope {
    std::string macPath;
    std::vector<std::string> skipped;
};

// The host root's volumes: "/" (without "/Volumes") and each folder under
// "/Volumes".
std::vector<VHostMDScope> VHostMDDefaultScopes();

// Walks the scopes below their folders, one file system per scope, following
// no link, and gives every entry's item to visit; the walk ends when visit
// answers false, when stop is set or when everything was seen.
void VHostMDWalk(const std::vector<VHostMDScope>& scopes, const std::atomic<bool>& stop,
    const std::function<bool(const VHostMDItemRef&)>& visit);
