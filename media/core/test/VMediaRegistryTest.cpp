/*
 * Creates media classes through the class factory, so that a lost registration shows up here as a
 * null pointer. The final count also requires exactly one implementation to be found under
 * VMediaType's class name.
 */
#include "foundation/base/VClassFactory.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleInfoRects.h"
#include "media/core/VSampleWindowList.h"

#include <gtest/gtest.h>

namespace {

// Every class this library registers can be made by its name.
TEST(VMediaRegistryTest, RegisteredClasses)
{
    EXPECT_NE(VClassFactory::create<VMediaType>(), nullptr);
    EXPECT_EQ(VClassFactory::create<VMediaType>()->majorType(), 0);
    EXPECT_NE(VClassFactory::create<VSampleWindowInfo>(), nullptr);
    EXPECT_NE(VClassFactory::create<VSampleWindowList>(), nullptr);
    EXPECT_NE(VClassFactory::create<VSampleInfoRects>(), nullptr);
    EXPECT_EQ(VClassFactory::sharedFactory()->countImplementations(true, VMediaType::kClassName), 1);
}

}
