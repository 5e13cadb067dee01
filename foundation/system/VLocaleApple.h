#pragma once

#include "foundation/system/VLocale.h"

// The locale of a Mac user: the first of the preferred languages that the
// host layer reads from the user's environment, "en" when there are none.
class VLocaleApple final : public VLocale {
    V_OBJECT(VLocaleApple, VLocale)
public:
    VLocaleApple() = default;
    ~VLocaleApple() override = default;

    VSmartPtr<VString> userPreferredLanguage() const override;
};
