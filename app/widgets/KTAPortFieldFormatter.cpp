/*
 * Passes the text through unchanged both ways and checks it while it is typed, so that the field
 * holds either nothing or a port number from 1 to 65535.
 */
#include "app/widgets/KTAPortFieldFormatter.h"

#include "foundation/text/VString.h"

std::string KTAPortFieldFormatter::stringForObjectValue(const std::string& value) const
{
    return value;
}

bool KTAPortFieldFormatter::getObjectValue(std::string* value, const std::string& string, std::string*) const
{
    if (value)
        *value = string;
    return true;
}

bool KTAPortFieldFormatter::isPartialStringValid(std::string* partialString, size_t, const std::string&, size_t,
    std::string*, std::string*) const
{
    if (!partialString)
        return false;
    // Empty text has to pass, or the user could not clear the field to type another port.
    if (partialString->empty())
        return true;
    VSmartPtr<VString> text = VString::stringWithUTF8String(partialString->c_str());
    if (!text || text->length() == 0)
        return false;
    // Digits alone pass, so a sign or a blank is refused before the number is read.
    for (uint64_t index = 0; index < text->length(); ++index) {
        if (!NSFormatter::isDecimalDigit(char32_t(text->characterAtIndex(index))))
            return false;
    }
    // Refuses "0" and also "080", so a port has one spelling.
    if (text->characterAtIndex(0) == u'0')
        return false;
    int32_t value = text->intValue();
    // "65535" passes and "65536" is refused.
    return value >= 1 && value <= 65535;
}
