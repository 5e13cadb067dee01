/*
 * Turns form parts into the bytes of a multipart body, and such a body back into parts. Writing
 * checks the head texts of all parts, draws a boundary that is absent from their data, then
 * appends head and data part by part. Reading walks from one delimiter to the next; in each
 * stretch it first fills the part's fields and then sets its bytes, because setData takes name and
 * file name out of the fields. A body that breaks this structure yields null as a whole, not the
 * parts read so far.
 */
#include "foundation/modules/HTTPProto/VMIMENode.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VRandom.h"

#include <cstring>

namespace {

constexpr uint64_t kBoundaryLength = 8;

VSmartPtr<VString> contentTypeKey()
{
    return VSTR("content-type");
}

VSmartPtr<VString> dispositionKey()
{
    return VSTR("content-disposition");
}

// Whether a text may stand inside the quoted or unquoted parts of a part head.
bool fitsPartHead(const VString* text)
{
    if (!text)
        return true;
    // A quote would end a quoted parameter early and a line break would start a new head line, so
    // one such character refuses the text.
    for (uint64_t i = 0; i < text->length(); ++i) {
        VUnichar character = text->characterAtIndex(i);
        if (character == '\r' || character == '\n' || character == '"')
            return false;
    }
    return true;
}

bool dataHolds(const VData* data, const char* needle, uint64_t length)
{
    if (!data || data->length() < length)
        return false;
    return data->rangeOfBytes(needle, length, 0).location != VNotFound;
}

// The offset of needle in bytes[from, end), or -1.
int64_t findBytes(const uint8_t* bytes, uint64_t from, uint64_t end, const std::string& needle)
{
    // The size test comes before the subtraction so that it cannot wrap: with end 3 and a needle
    // of 4 bytes the function returns without computing 3 - 4.
    if (needle.empty() || end < needle.size() || from > end - needle.size())
        return -1;
    const uint8_t* found = static_cast<const uint8_t*>(
        memmem(bytes + from, size_t(end - from), needle.data(), needle.size()));
    return found ? int64_t(found - bytes) : -1;
}

}

VMIMENode::VMIMENode()
    : m_fields(VMutableDictionary::dictionary())
{
}

VMIMENode::~VMIMENode() = default;

VSmartPtr<VMIMENode> VMIMENode::node()
{
    return newObject<VMIMENode>();
}

VSmartPtr<VMIMENode> VMIMENode::nodeWithName(const VSmartPtr<VString>& name, const VSmartPtr<VString>& text)
{
    VSmartPtr<VMIMENode> node = newObject<VMIMENode>();
    node->m_name = name;
    // Assigned directly and not through setData, which would replace the name just set with null,
    // as there is no content-disposition field yet. A null text becomes empty data.
    node->m_data = text ? text->dataUsingEncoding(kVStringEncodingUTF8) : VSmartPtr<VData>(VMutableData::data());
    node->setContentType(VSTR("text/plain; charset=utf-8"));
    return node;
}

void VMIMENode::setData(const VSmartPtr<VData>& data)
{
    m_data = data;
    // Overwrites what setName and setFilename stored, so call those after setData, and fill the
    // fields before it.
    m_name = dispositionParameter(VSTR("name"));
    m_filename = dispositionParameter(VSTR("filename"));
}

void VMIMENode::setContentType(const VSmartPtr<VString>& contentType)
{
    m_fields->setValueForKey(contentType, contentTypeKey());
}

void VMIMENode::setField(const VSmartPtr<VString>& name, const VSmartPtr<VString>& value)
{
    // The name is stored as given, while parseHeaderLines lowers its names; pass lower case here
    // if the accessors are to find the field.
    if (name)
        m_fields->setValueForKey(value, name);
}

VSmartPtr<VString> VMIMENode::contentType() const
{
    return m_fields->objectForKeyAsString(contentTypeKey().get());
}

VSmartPtr<VString> VMIMENode::dispositionParameter(const VSmartPtr<VString>& name) const
{
    VSmartPtr<VString> disposition = m_fields->objectForKeyAsString(dispositionKey().get());
    if (!disposition || !name)
        return nullptr;
    VSmartPtr<VMutableArray> pieces = disposition->componentsSeparatedByString(VSTR(";"));
    for (int64_t i = 0; pieces && i < pieces->count(); ++i) {
        const VString* raw = vCast<VString>(pieces->rawObjectAtIndex(i));
        if (!raw)
            continue;
        VSmartPtr<VMutableString> piece = raw->stringByTrimmingWhitespace();
        if (!piece->hasPrefix(name))
            continue;
        // The name, the equals sign and the opening quote come before the
        // value; the closing quote is the last character.
        uint64_t start = name->length() + 2;
        // For name="file" the piece has 11 characters and start is 6, so 11 - 1 - 6 = 4 characters
        // are taken. The shortest piece accepted is name="" with 7, which gives an empty text.
        if (piece->length() < start + 1)
            return nullptr;
        return piece->substringWithRange(start, piece->length() - 1 - start);
    }
    return nullptr;
}

void VMIMENode::parseHeaderLines(const VSmartPtr<VString>& head)
{
    if (!head)
        return;
    VSmartPtr<VMutableArray> lines = head->componentsSeparatedByString(VSTR("\r\n"));
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (!line || line->length() == 0)
            return;
        VRange colon = line->rangeOfString(VSTR(":"));
        if (colon.location == VNotFound)
            return;
        // In "Content-Type: text/plain" the colon is at 12: the first 12 characters, lowered, are
        // the key, and the value is trimmed from 13 on.
        VSmartPtr<VMutableString> key = line->substringToIndex(colon.location)->lowercaseString();
        VSmartPtr<VMutableString> value = line->substringFromIndex(colon.location + 1)->stringByTrimmingWhitespace();
        m_fields->setObjectForKey(value, key);
    }
}

