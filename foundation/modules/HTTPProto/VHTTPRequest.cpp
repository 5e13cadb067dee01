/*
 * Builds HTTP requests from a URL or a parsed message, writes them back out as bytes and reads
 * form parameters from them. The factories pass through initWithURL to one constructor, which
 * gives each request its own header and part list. serializedMessage moves the fields into a
 * VHTTPMessage, which writes the bytes. A non-null part list takes the place of the plain body,
 * both there and in parameters. On a mutable request the "Content-Type" field has to be in the
 * header before setBody is called, because setBody reads it to decide whether to split the body
 * into parts.
 */
#include "foundation/modules/HTTPProto/VHTTPRequest.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNull.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/modules/HTTPProto/VMIMENode.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

namespace {

// Makes the header for a request that was created without one. Host "example.com" with port 8080
// gives "example.com:8080"; a URL that reports no port gives the bare host, and a missing URL or
// host leaves the header empty.
VSmartPtr<VHTTPHeader> headerWithHost(const VSmartPtr<VURL>& url)
{
    VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
    if (!url || !url->host())
        return header;
    VSmartPtr<VMutableString> host = VMutableString::stringWithString(url->host());
    if (VSmartPtr<VNumber> port = url->port())
        host->appendString(VString::stringWithCStringFormat(":%d", port->intValue()));
    header->setValue(VSTR("Host"), host->copyAsString());
    return header;
}

// The request gets a list of its own, so addMIMEPart does not grow the caller's array. Null stays
// null on purpose: even an empty list would switch serializedMessage to a multipart body.
VSmartPtr<VMutableArray> copyOfParts(const VSmartPtr<VArray>& parts)
{
    return parts ? VMutableArray::arrayWithArray(parts.get()) : VSmartPtr<VMutableArray>();
}

}

// A header that is passed in is taken as it stands, so no "Host" is added to it; the field is
// derived from the URL just for a null header.
VHTTPRequest::VHTTPRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method,
    const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header, const VSmartPtr<VData>& body,
    const VSmartPtr<VArray>& parts)
    : m_url(url)
    , m_method(method)
    , m_version(version)
    , m_header(header ? header->copyHeader() : headerWithHost(url))
    , m_body(body)
    , m_MIMEParts(copyOfParts(parts))
{
}

VHTTPRequest::~VHTTPRequest() = default;

VSmartPtr<VHTTPRequest> VHTTPRequest::requestWithURL(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method)
{
    return initWithURL(url, method ? method : VSmartPtr<VString>(VSTR("GET")), VSTR("HTTP/1.1"), nullptr, nullptr);
}

VSmartPtr<VHTTPRequest> VHTTPRequest::initWithURL(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method,
    const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header, const VSmartPtr<VData>& body,
    const VSmartPtr<VArray>& parts)
{
    return newObject<VHTTPRequest>(url, method, version, header, body, parts);
}

// The inverse of serializedMessage for a message that was read. The steps give up with null as
// soon as no URL can be formed.
VSmartPtr<VHTTPRequest> VHTTPRequest::requestWithMessage(const VSmartPtr<VHTTPMessage>& message)
{
    if (!message)
        return nullptr;
    if (message->kind() != VHTTPMessage::kKindParsingRequest && message->kind() != VHTTPMessage::kKindRequest)
        return nullptr;
    VSmartPtr<VString> target = message->target();
    if (!target)
        return nullptr;
    VSmartPtr<VURL> url;
    if (target->hasPrefix(VSTR("http://")) || target->hasPrefix(VSTR("https://"))) {
        url = VURL::URLWithString(target);
    } else {
        VSmartPtr<VString> host = message->header()->valueForName(VSTR("Host"));
        if (!host)
            return nullptr;
        VSmartPtr<VMutableString> text = VMutableString::stringWithCString("http://");
        text->appendString(host);
        text->appendString(target);
        url = VURL::URLWithString(text->copyAsString());
    }
    if (!url)
        return nullptr;
    // Stays null when the message has no body, so the request has no body either, rather than an
    // empty one.
    VSmartPtr<VData> body;
    if (VSmartPtr<VMutableData> parsed = message->body())
        body = VData::dataWithBytes(parsed->bytes(), parsed->length());
    // No parts are passed, so a multipart body stays plain bytes here; splitting is left to
    // VMutableHTTPRequest::setBody.
    return initWithURL(url, message->method(), message->version(), message->header(), body);
}

