/*
 * Pairs a result code with an optional detail object and renders both as text. The key that stores
 * the readable text also finds it again, so errorWithHumanReadableText and
 * humanReadableDescription have to share it.
 */
#include "foundation/base/VError.h"

#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

namespace {

VString* humanReadableKey()
{
    return VSTR("kVErrorHumanReadableTag");
}

}

VError::VError(int32_t code, VObject* userInfo) : m_code(code), m_userInfo(userInfo) { }

VSmartPtr<VError> VError::errorWithCode(int32_t code, VObject* userInfo)
{
    return newObject<VError>(code, userInfo);
}

VSmartPtr<VError> VError::errorWithHumanReadableText(const VString* text)
{
    // The local holder keeps the dictionary alive until the new error has its own reference.
    VSmartPtr<VDictionary> userInfo = VDictionary::dictionaryWithObject(const_cast<VString*>(text), humanReadableKey());
    return newObject<VError>(-1, userInfo.get());
}

VSmartPtr<VString> VError::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCString("<VError: ");
    text->appendInt64(m_code);
    if (m_userInfo)
        text->appendString(m_userInfo->description());
    text->appendCharacter(u'>');
    return text;
}

VSmartPtr<VString> VError::humanReadableDescription() const
{
    // The cast gives null for absent or non-dictionary user info, and both fall through to
    // description.
    if (const VDictionary* dictionary = vCast<VDictionary>(m_userInfo.get())) {
        if (VSmartPtr<VString> text = dictionary->stringForKey(humanReadableKey()))
            return text;
    }
    return description();
}