VSmartPtr<VMutableData> writeMultipartBody(const VArray* parts, VSmartPtr<VString>* boundaryOut)
{
    if (!parts)
        return nullptr;
    // All parts are checked before anything is written, so the later loops can use the result of
    // the cast without testing it again.
    for (int64_t i = 0; i < parts->count(); ++i) {
        const VMIMENode* part = vCast<VMIMENode>(parts->rawObjectAtIndex(i));
        if (!part)
            return nullptr;
        if (!fitsPartHead(part->name().get()) || !fitsPartHead(part->filename().get())
            || !fitsPartHead(part->contentType().get()))
            return nullptr;
    }

    char boundary[kBoundaryLength + 1] = {};
    for (;;) {
        for (uint64_t i = 0; i < kBoundaryLength; ++i)
            boundary[i] = char('a' + VRandom::random() % 25);
        // A boundary that occurs in the data is drawn again, since the reader could end the part
        // there. The eight letters are searched alone, which is stricter than looking for the
        // whole delimiter.
        bool seen = false;
        for (int64_t i = 0; i < parts->count() && !seen; ++i)
            seen = dataHolds(vCast<VMIMENode>(parts->rawObjectAtIndex(i))->data().get(), boundary, kBoundaryLength);
        if (!seen)
            break;
    }

    VSmartPtr<VMutableData> body = VMutableData::data();
    for (int64_t i = 0; i < parts->count(); ++i) {
        const VMIMENode* part = vCast<VMIMENode>(parts->rawObjectAtIndex(i));
        VSmartPtr<VMutableString> head = VMutableString::string();
        if (i > 0)
            head->appendCString("\r\n");
        head->appendCString("--");
        head->appendCString(boundary);
        head->appendCString("\r\nContent-Disposition: form-data; name=\"");
        // A missing name is written as name="", while a missing file name leaves its parameter
        // out. The text before Content-Type supplies the closing quote in both cases.
        if (part->name())
            head->appendString(part->name());
        if (part->filename()) {
            head->appendCString("\"; filename=\"");
            head->appendString(part->filename());
        }
        head->appendCString("\"\r\nContent-Type: ");
        if (VSmartPtr<VString> type = part->contentType())
            head->appendString(type);
        head->appendCString("\r\n\r\n");
        // As bytes, not as a C string: a NUL in a name must not cut the head.
        if (VSmartPtr<VData> headBytes = head->dataUsingEncoding(kVStringEncodingUTF8))
            body->appendData(headBytes.get());
        if (VSmartPtr<VData> data = part->data())
            body->appendData(data.get());
    }
    // The line break in front belongs to the delimiter, not to the last part's data; the reader's
    // separator includes it for the same reason.
    std::string closing = std::string("\r\n--") + boundary + "--\r\n\r\n";
    body->appendBytes(closing.data(), closing.size());
    if (boundaryOut)
        *boundaryOut = VString::stringWithCString(boundary);
    return body;
}

VSmartPtr<VMutableArray> parseMultipartBody(const VData* body, const VString* boundary)
{
    if (!body || !boundary)
        return nullptr;
    const char* boundaryText = boundary->cStringUsingEncoding(kVStringEncodingASCII);
    if (!boundaryText)
        return nullptr;
    const std::string delimiter = std::string("--") + boundaryText;
    const std::string separator = "\r\n" + delimiter;
    const uint8_t* bytes = body->bytes();
    const uint64_t length = body->length();
    if (length < delimiter.size() || memcmp(bytes, delimiter.data(), delimiter.size()) != 0)
        return nullptr;

    VSmartPtr<VMutableArray> parts = VMutableArray::array();
    uint64_t position = delimiter.size();
    for (;;) {
        int64_t next = findBytes(bytes, position, length, separator);
        if (next < 0)
            return nullptr;
        int64_t headEnd = findBytes(bytes, position, length, "\r\n\r\n");
        // The head and its empty line lie wholly before the separator.
        if (headEnd < 0 || uint64_t(headEnd) + 4 > uint64_t(next) || uint64_t(headEnd) + 4 < position + 2)
            return nullptr;
        // Skips the CR LF that ends the delimiter line. In a part without fields headEnd equals
        // position: the head is then only the second CR LF, and the data starts at position + 4.
        uint64_t headStart = position + 2;
        uint64_t dataStart = uint64_t(headEnd) + 4;
        // Part heads are ASCII; UTF-8 is read as well, since the writer
        // emits names in UTF-8. A head that is neither makes the body invalid.
        VSmartPtr<VString> head = VString::stringWithBytes(bytes + headStart, dataStart - headStart,
            kVStringEncodingUTF8);
        if (!head)
            return nullptr;
        VSmartPtr<VMIMENode> part = VMIMENode::node();
        part->parseHeaderLines(head);
        part->setData(VData::dataWithBytes(bytes + dataStart, uint64_t(next) - dataStart));
        parts->addObject(part);
        // Unless two dashes and CR LF follow the separator, the loop reads another part, and
        // running out of separators gives null. Bytes after the closing line are ignored.
        position = uint64_t(next) + separator.size();
        if (length - position >= 4 && memcmp(bytes + position, "--\r\n", 4) == 0)
            return parts;
    }
}

V_REGISTER_CLASS(VMIMENode)
