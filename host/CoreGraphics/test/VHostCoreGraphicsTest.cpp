#include "host/CoreGraphics/VHostCoreGraphics.h"
#include <gtest/gtest.h>
TEST(VHostCoreGraphicsTest, Placeholder) { }
