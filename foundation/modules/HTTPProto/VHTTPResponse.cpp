/*
 * Builds HTTP responses and writes them as bytes. The factories end in initWithStatus, after which
 * text or data is filled in through appendText and setData, which exclude each other.
 * serializedData combines status, reason, version, body and header fields in a VHTTPMessage and
 * lets that produce the bytes. The reason phrase is looked up late, when it is asked for, so it
 * follows changes of the status.
 */
#include "foundation/modules/HTTPProto/VHTTPResponse.h"

#include "foundation/base/VEnumerator.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/text/VString.h"

// A null version becomes "HTTP/1.1", but a null reason is stored as null so that reason() can
// still derive the phrase from the status. A given header is copied, so later changes to the
// response do not reach the caller's.
VHTTPResponse::VHTTPResponse(int32_t status, const VSmartPtr<VString>& reason, const VSmartPtr<VString>& version,
    const VSmartPtr<VHTTPHeader>& header)
    : m_statusCode(status)
    , m_version(version ? version : VSmartPtr<VString>(VSTR("HTTP/1.1")))
    , m_reason(reason)
    , m_textEncoding(kVStringEncodingUTF8)
    , m_header(header ? header->copyHeader() : VHTTPHeader::header())
{
}

VHTTPResponse::~VHTTPResponse() = default;

VSmartPtr<VHTTPResponse> VHTTPResponse::initWithStatus(int32_t status, const VSmartPtr<VString>& reason,
    const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header)
{
    return newObject<VHTTPResponse>(status, reason, version, header);
}

VSmartPtr<VHTTPResponse> VHTTPResponse::response()
{
    return initWithStatus(200, nullptr, nullptr, nullptr);
}

VSmartPtr<VHTTPResponse> VHTTPResponse::responseWithText(const VSmartPtr<VString>& text)
{
    return responseWithTextAndStatus(text, 200);
}

VSmartPtr<VHTTPResponse> VHTTPResponse::responseWithTextAndStatus(const VSmartPtr<VString>& text, int32_t status)
{
    VSmartPtr<VHTTPResponse> response = initWithStatus(status, nullptr, nullptr, nullptr);
    response->appendText(text);
    return response;
}

VSmartPtr<VHTTPResponse> VHTTPResponse::responseWithStatus(int32_t status, const VSmartPtr<VString>& reason,
    const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header)
{
    return initWithStatus(status, reason, version, header);
}

// The type is set on the header that initWithStatus has just made, so it belongs to this response
// alone.
VSmartPtr<VHTTPResponse> VHTTPResponse::responseWithData(const VSmartPtr<VData>& data,
    const VSmartPtr<VString>& contentType, int32_t status)
{
    VSmartPtr<VHTTPResponse> response = initWithStatus(status, nullptr, nullptr, nullptr);
    response->m_header->setContentType(contentType);
    response->setData(data);
    return response;
}

// The message's kind is not checked; the caller has to pass a parsed response.
VSmartPtr<VHTTPResponse> VHTTPResponse::responseWithMessage(const VSmartPtr<VHTTPMessage>& message)
{
    if (!message)
        return nullptr;
    return initWithStatus(message->statusCode(), message->reason(), message->version(), message->header());
}

// Gives a phrase for each status, "Unknown" for one outside the list, so reason() has a text for
// any code.
VSmartPtr<VString> VHTTPResponse::reasonForStatus(int32_t status)
{
    switch (status) {
    case 101: return VSTR("Switching Protocols");
    case 200: return VSTR("OK");
    case 206: return VSTR("Partial Content");
    case 301: return VSTR("Moved Permanently");
    case 302: return VSTR("Found");
    case 307: return VSTR("Temporary Redirect");
    case 400: return VSTR("Bad Request");
    case 401: return VSTR("Unauthorized");
    case 403: return VSTR("Forbidden");
    case 404: return VSTR("Not Found");
    case 408: return VSTR("Request Timeout");
    case 411: return VSTR("Length Required");
    case 500: return VSTR("Internal Server Error");
    case 501: return VSTR("Not Implemented");
    case 502: return VSTR("Bad Gateway");
    case 503: return VSTR("Service Unavailable");
    case 504: return VSTR("Gateway Timeout");
    case 505: return VSTR("HTTP Version Not Supported");
    default: return VSTR("Unknown");
    }
}

// After setStatusCode(404) on a plain response() this gives "Not Found" instead of "OK". A reason
// given at creation stays whatever the status becomes.
VSmartPtr<VString> VHTTPResponse::reason() const
{
    return m_reason ? m_reason : reasonForStatus(m_statusCode);
}

// Null data clears the body altogether, since the text goes as well.
void VHTTPResponse::setData(const VSmartPtr<VData>& data)
{
    m_data = data;
    m_text = nullptr;
}

// Even a null text drops the data and leaves an empty text behind, which serializedData writes as
// no body.
void VHTTPResponse::appendText(const VSmartPtr<VString>& text)
{
    m_data = nullptr;
    if (!m_text)
        m_text = VMutableString::string();
    if (text)
        m_text->appendString(text);
}

VSmartPtr<VData> VHTTPResponse::serializedData() const
{
    VSmartPtr<VHTTPMessage> message = VHTTPMessage::messageForBuildingResponse(m_statusCode, reason(), m_version);
    VSmartPtr<VData> body = m_data;
    // Empty text counts as no body and gets no computed "Content-Length", whereas data of length 0
    // is a body and gets "Content-Length: 0".
    if (!body && m_text && m_text->length())
        body = m_text->dataUsingEncoding(m_textEncoding);
    if (body) {
        message->setBody(body);
        message->header()->setContentLength(int64_t(body->length()));
    }
    // The response's own fields go on last, so an explicit "Content-Length"
    // replaces the computed one.
    VSmartPtr<VMutableDictionary> fields = m_header->fields();
    // Works through the fields as a dictionary, so each name is set once on the message.
    VSmartPtr<VEnumerator> keys = fields->keyEnumerator();
    while (VSmartPtr<VObject> key = keys->nextObject()) {
        VSmartPtr<VString> name(vCast<VString>(key.get()));
        message->header()->setValue(name, fields->stringForKey(key.get()));
    }
    return message->serializedData();
}

// Serializes the whole response, body included, to describe it.
VSmartPtr<VString> VHTTPResponse::description() const
{
    VSmartPtr<VData> data = serializedData();
    return VHTTPMessage::describeSerialized(data.get());
}
