/*
 * Converts between message objects and the flat dictionaries sent on the wire, and renders
 * messages as text. The request, response and fromDictionary factories all end in create, which
 * fixes direction, name and payload for the object's life. toDictionary builds a new dictionary on
 * each call, so a caller may change the result without touching the message.
 */
#include "service/hyper/KTHyperMessage.h"

#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

KTHyperMessage::KTHyperMessage(bool isRequest, const VSmartPtr<VString>& name, const VSmartPtr<VDictionary>& fields)
    : m_isRequest(isRequest)
    , m_name(name)
    , m_fields(fields)
{
}

KTHyperMessage::~KTHyperMessage() = default;

VSmartPtr<KTHyperMessage> KTHyperMessage::create(bool isRequest, const VSmartPtr<VString>& name,
    const VSmartPtr<VDictionary>& fields)
{
    return newObject<KTHyperMessage>(isRequest, name, fields);
}

VSmartPtr<KTHyperMessage> KTHyperMessage::request(const VSmartPtr<VString>& name, const VSmartPtr<VDictionary>& fields)
{
    return create(true, name, fields);
}

VSmartPtr<KTHyperMessage> KTHyperMessage::response(const VSmartPtr<VString>& name, const VSmartPtr<VDictionary>& fields)
{
    return create(false, name, fields);
}

VSmartPtr<KTHyperMessage> KTHyperMessage::fromDictionary(const VDictionary* dictionary)
{
    if (!dictionary)
        return nullptr;
    VSmartPtr<VString> type = dictionary->objectForKeyAsString(VSTR("type"));
    VSmartPtr<VString> name = dictionary->objectForKeyAsString(VSTR("message"));
    if (!type || !name)
        return nullptr;
    // A "type" other than "request" makes a response. The message shares the given dictionary
    // instead of copying it, so it must not be changed afterwards.
    return create(type->isEqual(VSTR("request")), name, VSmartPtr<VDictionary>(const_cast<VDictionary*>(dictionary)));
}

VSmartPtr<VMutableDictionary> KTHyperMessage::toDictionary() const
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(m_isRequest ? VSTR("request") : VSTR("response"), VSTR("type"));
    dictionary->setObjectForKey(m_name, VSTR("message"));
    // Merged last, so payload keys win: a message received with "type" = "other" counts as a
    // response here, yet is written out as "other" again.
    if (m_fields)
        dictionary->addEntriesFromDictionary(m_fields.get());
    return dictionary;
}

VSmartPtr<VString> KTHyperMessage::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::stringWithCString("KTHyperMessage ");
    if (m_name)
        text->appendString(m_name);
    if (m_fields) {
        VSmartPtr<VDictionary> shown = m_fields;
        // The payload is shared with other holders, so the token is masked in a copy, made only
        // when there is a token.
        if (m_fields->rawObjectForKey(VSTR("token"))) {
            VSmartPtr<VMutableDictionary> hidden = VMutableDictionary::dictionaryWithDictionary(m_fields.get());
            hidden->setObjectForKey(VSTR("<hidden>"), VSTR("token"));
            shown = hidden;
        }
        text->appendCString(" ");
        text->appendString(shown->description());
    }
    return text;
}
