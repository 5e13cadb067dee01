/*
 * Holds header fields in a dictionary and offers typed access to a few of them. The setters and
 * addValue write m_fields under the exact spelling given, and contentType and contentLength read
 * it the same way; valueForName walks the keys to ignore letter case.
 */
#include "foundation/modules/HTTPProto/VHTTPHeader.h"

#include "foundation/base/VEnumerator.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

VHTTPHeader::VHTTPHeader()
    : m_fields(VMutableDictionary::dictionary())
{
}

VSmartPtr<VHTTPHeader> VHTTPHeader::header()
{
    return newObject<VHTTPHeader>();
}

VSmartPtr<VHTTPHeader> VHTTPHeader::initWithFields(const VSmartPtr<VDictionary>& fields)
{
    VSmartPtr<VHTTPHeader> header = newObject<VHTTPHeader>();
    if (fields)
        header->m_fields->addEntriesFromDictionary(fields.get());
    return header;
}

void VHTTPHeader::setValue(const VSmartPtr<VString>& name, const VSmartPtr<VString>& value)
{
    // A null value does not remove a field; the call is simply ignored.
    if (!name || !value)
        return;
    m_fields->setObjectForKey(value, name);
}

void VHTTPHeader::addValue(const VSmartPtr<VString>& name, const VSmartPtr<VString>& value)
{
    if (!name || !value)
        return;
    VSmartPtr<VString> old = m_fields->stringForKey(name.get());
    if (!old) {
        m_fields->setObjectForKey(value, name);
        return;
    }
    // "a" followed by "b" is stored as "a, b". The joined text is a new string, so anyone still
    // holding the old value sees no change.
    VSmartPtr<VMutableString> joined = VMutableString::stringWithString(old);
    joined->appendCString(", ");
    joined->appendString(value);
    m_fields->setObjectForKey(joined->copyAsString(), name);
}

VSmartPtr<VString> VHTTPHeader::valueForName(const VSmartPtr<VString>& name) const
{
    if (!name)
        return nullptr;
    VSmartPtr<VEnumerator> keys = m_fields->keyEnumerator();
    while (VSmartPtr<VObject> key = keys->nextObject()) {
        const VString* keyString = vCast<VString>(key.get());
        // Unequal lengths cannot match, so the text comparison is skipped for them.
        if (!keyString || keyString->length() != name->length())
            continue;
        if (keyString->compareWithOptions(name, kVStringCompareCaseInsensitive) == 0)
            return m_fields->stringForKey(keyString);
    }
    return nullptr;
}

VSmartPtr<VString> VHTTPHeader::contentType() const
{
    // Looks for this spelling alone; a field received as "content-type" is found through
    // valueForName instead.
    return m_fields->stringForKey(VSTR("Content-Type"));
}

void VHTTPHeader::setContentType(const VSmartPtr<VString>& value)
{
    setValue(VSTR("Content-Type"), value);
}

int64_t VHTTPHeader::contentLength() const
{
    VSmartPtr<VString> text = m_fields->stringForKey(VSTR("Content-Length"));
    int64_t value = -1;
    // The parse result is tested as well as presence, so "abc" gives -1 just as a missing field
    // does.
    if (!text || text->getLongLongValue(&value) < 0)
        return -1;
    return value;
}

void VHTTPHeader::setContentLength(int64_t length)
{
    // The field is written as a 32-bit decimal: bodies stay below 2^31 bytes.
    setValue(VSTR("Content-Length"), VString::stringWithCStringFormat("%d", int32_t(length)));
}

VSmartPtr<VHTTPHeader> VHTTPHeader::copyHeader() const
{
    // Fields set in the copy do not appear in this header, nor the other way round.
    return initWithFields(m_fields);
}

VSmartPtr<VString> VHTTPHeader::description() const
{
    return m_fields->description();
}

VSmartPtr<VObject> VHTTPHeader::mutableCopy() const
{
    return copyHeader();
}
