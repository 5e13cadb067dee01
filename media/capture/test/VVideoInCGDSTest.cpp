#include "media/capture/VVideoInCGDS.h"
#include <gtest/gtest.h>
TEST(VVideoInCGDSTest, Placeholder) { }
