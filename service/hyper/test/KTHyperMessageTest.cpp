#include "service/hyper/KTHyperMessage.h"

#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

TEST(KTHyperMessage, Placeholder) { }
