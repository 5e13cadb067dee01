/*
 * Formats dates by handing UTF-16 templates and seconds since 1970 to the host formatter, which
 * the constructor makes once and the object then owns. Without a host formatter, setting a
 * template does nothing and each date gives an empty result.
 */
#include "foundation/system/VDateFormatterApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/Foundation/VHostDateFormatter.h"

VDateFormatterApple::VDateFormatterApple()
    : m_formatter(VHostDateFormatter::create())
{
}

VDateFormatterApple::~VDateFormatterApple() = default;

void VDateFormatterApple::setFormatTemplate(const VSmartPtr<VString>& formatTemplate)
{
    // A null template leaves the format in use as it is.
    if (!m_formatter || !formatTemplate)
        return;
    VCFStringView units = formatTemplate->CFString();
    (void)m_formatter->setFormatTemplate(std::u16string(units.characters, units.length));
}

VSmartPtr<VString> VDateFormatterApple::stringFromDate(const VDate* date) const
{
    if (!m_formatter || !date)
        return VSmartPtr<VString>();
    std::u16string text;
    if (!m_formatter->format(date->timeIntervalSince1970(), &text))
        return VSmartPtr<VString>();
    return VString::stringWithCFString(VCFStringView { text.data(), text.size() });
}

V_REGISTER_IMPLEMENTATION(VDateFormatterApple, VDateFormatter, 1)
