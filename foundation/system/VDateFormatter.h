#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VDate;
class VString;

// Formats dates for the user interface in the user's locale and time zone.
// The platform's implementation is bound through the class registry under
// "VDateFormatter"; each call of dateFormatter makes a new one, which starts
// in the locale's short date and short time style. A formatter is used by one
// thread at a time.
class VDateFormatter : public VObject {
    V_OBJECT(VDateFormatter, VObject)
public:
    // A new instance of the registered implementation, or empty.
    static VSmartPtr<VDateFormatter> dateFormatter();
    // A new formatter given the template (such as "yMMMd"); empty when none
    // can be made.
    static VSmartPtr<VDateFormatter> dateFormatterWithTemplate(const VSmartPtr<VString>& formatTemplate);

    // Uses the locale's best pattern for the fields that the template names.
    virtual void setFormatTemplate(const VSmartPtr<VString>& formatTemplate) = 0;
    // Empty when the date cannot be formatted.
    virtual VSmartPtr<VString> stringFromDate(const VDate* date) const = 0;

protected:
    VDateFormatter() = default;
    ~VDateFormatter() override = default;
};
