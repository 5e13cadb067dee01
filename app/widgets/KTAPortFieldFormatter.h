#pragma once

#include "host/AppKit/NSFormatter.h"

// The formatter of port fields: the object value is the field's text itself;
// a partial string is either empty or a port number as typed, decimal digits
// without a leading zero whose value lies in 1 to 65535. A keystroke that
// breaks the rule is refused without a replacement or an error text. Main
// thread only, as its field.
class KTAPortFieldFormatter : public NSFormatter {
public:
    std::string stringForObjectValue(const std::string& value) const override;
    bool getObjectValue(std::string* value, const std::string& string, std::string* errorDescription) const override;
    bool isPartialStringValid(std::string* partialString, size_t proposedSelection, const std::string& originalString,
        size_t originalSelection, std::string* newString, std::string* errorDescription) const override;
};
