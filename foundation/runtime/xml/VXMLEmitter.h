#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <cstdint>

class VData;
class VDictionary;

// Writes XML text into a string: the declaration, tags, escaped character
// data and raw text, in the order called. The final data are the string in
// the emitter's encoding. One thread at a time.
class VXMLEmitter : public VObject {
    V_OBJECT(VXMLEmitter, VObject)
public:
    VXMLEmitter();
    ~VXMLEmitter() override;

    static VSmartPtr<VXMLEmitter> initWithEncoding(int32_t encoding);

    // <?xml version="1.0" encoding="NAME"?> and a line break.
    void writeDeclaration();
    // "<name", each attribute as name='value' with the value escaped ("&",
    // "<", quotes, tabs and line breaks as references), "/"
    // when self-closing, ">".
    void startElement(const VSmartPtr<VString>& name, const VDictionary* attributes, bool selfClosing);
    void endElement(const VSmartPtr<VString>& name);
    // An element with no content: start tag and end tag.
    void element(const VSmartPtr<VString>& name, const VDictionary* attributes);
    // Character data, with "&", "<" and ">" escaped (and a carriage return
    // written as a character reference).
    void characters(const VSmartPtr<VString>& text);
    void appendRaw(const VSmartPtr<VString>& text);

    VSmartPtr<VString> string() const;
    VSmartPtr<VData> data() const;

    // The encoding name that the declaration gives for an encoding number.
    static const char* encodingName(int32_t encoding);
    // Character data escaped as characters writes it.
    static VSmartPtr<VString> escapedText(const VSmartPtr<VString>& text);
    // An attribute value escaped for a single-quoted attribute.
    static VSmartPtr<VString> escapedAttributeValue(const VSmartPtr<VString>& value);

private:
    VSmartPtr<VMutableString> m_output;
    int32_t m_encoding = kVStringEncodingUTF8;
};
