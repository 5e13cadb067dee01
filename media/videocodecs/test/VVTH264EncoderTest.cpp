#include <gtest/gtest.h>
TEST(VVTH264EncoderTest, Placeholder) { }