// Chooses the target, then sets the plain body, then the parts. The parts come last so that their
// body, type and length replace whatever the plain body put in place.
VSmartPtr<VData> VHTTPRequest::serializedMessage(bool absoluteForm) const
{
    VSmartPtr<VString> target;
    // CONNECT names a host and port instead of a path, so absoluteForm has no effect in this
    // branch.
    if (m_method && m_method->compareWithOptions(VSTR("CONNECT"), kVStringCompareCaseInsensitive) == 0
        && m_method->length() == 7) {
        VSmartPtr<VMutableString> authority = VMutableString::string();
        if (m_url && m_url->host())
            authority->appendString(m_url->host());
        // The target of a CONNECT needs a port, so the scheme's default fills in for a URL without
        // one: host "h" under https gives "h:443".
        VSmartPtr<VNumber> port = m_url ? m_url->port() : nullptr;
        if (!port && m_url)
            port = VURL::defaultPortForScheme(m_url->scheme());
        if (port)
            authority->appendString(VString::stringWithCStringFormat(":%d", port->intValue()));
        target = authority->copyAsString();
    } else if (m_url) {
        target = absoluteForm ? VSmartPtr<VString>(m_url->absoluteString()) : VSmartPtr<VString>(m_url->requestString());
    }

    VSmartPtr<VHTTPMessage> message = VHTTPMessage::messageForBuildingRequest(m_method, target, m_version);
    message->setHeader(m_header);
    if (m_body) {
        message->setBody(m_body);
        // A declared length below 1, or one equal to the real length, is written as the real
        // length: 0 declared for 5 bytes becomes 5. A different positive value stays as declared
        // and is logged.
        int64_t declared = message->header()->contentLength();
        uint64_t length = m_body->length();
        if (declared < 1 || uint64_t(declared) == length)
            message->header()->setContentLength(int64_t(length));
        else
            logMessage("VHTTPRequest", this, 3, "mismatched content length %lld vs %llu", (long long)declared,
                (unsigned long long)length);
    }
    if (m_MIMEParts) {
        VSmartPtr<VString> boundary;
        // Writing the parts also yields the boundary, so this has to run before the content type
        // can be composed. Both must carry the same boundary or the receiver cannot split the
        // body.
        VSmartPtr<VMutableData> multipart = writeMultipartBody(m_MIMEParts.get(), &boundary);
        if (!multipart)
            return nullptr;
        message->setBody(multipart);
        message->header()->setContentType(VSTR("multipart/form-data; boundary=")->stringByAppendingString(boundary));
        message->header()->setContentLength(int64_t(multipart->length()));
    }
    return message->serializedData();
}

// Serializes the complete request, body and parts included, so it costs about as much as preparing
// it for sending. The class name stands in when no text comes back.
VSmartPtr<VString> VHTTPRequest::description() const
{
    VSmartPtr<VData> data = serializedMessage(false);
    VSmartPtr<VString> text = VHTTPMessage::describeSerialized(data.get());
    return text ? text : VString::stringWithCString("VHTTPRequest");
}

// Going through the constructor gives the copy its own header and part list. The peer endpoint is
// not among the arguments, so the copy starts without one.
VSmartPtr<VObject> VHTTPRequest::copy() const
{
    return initWithURL(m_url, m_method, m_version, m_header, m_body, m_MIMEParts);
}

// VHTTPSimpleConnection::sendRequest relies on this copy to set its own header fields without
// changing the caller's request.
VSmartPtr<VObject> VHTTPRequest::mutableCopy() const
{
    return VMutableHTTPRequest::initWithURL(m_url, m_method, m_version, m_header, m_body, m_MIMEParts);
}

// Rewrites the text first and removes the escapes in one go at the end. A "+" has to become a
// blank before that, or the plus spelled by "%2B" would turn into a blank too: "a+b%2Bc" gives "a
// b+c".
VSmartPtr<VString> VHTTPRequest::decodeFormComponent(const VSmartPtr<VString>& text)
{
    if (!text)
        return nullptr;
    VSmartPtr<VMutableString> prepared = VMutableString::string();
    const uint64_t length = text->length();
    for (uint64_t i = 0; i < length; ++i) {
        VUnichar character = text->characterAtIndex(i);
        if (character == '+') {
            prepared->appendCharacter(' ');
        } else if (character == '%' && i + 2 < length) {
            prepared->appendCharacter('%');
            for (uint64_t k = 1; k <= 2; ++k) {
                VUnichar digit = text->characterAtIndex(i + k);
                prepared->appendCharacter(digit >= 'A' && digit <= 'Z' ? VUnichar(digit + 32) : digit);
            }
            // Together with the loop's own step this lands on the character after the escape.
            i += 2;
        } else {
            prepared->appendCharacter(character);
        }
    }
    return prepared->stringByRemovingPercentEscapes(kVStringEncodingUTF8);
}

