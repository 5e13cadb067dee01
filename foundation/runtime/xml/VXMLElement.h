#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

#include <cstdint>

class VData;

// A node of an XML tree; it writes itself as XML text.
class VXMLNode : public VObject {
    V_OBJECT(VXMLNode, VObject)
public:
    // xmlStringWithEncoding in UTF-8.
    virtual VSmartPtr<VString> xmlString() const;
    // The node as an emitter of that encoding writes it.
    virtual VSmartPtr<VString> xmlStringWithEncoding(int32_t encoding) const = 0;
    // That text encoded in the encoding.
    virtual VSmartPtr<VData> xmlDataWithEncoding(int32_t encoding) const;

protected:
    VXMLNode() = default;
    ~VXMLNode() override = default;
};

// An element: a name, attributes (name to value, both strings), the character
// data directly inside it and its child nodes. Elements take no lock; one
// thread at a time builds or reads a tree.
//
// An element is written as its start tag, its children in order, then its
// text (escaped), then its end tag, without indentation.
class VXMLElement : public VXMLNode {
    V_OBJECT(VXMLElement, VXMLNode)
public:
    VXMLElement();
    ~VXMLElement() override;

    static VSmartPtr<VXMLElement> elementWithName(const VSmartPtr<VString>& name);

    VSmartPtr<VString> name() const { return m_name; }
    void setName(const VSmartPtr<VString>& name) { m_name = name; }
    VSmartPtr<VString> text() const { return m_text; }
    void setText(const VSmartPtr<VString>& text) { m_text = text; }
    VSmartPtr<VMutableDictionary> attributes() const { return m_attributes; }
    void setAttributes(const VSmartPtr<VMutableDictionary>& attributes) { m_attributes = attributes; }
    VSmartPtr<VMutableArray> children() const { return m_children; }
    void setChildren(const VSmartPtr<VMutableArray>& children) { m_children = children; }

    VSmartPtr<VString> xmlStringWithEncoding(int32_t encoding) const override;
    // The name, the attributes' description, the text and the children's
    // description, run together.
    VSmartPtr<VString> description() const override;

protected:
    void writeElement(class VXMLEmitter* emitter) const;

    VSmartPtr<VString> m_name;
    VSmartPtr<VString> m_text;
    VSmartPtr<VMutableDictionary> m_attributes;
    VSmartPtr<VMutableArray> m_children;
};

// The root element of a document: it writes the XML declaration before
// itself.
class VXMLDocument : public VXMLElement {
    V_OBJECT(VXMLDocument, VXMLElement)
public:
    VXMLDocument() = default;
    ~VXMLDocument() override = default;

    // A document over the element's name, attributes, text and children
    // objects themselves (shared, not copied).
    static VSmartPtr<VXMLDocument> documentWithElement(const VXMLElement* element);

    VSmartPtr<VString> xmlStringWithEncoding(int32_t encoding) const override;
    // xmlDataWithEncoding in UTF-8.
    VSmartPtr<VData> xmlData() const;
};
