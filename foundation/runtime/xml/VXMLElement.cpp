/*
 * Turns a tree of elements into XML text by recursion. An element opens its tag in an emitter,
 * adds the finished text of its children, then its own text, and closes the tag; a document does
 * the same after writing the declaration. The data variants encode that text afterwards.
 */
#include "foundation/runtime/xml/VXMLElement.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/runtime/xml/VXMLEmitter.h"

VSmartPtr<VString> VXMLNode::xmlString() const
{
    return xmlStringWithEncoding(kVStringEncodingUTF8);
}

VSmartPtr<VData> VXMLNode::xmlDataWithEncoding(int32_t encoding) const
{
    // The same encoding is used twice, for the name in a document's declaration and for the bytes,
    // so the two must not be chosen separately. A null text gives null data.
    VSmartPtr<VString> text = xmlStringWithEncoding(encoding);
    return text ? text->dataUsingEncoding(encoding) : nullptr;
}

VXMLElement::VXMLElement()
    : m_attributes(VMutableDictionary::dictionary())
    , m_children(VMutableArray::array())
{
}

VXMLElement::~VXMLElement() = default;

VSmartPtr<VXMLElement> VXMLElement::elementWithName(const VSmartPtr<VString>& name)
{
    VSmartPtr<VXMLElement> element = newObject<VXMLElement>();
    element->m_name = name;
    return element;
}

void VXMLElement::writeElement(VXMLEmitter* emitter) const
{
    // An element without a name is written with an empty one, so both tags get a string that is
    // not null.
    VSmartPtr<VString> name = m_name ? m_name : VSmartPtr<VString>(VSTR(""));
    emitter->startElement(name, m_attributes.get(), false);
    for (int64_t index = 0; m_children && index < m_children->count(); ++index) {
        const VXMLNode* child = vCast<VXMLNode>(m_children->rawObjectAtIndex(index));
        // A child returns complete markup with its text already escaped, so it is added raw;
        // passing it to characters would escape its tags. Each level builds its own string, and
        // the recursion goes as deep as the tree.
        if (child)
            emitter->appendRaw(child->xmlString());
    }
    if (m_text)
        emitter->characters(m_text);
    emitter->endElement(name);
}

VSmartPtr<VString> VXMLElement::xmlStringWithEncoding(int32_t encoding) const
{
    VSmartPtr<VXMLEmitter> emitter = VXMLEmitter::initWithEncoding(encoding);
    writeElement(emitter.get());
    return emitter->string();
}

VSmartPtr<VString> VXMLElement::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendString(m_name);
    if (m_attributes)
        text->appendString(m_attributes->description());
    text->appendString(m_text);
    if (m_children)
        text->appendString(m_children->description());
    return text;
}

VSmartPtr<VXMLDocument> VXMLDocument::documentWithElement(const VXMLElement* element)
{
    VSmartPtr<VXMLDocument> document = newObject<VXMLDocument>();
    if (element) {
        // What is shared are the objects, not the fields: a child added later to the element's
        // array also appears in the document, while a later setName or setChildren on the element
        // does not.
        document->m_name = element->name();
        document->m_attributes = element->attributes();
        document->m_text = element->text();
        document->m_children = element->children();
    }
    return document;
}

VSmartPtr<VString> VXMLDocument::xmlStringWithEncoding(int32_t encoding) const
{
    VSmartPtr<VXMLEmitter> emitter = VXMLEmitter::initWithEncoding(encoding);
    // The declaration must come first, since XML allows nothing before it.
    emitter->writeDeclaration();
    writeElement(emitter.get());
    return emitter->string();
}

VSmartPtr<VData> VXMLDocument::xmlData() const
{
    return xmlDataWithEncoding(kVStringEncodingUTF8);
}

V_REGISTER_CLASS(VXMLElement)
V_REGISTER_CLASS(VXMLDocument)
