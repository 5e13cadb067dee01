/*
 * Holds a name, a reason and a detail object, and joins whichever are present into one text.
 */
#include "foundation/base/VException.h"

#include "foundation/text/VString.h"

VException::VException(VString* name, VString* reason, VObject* userInfo)
    : m_name(name)
    , m_reason(reason)
    , m_userInfo(userInfo)
{
}

VSmartPtr<VException> VException::exceptionWithName(VString* name, VString* reason, VObject* userInfo)
{
    return newObject<VException>(name, reason, userInfo);
}

VSmartPtr<VString> VException::description() const
{
    // The parts are appended without separators, so name "A" and reason "B" give "<VException AB"
    // before any user info text.
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCString("<VException ");
    if (m_name)
        text->appendString(m_name);
    if (m_reason)
        text->appendString(m_reason);
    if (m_userInfo)
        text->appendString(m_userInfo->description());
    return text;
}
