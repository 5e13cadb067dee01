/*
 * Makes formatters through the class registry. When no formatter could be created, the template is
 * not applied and the empty pointer is returned to the caller.
 */
#include "foundation/system/VDateFormatter.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"

VSmartPtr<VDateFormatter> VDateFormatter::dateFormatter()
{
    return VClassFactory::create<VDateFormatter>();
}

VSmartPtr<VDateFormatter> VDateFormatter::dateFormatterWithTemplate(const VSmartPtr<VString>& formatTemplate)
{
    VSmartPtr<VDateFormatter> formatter = dateFormatter();
    if (formatter)
        formatter->setFormatTemplate(formatTemplate);
    return formatter;
}
