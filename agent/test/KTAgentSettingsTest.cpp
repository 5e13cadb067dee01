#include "agent/KTAgentSettings.h"
#include <gtest/gtest.h>
TEST(KTAgentSettings, Placeholder) {}
