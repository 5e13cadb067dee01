#include "foundation/modules/HTTPProto/VHTTPRequest.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

namespace {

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

}

VHTTPRequest::VHTTPRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method,
    const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header, const VSmartPtr<VData>& body)
    : m_url(url)
    , m_method(method)
    , m_version(version)
    , m_header(header ? header->copyHeader() : headerWithHost(url))
    , m_body(body)
{
}

VHTTPRequest::~VHTTPRequest() = default;

VSmartPtr<VHTTPRequest> VHTTPRequest::requestWithURL(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method)
{
    return initWithURL(url, method ? method : VSmartPtr<VString>(VSTR("GET")), VSTR("HTTP/1.1"), nullptr, nullptr);
}

VSmartPtr<VHTTPRequest> VHTTPRequest::initWithURL(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method,
    const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header, const VSmartPtr<VData>& body)
{
    return newObject<VHTTPRequest>(url, method, version, header, body);
}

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
    VSmartPtr<VData> body;
    if (VSmartPtr<VMutableData> parsed = message->body())
        body = VData::dataWithBytes(parsed->bytes(), parsed->length());
    return initWithURL(url, message->method(), message->version(), message->header(), body);
}

VSmartPtr<VData> VHTTPRequest::serializedMessage(bool absoluteForm) const
{
    VSmartPtr<VString> target;
    if (m_method && m_method->compareWithOptions(VSTR("CONNECT"), kVStringCompareCaseInsensitive) == 0
        && m_method->length() == 7) {
        VSmartPtr<VMutableString> authority = VMutableString::string();
        if (m_url && m_url->host())
            authority->appendString(m_url->host());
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
        int64_t declared = message->header()->contentLength();
        uint64_t length = m_body->length();
        if (declared < 1 || uint64_t(declared) == length)
            message->header()->setContentLength(int64_t(length));
        else
            logMessage("VHTTPRequest", this, 3, "mismatched content length %lld vs %llu", (long long)declared,
                (unsigned long long)length);
    }
    return message->serializedData();
}

VSmartPtr<VString> VHTTPRequest::description() const
{
    VSmartPtr<VData> data = serializedMessage(false);
    VSmartPtr<VString> text;
    if (data) {
        bool ascii = true;
        for (uint64_t i = 0; i < data->length() && ascii; ++i)
            ascii = data->bytes()[i] < 128;
        if (ascii)
            text = VString::stringWithBytes(data->bytes(), data->length(), kVStringEncodingASCII);
    }
    return text ? text : VString::stringWithCString("VHTTPRequest");
}

VSmartPtr<VObject> VHTTPRequest::copy() const
{
    return initWithURL(m_url, m_method, m_version, m_header, m_body);
}

VSmartPtr<VObject> VHTTPRequest::mutableCopy() const
{
    return VMutableHTTPRequest::initWithURL(m_url, m_method, m_version, m_header, m_body);
}

VMutableHTTPRequest::VMutableHTTPRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method,
    const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header, const VSmartPtr<VData>& body)
    : VHTTPRequest(url, method, version, header, body)
{
}

VMutableHTTPRequest::~VMutableHTTPRequest() = default;

VSmartPtr<VMutableHTTPRequest> VMutableHTTPRequest::requestWithURL(const VSmartPtr<VURL>& url)
{
    return initWithURL(url, VSTR("GET"), VSTR("HTTP/1.1"), nullptr, nullptr);
}

VSmartPtr<VMutableHTTPRequest> VMutableHTTPRequest::initWithURL(const VSmartPtr<VURL>& url,
    const VSmartPtr<VString>& method, const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header,
    const VSmartPtr<VData>& body)
{
    return newObject<VMutableHTTPRequest>(url, method, version, header, body);
}
