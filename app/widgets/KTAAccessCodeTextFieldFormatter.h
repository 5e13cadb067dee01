#pragma once

#include "host/AppKit/NSFormatter.h"

// The formatter of access-code fields: the object value is the field's text
// itself, and the text may hold at most 255 characters (UTF-16 units), the
// longest access code the agent takes. Nothing else is vetted. Main thread
// only, as its field.
class KTAAccessCodeTextFieldFormatter : public NSFormatter {
public:
    static constexpr uint64_t kMaximumLength = 255;

    std::string stringForObjectValue(const std::string& value) const override;
    bool getObjectValue(std::string* value, const std::string& string, std::string* errorDescription) const override;
    bool isPartialStringValid(std::string* partialString, size_t proposedSelection, const std::string& originalString,
        size_t originalSelection, std::string* newString, std::string* errorDescription) const override;
};
