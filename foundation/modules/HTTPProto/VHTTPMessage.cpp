/*
 * Builds, parses and writes one HTTP request or response. While parsing, parseBytes collects a
 * line in m_lineBuffer, parseLine reads it according to m_phase, endOfHead decides whether a body
 * follows, and complete turns the parsing kind into the finished kind. The stream readers feed the
 * same parser from a VInputStream. For output, headString writes the start line and fields,
 * serializedData adds the body, and description shows the head with the values of login and cookie
 * fields hidden.
 */
#include "foundation/modules/HTTPProto/VHTTPMessage.h"

#include "foundation/base/VEnumerator.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VInputStream.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/text/VString.h"

#include <cstring>
#include <string>

namespace {

constexpr const char* kModule = "VHTTPMessage";

// A line break would end a head line early and let the rest pass for further
// lines; a NUL ends the text early for any reader that takes it as a C string.
bool hasLineBreak(const VString* text)
{
    // A part that was not set has nothing to refuse; appendPart writes nothing for it.
    if (!text)
        return false;
    for (uint64_t i = 0; i < text->length(); ++i) {
        VUnichar c = text->characterAtIndex(i);
        if (c == '\r' || c == '\n' || c == 0)
            return true;
    }
    return false;
}

// A decimal too large for the parser's integers: optional white space and
// sign around digits only.
bool isDecimal(const VString* text)
{
    // Asked by endOfHead after the integer parser has failed, to tell a number that is too large
    // from text that is no number: "99999999999999999999" gives true, "12a" gives false.
    uint64_t i = 0;
    uint64_t end = text->length();
    while (i < end && (text->characterAtIndex(i) == ' ' || text->characterAtIndex(i) == '\t'))
        ++i;
    while (end > i && (text->characterAtIndex(end - 1) == ' ' || text->characterAtIndex(end - 1) == '\t'))
        --end;
    if (i < end && (text->characterAtIndex(i) == '+' || text->characterAtIndex(i) == '-'))
        ++i;
    // Blank text or a lone sign has no digits left and is not a number.
    if (i == end)
        return false;
    for (; i < end; ++i) {
        VUnichar c = text->characterAtIndex(i);
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// An unset part is left out but headString still writes the spaces around it. A response without a
// reason thus keeps its second space, which parseStartLine needs.
void appendPart(VMutableString* head, const VSmartPtr<VString>& part)
{
    if (part)
        head->appendString(part);
}

}

VHTTPMessage::VHTTPMessage(int32_t kind)
    : m_kind(kind)
    , m_body(VMutableData::data())
    , m_header(VHTTPHeader::header())
{
    // Only the parsing kinds get a line buffer. Code that uses it must first know that the message
    // is being parsed, as parseBytes does.
    if (kind == kKindParsingRequest || kind == kKindParsingResponse)
        m_lineBuffer = VMutableData::data();
}

VHTTPMessage::~VHTTPMessage() = default;

VSmartPtr<VHTTPMessage> VHTTPMessage::messageForBuildingRequest(const VSmartPtr<VString>& method,
    const VSmartPtr<VString>& target, const VSmartPtr<VString>& version)
{
    VSmartPtr<VHTTPMessage> message = newObject<VHTTPMessage>(kKindRequest);
    message->m_method = method;
    message->m_target = target;
    message->m_version = version;
    return message;
}

VSmartPtr<VHTTPMessage> VHTTPMessage::messageForBuildingResponse(int32_t statusCode, const VSmartPtr<VString>& reason,
    const VSmartPtr<VString>& version)
{
    VSmartPtr<VHTTPMessage> message = newObject<VHTTPMessage>(kKindResponse);
    message->m_statusCode = statusCode;
    message->m_reason = reason;
    message->m_version = version;
    return message;
}

VSmartPtr<VHTTPMessage> VHTTPMessage::messageForParsingRequest()
{
    return newObject<VHTTPMessage>(kKindParsingRequest);
}

VSmartPtr<VHTTPMessage> VHTTPMessage::messageForParsingResponse()
{
    return newObject<VHTTPMessage>(kKindParsingResponse);
}

void VHTTPMessage::setHeader(const VSmartPtr<VHTTPHeader>& header)
{
    // The message keeps its own copy, so later changes to the caller's header do not reach it.
    // Null resets to an empty header.
    m_header = header ? header->copyHeader() : VHTTPHeader::header();
}

void VHTTPMessage::setBody(const VSmartPtr<VData>& body)
{
    // While a message is being parsed its body belongs to the parser, and the call is ignored;
    // once complete has changed the kind, a new body is accepted. Content-Length is not adjusted
    // here or in serializedData.
    if (!body || m_kind == kKindParsingRequest || m_kind == kKindParsingResponse)
        return;
    m_body = VMutableData::dataWithBytes(body->bytes(), body->length());
}

VSmartPtr<VString> VHTTPMessage::headString() const
{
    bool response = m_kind == kKindParsingResponse || m_kind == kKindResponse;
    // During parsing a head can be written as soon as its last line is in, even if the body is
    // still arriving.
    if ((m_kind == kKindParsingRequest || m_kind == kKindParsingResponse) && !isHeadComplete())
        return nullptr;

    // A line break inside any part would end the line early and let the rest
    // of that part pass for further header lines or a message of its own.
    if (hasLineBreak(m_version.get()) || (response ? hasLineBreak(m_reason.get())
                                                   : hasLineBreak(m_method.get()) || hasLineBreak(m_target.get()))) {
        logMessage(kModule, this, 3, "refusing a line break or NUL in the start line");
        return nullptr;
    }

    VSmartPtr<VMutableString> head = VMutableString::string();
    if (response) {
        appendPart(head.get(), m_version);
        head->appendCString(" ");
        head->appendString(VString::stringWithCStringFormat("%d", m_statusCode));
        head->appendCString(" ");
        appendPart(head.get(), m_reason);
    } else {
        appendPart(head.get(), m_method);
        head->appendCString(" ");
        appendPart(head.get(), m_target);
        head->appendCString(" ");
        appendPart(head.get(), m_version);
    }
    head->appendCString("\r\n");

    VSmartPtr<VMutableDictionary> fields = m_header->fields();
    VSmartPtr<VEnumerator> keys = fields->keyEnumerator();
    while (VSmartPtr<VObject> key = keys->nextObject()) {
        VString* name = vCast<VString>(key.get());
        // Each field writes its own value: two spellings of one name are two
        // fields with two values.
        VSmartPtr<VString> value = fields->stringForKey(key.get());
        // A key or value that is not a string is left out rather than failing the whole head.
        if (!name || !value)
            continue;
        if (hasLineBreak(name) || hasLineBreak(value.get())) {
            logMessage(kModule, this, 3, "refusing a line break or NUL in a header field");
            return nullptr;
        }
        head->appendString(name);
        head->appendCString(": ");
        head->appendString(value);
        head->appendCString("\r\n");
    }
    // The empty line ends the head and is written even when there are no fields.
    head->appendCString("\r\n");
    return head->copyAsString();
}

VSmartPtr<VData> VHTTPMessage::serializedData() const
{
    VSmartPtr<VString> head = headString();
    // A head that is incomplete or was refused gives no data at all, so a body is not sent without
    // its head.
    if (!head)
        return nullptr;
    VSmartPtr<VData> headData = head->dataUsingEncoding(kVStringEncodingUTF8);
    if (!headData || !m_body || m_body->length() == 0)
        return headData;
    VSmartPtr<VMutableData> data = VMutableData::dataWithCapacity(headData->length() + m_body->length());
    data->appendData(headData.get());
    data->appendData(m_body.get());
    return data;
}

void VHTTPMessage::complete()
{
    // Changing the kind closes the parser, since parseBytes refuses finished kinds, and opens
    // setBody. The phase has to change too, because the loop in parseBytes stops on it.
    m_phase = kPhaseDone;
    if (m_kind == kKindParsingRequest)
        m_kind = kKindRequest;
    else if (m_kind == kKindParsingResponse)
        m_kind = kKindResponse;
    if (m_lineBuffer)
        m_lineBuffer->setLength(0);
}

void VHTTPMessage::finishBody()
{
    // Ends the message at whatever has arrived, so the body may be shorter than Content-Length
    // announced.
    complete();
}

VResult VHTTPMessage::parseBytes(const void* bytes, uint64_t length, uint64_t* taken, bool headOnly)
{
    uint64_t offset = 0;
    VResult result = kVResultOK;
    const uint8_t* input = static_cast<const uint8_t*>(bytes);
    // This test must come before the loop: a message built from parts has no line buffer to append
    // to. It also stops further bytes from being added to a finished message.
    if (m_kind == kKindRequest || m_kind == kKindResponse) {
        if (taken)
            *taken = 0;
        return kVResultFail;
    }
    if (!input)
        length = 0;

    while (true) {
        if (m_phase == kPhaseStartLine || m_phase == kPhaseHeaderLines) {
            if (offset >= length)
                break;
            const uint8_t* start = input + offset;
            uint64_t available = length - offset;
            // The search is for the line feed alone. A carriage return stays in the buffer for
            // parseLine to strip, so a "\r\n" split between two calls is still read as one line
            // end.
            const void* lineFeed = memchr(start, '\n', size_t(available));
            uint64_t lineLength = lineFeed ? uint64_t(static_cast<const uint8_t*>(lineFeed) - start) : available;
            // Every line is bounded, whether it arrives in pieces or whole.
            if (m_lineBuffer->length() + lineLength > kMaxLineLength) {
                result = kVResultHTTPHeadTooLarge;
                break;
            }
            m_lineBuffer->appendBytes(start, lineLength);
            // No line end yet: the input counts as taken and waits in the buffer for the next
            // call.
            if (!lineFeed) {
                offset = length;
                break;
            }
            // The extra one steps over the line feed, which is not stored.
            offset += lineLength + 1;
            result = parseLine(m_lineBuffer->bytes(), m_lineBuffer->length());
            // Emptied before the result is looked at, so text of this line cannot run into the
            // next one.
            m_lineBuffer->setLength(0);
            if (result < 0)
                break;
            // Goes round again with the phase parseLine may have changed, so one call can read
            // several lines and move straight on to the body.
            continue;
        }
        if (m_phase == kPhaseBody) {
            // Stops before the first body byte and leaves the phase at the body, even for a length
            // of zero; a later call without headOnly finishes it.
            if (headOnly)
                break;
            uint64_t available = length - offset;
            // Takes no more than the message still needs: with 10 bytes left and 4 available it
            // takes 4 and leaves 6; with 25 available it takes 10 and the other 15 stay with the
            // caller.
            uint64_t chunk = available < uint64_t(m_remainingBody) ? available : uint64_t(m_remainingBody);
            if (chunk) {
                m_body->appendBytes(input + offset, chunk);
                offset += chunk;
                m_remainingBody -= int64_t(chunk);
            }
            // Tested even when no byte was copied, so "Content-Length: 0" completes in the same
            // call that ends the head.
            if (m_remainingBody == 0)
                complete();
            break;
        }
        // Reached when the head ended without a Content-Length. The bytes after it are left
        // untaken, as they are not part of this message.
        break;
    }
    // Set on failure too. After a line that was refused by parseLine the count includes that line;
    // after one that was too long it stops where that line began in this input.
    if (taken)
        *taken = offset;
    return result;
}

VResult VHTTPMessage::parseLine(const uint8_t* bytes, uint64_t length)
{
    // Limiting the line to ASCII makes one byte one character, which lets the colon's byte offset
    // below serve as a character index.
    for (uint64_t i = 0; i < length; ++i) {
        if (bytes[i] > 127)
            return kVResultFail;
    }
    while (length && (bytes[length - 1] == '\r' || bytes[length - 1] == '\n'))
        --length;
    // A carriage return that does not end the line is read as a line end by
    // some peers and not by others, which is how a second message is slipped
    // past the first one's reader.
    if (length && memchr(bytes, '\r', size_t(length)))
        return kVResultFail;
    // A NUL cuts a name or value short for every reader that takes it as a C
    // string, so two readers of the same head would see different fields.
    if (length && memchr(bytes, 0, size_t(length)))
        return kVResultFail;

    VSmartPtr<VString> line = VString::stringWithBytes(bytes, length, kVStringEncodingASCII);
    if (!line)
        return kVResultFail;

    // This comes before the empty-line test, so an empty first line is judged as a start line and
    // fails for want of spaces.
    if (m_phase == kPhaseStartLine)
        return parseStartLine(line);

    if (length == 0)
        return endOfHead();

    // The empty line that ends the head is not counted, and exactly kMaxHeaderLines fields are
    // still accepted.
    if (++m_headerLines > kMaxHeaderLines)
        return kVResultHTTPHeadTooLarge;
    const void* colon = memchr(bytes, ':', size_t(length));
    if (!colon)
        return kVResultFail;
    // The first colon divides the line: "Host: a:80" gives "Host" and, after trimming, "a:80".
    uint64_t nameLength = uint64_t(static_cast<const uint8_t*>(colon) - bytes);
    VSmartPtr<VString> name = line->substringToIndex(nameLength);
    VSmartPtr<VString> value = line->substringFromIndex(nameLength + 1)->stringByTrimmingWhitespace()->copyAsString();
    m_header->addValue(name, value);
    // addValue joins repeated fields with ", ", and expiry dates contain commas themselves, so
    // joined cookies could not be told apart again. The values are therefore also kept one by one,
    // whatever the letter case of the name; 10 is the length of "Set-Cookie".
    if (name->length() == 10 && name->compareWithOptions(VSTR("Set-Cookie"), kVStringCompareCaseInsensitive) == 0) {
        if (!m_setCookieValues)
            m_setCookieValues = VMutableArray::array();
        m_setCookieValues->addObject(value);
    }
    return kVResultOK;
}

VResult VHTTPMessage::parseStartLine(const VSmartPtr<VString>& line)
{
    VRange first = line->rangeOfString(VSTR(" "));
    if (first.location == VNotFound)
        return kVResultFail;
    uint64_t afterFirst = first.location + 1;
    // Traced with "HTTP/1.1 404 Not Found": the first space is at 8, the search resumes at 9 and
    // finds the second at 12, so the middle is "404" and the rest, inner space included, is "Not
    // Found".
    VRange second = line->rangeOfString(VSTR(" "), 0, afterFirst, line->length() - afterFirst);
    if (second.location == VNotFound)
        return kVResultFail;
    VSmartPtr<VString> head = line->substringToIndex(first.location);
    VSmartPtr<VString> middle = line->substringWithRange(afterFirst, second.location - afterFirst);
    VSmartPtr<VString> rest = line->substringFromIndex(second.location + 1);
    if (m_kind == kKindParsingRequest) {
        m_method = head;
        m_target = middle;
        m_version = rest;
    } else {
        m_version = head;
        m_statusCode = middle->intValue();
        m_reason = rest;
    }
    // Moved on only after both spaces were found; a refused start line leaves the phase unchanged.
    m_phase = kPhaseHeaderLines;
    return kVResultOK;
}

VResult VHTTPMessage::endOfHead()
{
    // Looked up without regard to case, as peers spell the name differently. Without the field the
    // message ends with its head and has an empty body.
    VSmartPtr<VString> text = m_header->valueForName(VSTR("Content-Length"));
    if (!text) {
        complete();
        return kVResultOK;
    }
    int64_t value = 0;
    VResult parsed = text->getLongLongValue(&value);
    // A decimal beyond 64 bits is reported as too large, like the range check below; other text is
    // a plain failure.
    if (parsed < 0)
        return isDecimal(text.get()) ? VResult(kVResultHTTPContentLengthTooLarge) : VResult(kVResultFail);
    // The largest length accepted is 4294967295.
    if (value < 0 || value >= (int64_t(1) << 32))
        return kVResultHTTPContentLengthTooLarge;
    m_remainingBody = value;
    m_phase = kPhaseBody;
    return kVResultOK;
}

VResult VHTTPMessage::readFromStream(const VSmartPtr<VInputStream>& stream)
{
    if (!stream)
        return kVResultFail;
    while (!isHeadComplete()) {
        // One byte at a time, because the end of the head is not known in advance: a larger read
        // could take body bytes, or the next message, out of the stream. A message without a body
        // is complete when this returns.
        uint8_t byte = 0;
        uint64_t count = 0;
        VResult result = stream->readFully(&byte, 1, &count);
        if (V_FAILED(result))
            return result;
        result = parseBytes(&byte, 1, nullptr, false);
        if (V_FAILED(result))
            return result;
    }
    return kVResultOK;
}

VResult VHTTPMessage::readMessageFromStream(const VSmartPtr<VInputStream>& stream)
{
    if (isComplete())
        return kVResultOK;
    V_RETURN_IF_FAILED(readFromStream(stream));
    // The body's length is known, so it is read in exact pieces rather than
    // byte by byte; nothing after it is consumed either way.
    uint8_t buffer[16384];
    while (!isComplete()) {
        // A body of 40000 bytes is read as 16384, 16384 and 7232. The chunk is 0 if an earlier
        // head-only parse stopped at an empty body; nothing is read then, and parseBytes just
        // completes the message.
        uint64_t chunk = uint64_t(m_remainingBody) < sizeof(buffer) ? uint64_t(m_remainingBody) : sizeof(buffer);
        uint64_t count = 0;
        if (chunk) {
            VResult result = stream->readFully(buffer, chunk, &count);
            if (V_FAILED(result))
                return result;
        }
        VResult result = parseBytes(buffer, chunk, nullptr, false);
        if (V_FAILED(result))
            return result;
    }
    return kVResultOK;
}

VSmartPtr<VString> VHTTPMessage::describeSerialized(const VData* data)
{
    if (!data)
        return nullptr;
    const char* bytes = reinterpret_cast<const char*>(data->bytes());
    size_t length = size_t(data->length());
    // The body is checked along with the head, so one byte above 127 anywhere gives null instead
    // of a partial description.
    for (size_t i = 0; i < length; ++i) {
        if (uint8_t(bytes[i]) > 127)
            return nullptr;
    }
    std::string text(bytes, length);
    size_t headEnd = text.find("\r\n\r\n");
    size_t bodyLength = 0;
    if (headEnd != std::string::npos) {
        bodyLength = length - (headEnd + 4);
        // Keeps the head with its blank line; the body is reported by its size alone. If no blank
        // line is found, the whole text is treated as head lines.
        text.resize(headEnd + 4);
    }
    static const char* const kHidden[] = { "authorization", "proxy-authorization", "cookie", "set-cookie" };
    std::string described;
    size_t position = 0;
    while (position < text.size()) {
        size_t lineEnd = text.find("\r\n", position);
        size_t next = lineEnd == std::string::npos ? text.size() : lineEnd + 2;
        std::string line = text.substr(position, (lineEnd == std::string::npos ? text.size() : lineEnd) - position);
        size_t colon = line.find(':');
        if (position && colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // The names in kHidden are lowercase, so the field name is lowered before comparing.
            // The line keeps its own spelling: "Cookie: a=1" becomes "Cookie: <hidden>".
            for (char& c : name)
                c = char(tolower(uint8_t(c)));
            for (const char* hidden : kHidden) {
                if (name == hidden) {
                    line = line.substr(0, colon) + ": <hidden>";
                    break;
                }
            }
        }
        described += line;
        if (lineEnd != std::string::npos)
            described += "\r\n";
        position = next;
    }
    if (bodyLength)
        described += "<" + std::to_string(bodyLength) + " bytes of body>";
    return VString::stringWithBytes(described.data(), described.size(), kVStringEncodingASCII);
}

VSmartPtr<VString> VHTTPMessage::description() const
{
    VSmartPtr<VString> head = headString();
    // An unfinished or refused head, or one with characters outside ASCII, falls through to the
    // plain class name below, so a description is given in those cases too.
    if (head) {
        VSmartPtr<VData> data = head->dataUsingEncoding(kVStringEncodingUTF8);
        if (VSmartPtr<VString> described = describeSerialized(data.get()))
            return described;
    }
    return VString::stringWithCString("VHTTPMessage");
}