VSmartPtr<VMutableDictionary> VHTTPRequest::parameters() const
{
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    VSmartPtr<VString> text = m_url ? m_url->query() : nullptr;
    // The content type is not looked at: the body of a "POST" without parts is read as a form if
    // it decodes as UTF-8.
    if (m_method && m_method->compareCString("POST") == 0 && !m_MIMEParts && m_body) {
        VSmartPtr<VString> form = VString::stringWithData(m_body, kVStringEncodingUTF8);
        // The form goes after the query, so its values win: query "a=1" and form "a=2" give
        // "a=1&a=2", and "a" ends up as "2".
        if (form)
            text = text ? text->stringByAppendingString(VSTR("&"))->stringByAppendingString(form) : form;
    }
    if (text && text->length() > 0) {
        VSmartPtr<VMutableArray> pieces = text->componentsSeparatedByString(VSTR("&"));
        for (int64_t i = 0; pieces && i < pieces->count(); ++i) {
            const VString* piece = vCast<VString>(pieces->rawObjectAtIndex(i));
            if (!piece)
                continue;
            // The split comes before the decoding, so an escaped "%3D" stays inside its key or
            // value. The first "=" divides the piece: "a=b=c" is key "a" with value "b=c".
            VRange equals = piece->rangeOfString(VSTR("="));
            if (equals.location == VNotFound) {
                // A piece whose escapes spell no text has no key to go under.
                if (VSmartPtr<VString> key = decodeFormComponent(VSmartPtr<VString>(const_cast<VString*>(piece))))
                    result->setObjectForKey(VNull::null(), key);
                continue;
            }
            VSmartPtr<VString> key = decodeFormComponent(piece->substringToIndex(equals.location));
            VSmartPtr<VString> value = decodeFormComponent(piece->substringFromIndex(equals.location + 1));
            // A piece is dropped when either side does not decode.
            if (key && value)
                result->setObjectForKey(value, key);
        }
    }
    for (int64_t i = 0; m_MIMEParts && i < m_MIMEParts->count(); ++i) {
        VMIMENode* part = vCast<VMIMENode>(m_MIMEParts->rawObjectAtIndex(i));
        if (!part || !part->name())
            continue;
        if (part->filename()) {
            result->setObjectForKey(VSmartPtr<VMIMENode>(part), part->name());
        } else {
            // A text part without data counts as an empty string, while one whose bytes are not
            // UTF-8 is left out.
            VSmartPtr<VData> data = part->data();
            VSmartPtr<VString> value = data ? VString::stringWithData(data, kVStringEncodingUTF8)
                                            : VSmartPtr<VString>(VString::string());
            if (value)
                result->setObjectForKey(value, part->name());
        }
    }
    return result;
}

VMutableHTTPRequest::VMutableHTTPRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method,
    const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header, const VSmartPtr<VData>& body,
    const VSmartPtr<VArray>& parts)
    : VHTTPRequest(url, method, version, header, body, parts)
{
}

VMutableHTTPRequest::~VMutableHTTPRequest() = default;

VSmartPtr<VMutableHTTPRequest> VMutableHTTPRequest::requestWithURL(const VSmartPtr<VURL>& url)
{
    return initWithURL(url, VSTR("GET"), VSTR("HTTP/1.1"), nullptr, nullptr);
}

VSmartPtr<VMutableHTTPRequest> VMutableHTTPRequest::initWithURL(const VSmartPtr<VURL>& url,
    const VSmartPtr<VString>& method, const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header,
    const VSmartPtr<VData>& body, const VSmartPtr<VArray>& parts)
{
    return newObject<VMutableHTTPRequest>(url, method, version, header, body, parts);
}

// A null body clears the plain body but leaves existing parts in place, and those would still be
// written.
void VMutableHTTPRequest::setBody(const VSmartPtr<VData>& body)
{
    m_body = body;
    if (!body)
        return;
    VSmartPtr<VString> type = m_header ? m_header->valueForName(VSTR("Content-Type")) : nullptr;
    if (!type)
        return;
    VRange semicolon = type->rangeOfString(VSTR(";"));
    if (semicolon.location == VNotFound)
        return;
    if (type->substringToIndex(semicolon.location)->compareCString("multipart/form-data") != 0)
        return;
    // For "multipart/form-data; boundary=xyz" this is "boundary=xyz". The length check below keeps
    // the cut at 9, the length of "boundary=", within the text and leaves "xyz".
    VSmartPtr<VMutableString> rest = type->substringFromIndex(semicolon.location + 1)->stringByTrimmingWhitespace();
    // "boundary=" and then the boundary up to the end of the value.
    if (!rest->hasPrefix(VSTR("boundary")) || rest->length() < 9)
        return;
    VSmartPtr<VString> boundary = rest->substringFromIndex(9);
    // When the body does not split, the earlier parts stay.
    if (VSmartPtr<VMutableArray> parts = parseMultipartBody(body.get(), boundary.get()))
        m_MIMEParts = parts;
}

// Null removes the parts, so the plain body is written again.
void VMutableHTTPRequest::setMIMEParts(const VSmartPtr<VArray>& parts)
{
    m_MIMEParts = copyOfParts(parts);
}

// The first part added creates the list and thereby turns the request into a multipart one.
void VMutableHTTPRequest::addMIMEPart(const VSmartPtr<VMIMENode>& part)
{
    if (!part)
        return;
    if (!m_MIMEParts)
        m_MIMEParts = VMutableArray::array();
    m_MIMEParts->addObject(part);
}
