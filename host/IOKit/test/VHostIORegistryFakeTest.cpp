/*
 * Checks how the fake registry loads a tree whose entries also belong to planes other than
 * IOService, and that it refuses malformed plane lists. Trees are built bottom-up with a small
 * helper, loaded, then looked up by path in each plane.
 */
#include "host/IOKit/fake/VHostIORegistryFake.h"

#include <gtest/gtest.h>

namespace {

// Builds one entry in the form loadTree takes. The "planes" key is left out when there are none.
VHostIOValue node(const std::string& name, std::vector<VHostIOValue> children = {}, std::vector<std::string> planes = {})
{
    VHostIOValue value = VHostIOValue::dictionary();
    value.set("name", VHostIOValue::string(name));
    VHostIOValue list = VHostIOValue::array();
    for (VHostIOValue& child : children)
        list.append(std::move(child));
    value.set("children", list);
    if (!planes.empty()) {
        VHostIOValue names = VHostIOValue::array();
        for (const std::string& plane : planes)
            names.append(VHostIOValue::string(plane));
        value.set("planes", names);
    }
    return value;
}

}

// Tree entries may belong to other planes as well: below the same parent,
// or below the root for a plane named with ":/".
TEST(IORegistryFake, TreeEntriesInOtherPlanes)
{
    VHostIORegistryFake registry;
    VHostIOValue device = node("Device", {}, {"IOUSB"});
    VHostIOValue hub = node("Hub", {device}, {"IOUSB:/"});
    VHostIOValue memory = node("memory", {}, {"IODeviceTree:/"});
    ASSERT_TRUE(registry.loadTree(node("Platform", {node("Controller", {hub}), memory})));
    // Hub hangs directly below the root in IOUSB, so Platform and Controller are missing from this
    // path, yet it leads to the same entry as the full service path.
    VHostIOHandle deviceHandle = registry.entryFromPath("IOUSB:/Hub/Device");
    ASSERT_NE(deviceHandle, 0u);
    EXPECT_EQ(deviceHandle, registry.entryFromPath("IOService:/Platform/Controller/Hub/Device"));
    std::string path;
    ASSERT_TRUE(registry.path(deviceHandle, "IOUSB", &path));
    EXPECT_EQ(path, "IOUSB:/Hub/Device");
    EXPECT_NE(registry.entryFromPath("IODeviceTree:/memory"), 0u);
    // Only Hub counts here, since Device is below it.
    EXPECT_EQ(registry.children(registry.rootEntry(), "IOUSB").size(), 1u);
    // Controller named no extra plane, so it has no path in IOUSB.
    EXPECT_FALSE(registry.path(registry.entryFromPath("IOService:/Platform/Controller"), "IOUSB", &path));

    // Planes that are not a list of names refuse the whole tree.
    VHostIORegistryFake other;
    VHostIOValue bad = node("Bad");
    bad.set("planes", VHostIOValue::string("IOUSB"));
    EXPECT_FALSE(other.loadTree(node("Platform", {bad})));
    // The list is well formed here, but an empty plane name is refused as well.
    VHostIOValue empty = node("Empty", {}, {""});
    EXPECT_FALSE(other.loadTree(node("Platform", {empty})));
    // Neither refused load left anything behind, not even the valid Platform parent.
    EXPECT_EQ(other.children(other.rootEntry(), "IOService").size(), 0u);
}
