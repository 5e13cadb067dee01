/*
 * Builds XML text by appending to one growing string. Callers make the calls in document order,
 * because nothing here tracks open elements or checks that tags match. Text and attribute values
 * pass through one escaping routine with a switch between the two cases, while names and raw text
 * go in as given. The encoding does not change the string; it selects the name in the declaration
 * and the bytes that data returns.
 */
#include "foundation/runtime/xml/VXMLEmitter.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VEnumerator.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"

namespace {

// The value is above INT32_MAX, so the cast makes it negative, which is the form it has as an
// int32_t in the switch of encodingName.
constexpr int32_t kEncodingUTF32 = int32_t(0x8C000100u);

// The text with each listed character replaced by its entity, in one pass,
// so that no entity is escaped twice.
VSmartPtr<VString> replaceCharacters(const VSmartPtr<VString>& text, bool attribute)
{
    if (!text)
        return nullptr;
    VSmartPtr<VMutableString> out = VMutableString::string();
    uint64_t length = text->length();
    // Start of the run not yet copied. For "a<b&c" the loop copies "a", adds "&lt;", copies "b",
    // adds "&amp;", and the call after the loop copies "c", giving "a&lt;b&amp;c".
    uint64_t start = 0;
    for (uint64_t index = 0; index < length; ++index) {
        const char* entity = nullptr;
        switch (text->characterAtIndex(index)) {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            // XML allows ">" in an attribute value. In text it is escaped, since the sequence
            // "]]>" must not appear there.
            entity = attribute ? nullptr : "&gt;";
            break;
        case '\'':
            entity = attribute ? "&apos;" : nullptr;
            break;
        case '"':
            // Attributes are written in single quotes, so this one is not strictly needed here,
            // but the escaped value then also fits between double quotes.
            entity = attribute ? "&quot;" : nullptr;
            break;
        // A reader turns these into blanks inside attribute values, and a
        // carriage return into a line feed anywhere: as references they
        // read back as written.
        case '\t':
            entity = attribute ? "&#9;" : nullptr;
            break;
        case '\n':
            entity = attribute ? "&#10;" : nullptr;
            break;
        case '\r':
            entity = "&#13;";
            break;
        default:
            break;
        }
        if (!entity)
            continue;
        // Copies the plain run before the special character; between two adjacent special
        // characters its length is 0.
        out->appendCharactersOfString(text, start, index - start);
        out->appendUTF8CString(entity);
        start = index + 1;
    }
    // Copies what follows the last special character, or the whole text when there was none.
    out->appendCharactersOfString(text, start, length - start);
    return out;
}

}

VXMLEmitter::VXMLEmitter()
    : m_output(VMutableString::string())
{
}

VXMLEmitter::~VXMLEmitter() = default;

VSmartPtr<VXMLEmitter> VXMLEmitter::initWithEncoding(int32_t encoding)
{
    VSmartPtr<VXMLEmitter> emitter = newObject<VXMLEmitter>();
    emitter->m_encoding = encoding;
    return emitter;
}

const char* VXMLEmitter::encodingName(int32_t encoding)
{
    switch (encoding) {
    case kVStringEncodingASCII:
        // ASCII is a subset of ISO 8859-1, so ASCII bytes read correctly under this name.
        return "iso-8859-1";
    case kEncodingUTF32:
    case kVStringEncodingUTF32BE:
    case kVStringEncodingUTF32LE:
        return "utf-32";
    case kVStringEncodingUTF16BE:
    // Both byte orders share one name; the declaration does not say which of them is used.
    case kVStringEncodingUTF16LE:
        return "utf-16";
    default:
        // An encoding number not listed above is declared as utf-8.
        return "utf-8";
    }
}

void VXMLEmitter::writeDeclaration()
{
    m_output->appendUTF8CString("<?xml version=\"1.0\" encoding=\"");
    m_output->appendUTF8CString(encodingName(m_encoding));
    m_output->appendUTF8CString("\"?>\n");
}

void VXMLEmitter::startElement(const VSmartPtr<VString>& name, const VDictionary* attributes, bool selfClosing)
{
    m_output->appendCharacter('<');
    m_output->appendString(name);
    if (attributes) {
        VSmartPtr<VEnumerator> keys = attributes->keyEnumerator();
        // Attributes come out in the enumerator's order, so callers should not count on a
        // particular one. A null dictionary writes the bare tag.
        while (VSmartPtr<VObject> key = keys->nextObject()) {
            VSmartPtr<VString> value = attributes->objectForKeyAsString(key.get());
            m_output->appendCharacter(' ');
            m_output->appendString(key.cast<VString>());
            m_output->appendUTF8CString("='");
            // Unescaped, a quote, "<" or "&" in a value would end the value
            // or break the document.
            m_output->appendString(escapedAttributeValue(value));
            m_output->appendCharacter('\'');
        }
    }
    if (selfClosing)
        m_output->appendCharacter('/');
    m_output->appendCharacter('>');
}

void VXMLEmitter::endElement(const VSmartPtr<VString>& name)
{
    m_output->appendUTF8CString("</");
    m_output->appendString(name);
    m_output->appendCharacter('>');
}

void VXMLEmitter::element(const VSmartPtr<VString>& name, const VDictionary* attributes)
{
    // Gives "<name></name>" rather than the self-closing form, which is only written through
    // startElement.
    startElement(name, attributes, false);
    endElement(name);
}

void VXMLEmitter::characters(const VSmartPtr<VString>& text)
{
    m_output->appendString(escapedText(text));
}

void VXMLEmitter::appendRaw(const VSmartPtr<VString>& text)
{
    // Nothing is escaped, so the text must already be well-formed markup.
    m_output->appendString(text);
}

VSmartPtr<VString> VXMLEmitter::string() const
{
    // This is the buffer itself, not a copy: later calls on the emitter also change the string
    // handed out here.
    return m_output;
}

VSmartPtr<VData> VXMLEmitter::data() const
{
    return m_output->dataUsingEncoding(m_encoding);
}

VSmartPtr<VString> VXMLEmitter::escapedText(const VSmartPtr<VString>& text)
{
    return replaceCharacters(text, false);
}

VSmartPtr<VString> VXMLEmitter::escapedAttributeValue(const VSmartPtr<VString>& value)
{
    return replaceCharacters(value, true);
}

V_REGISTER_CLASS(VXMLEmitter)
