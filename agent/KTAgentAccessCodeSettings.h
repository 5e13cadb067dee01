#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <cstdint>

// The access-code settings as one unit: how the code is chosen (0 automatic,
// 1 custom, 2 disabled), the lifetime of an automatic code in seconds (-1
// never), the code itself (may be null) and when it was last renewed
// (seconds since 2001-01-01 00:00 UTC).
struct KTAgentAccessCodeSettings {
    int32_t m_mode = 0;
    int32_t m_expirationTimeout = 21600;
    VSmartPtr<VString> m_accessCode;
    double m_lastUpdateTS = 0;
};
