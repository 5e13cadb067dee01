/*
 * Passes the text through unchanged both ways and refuses an edit that would make it longer than
 * kMaximumLength.
 */
#include "app/widgets/KTAAccessCodeTextFieldFormatter.h"

#include "foundation/text/VString.h"

std::string KTAAccessCodeTextFieldFormatter::stringForObjectValue(const std::string& value) const
{
    return value;
}

bool KTAAccessCodeTextFieldFormatter::getObjectValue(std::string* value, const std::string& string,
    std::string*) const
{
    if (value)
        *value = string;
    return true;
}

bool KTAAccessCodeTextFieldFormatter::isPartialStringValid(std::string* partialString, size_t, const std::string&,
    size_t, std::string*, std::string*) const
{
    if (!partialString)
        return false;
    VSmartPtr<VString> text = VString::stringWithUTF8String(partialString->c_str());
    // Counts the string's units and not its bytes: 255 letters of two bytes each are 510 bytes and
    // still pass. The byte count serves when no string could be made.
    uint64_t length = text ? text->length() : partialString->size();
    return length < kMaximumLength + 1;
}
