#pragma once

#include <string>

// A formatter of a text field: it turns the field's text into its object
// value and back, and vets every partial string a user's keystroke would
// leave in the field. Here the object value is text (UTF-8). A refused
// partial string drops the keystroke; a replacement string, when given,
// becomes the field's text instead. Main thread only.
class NSFormatter {
public:
    virtual ~NSFormatter() = default;

    virtual std::string stringForObjectValue(const std::string& value) const = 0;
    virtual bool getObjectValue(std::string* value, const std::string& string, std::string* errorDescription) const
        = 0;
    // The platform's arguments: the proposed string, its selection (a
    // position here: the text typed is appended), the original string and
    // its selection; newString and errorDescription may be set on refusal.
    virtual bool isPartialStringValid(std::string* partialString, size_t proposedSelection,
        const std::string& originalString, size_t originalSelection, std::string* newString,
        std::string* errorDescription) const
        = 0;

    // Whether the character is in the system's decimal-digit character set
    // (every Unicode decimal digit, not only 0 to 9).
    static bool isDecimalDigit(char32_t character);
};
