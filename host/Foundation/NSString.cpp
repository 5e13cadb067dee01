/*
 * Builds strings from UTF-16 units and compares them unit by unit, without normalization, so a
 * precomposed and a decomposed accented letter differ.
 */
#include "host/Foundation/NSString.h"

NSString* NSString::createWithCharacters(const char16_t* characters, uint64_t length)
{
    // The length alone ends the copy, so zero units inside are kept.
    return new NSString(std::u16string(characters, characters + length));
}

NSString* NSString::createWithString(std::u16string text) { return new NSString(std::move(text)); }

bool NSString::isEqual(const NSObject* other) const
{
    auto string = dynamic_cast<const NSString*>(other);
    return string && string->m_text == m_text;
}

uint64_t NSString::hash() const { return std::hash<std::u16string>()(m_text); }
