#pragma once

#include "foundation/system/VDateFormatter.h"

#include <memory>

class VHostDateFormatter;

// The date formatter of a Mac user, over the host layer's formatter, which is
// made with the locale's short date and short time style when this object is.
class VDateFormatterApple final : public VDateFormatter {
    V_OBJECT(VDateFormatterApple, VDateFormatter)
public:
    VDateFormatterApple();
    ~VDateFormatterApple() override;

    void setFormatTemplate(const VSmartPtr<VString>& formatTemplate) override;
    VSmartPtr<VString> stringFromDate(const VDate* date) const override;

private:
    // Null when the locale's formats could not be loaded; the formatter then
    // formats nothing.
    std::unique_ptr<VHostDateFormatter> m_formatter;
};
