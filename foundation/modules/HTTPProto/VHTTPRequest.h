#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

class VHTTPMessage;
class VMIMENode;
class VMutableArray;
class VMutableDictionary;

// An HTTP request as a value: URL, method, version, header and body. The
// request owns its header (a copy of what its creator passed, or a new one
// with the single field "Host"); URL, method, version and body are shared.
// A request may also carry the parts of a multipart form (VMIMENode), which
// are written as its body and win over a plain one.
// Requests take no lock: one thread builds a request and then hands it on.
// VMutableHTTPRequest adds setters; its header is changed in place through
// header().
class VHTTPRequest : public VObject {
    V_OBJECT(VHTTPRequest, VObject)
public:
    VHTTPRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method, const VSmartPtr<VString>& version,
        const VSmartPtr<VHTTPHeader>& header, const VSmartPtr<VData>& body,
        const VSmartPtr<VArray>& parts = nullptr);
    ~VHTTPRequest() override;

    // Method "GET" when none is given, version "HTTP/1.1".
    static VSmartPtr<VHTTPRequest> requestWithURL(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method);
    static VSmartPtr<VHTTPRequest> initWithURL(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method,
        const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header, const VSmartPtr<VData>& body,
        const VSmartPtr<VArray>& parts = nullptr);
    // A request from a completely parsed request message; null for a
    // response, for an origin-form target without "Host" and for a URL that
    // does not parse.
    static VSmartPtr<VHTTPRequest> requestWithMessage(const VSmartPtr<VHTTPMessage>& message);

    VSmartPtr<VURL> url() const { return m_url; }
    VSmartPtr<VString> method() const { return m_method; }
    VSmartPtr<VString> version() const { return m_version; }
    VSmartPtr<VHTTPHeader> header() const { return m_header; }
    VSmartPtr<VData> body() const { return m_body; }
    // The parts of a multipart form body, or null.
    VSmartPtr<VMutableArray> MIMEParts() const { return m_MIMEParts; }

    // The query's parameters and, for a "POST" without parts, those of the
    // url-encoded form body ("key=value" pieces joined by "&"; a later key
    // replaces an earlier one, a piece without "=" has the VNull value), then
    // the parts: a file part as the VMIMENode itself, any other as its text.
    VSmartPtr<VMutableDictionary> parameters() const;
    // One form key or value: "+" is a blank, percent escapes are UTF-8
    // bytes; null when the escapes do not spell UTF-8.
    static VSmartPtr<VString> decodeFormComponent(const VSmartPtr<VString>& text);

    // The whole request as bytes; absoluteForm writes the full URL as the
    // target, as a request to an HTTP proxy needs. Null when the head cannot
    // be written (a line break in one of its parts).
    VSmartPtr<VData> serializedMessage(bool absoluteForm) const;

    // The far end of the connection a server read the request from, which
    // the server sets before it hands the request on; null otherwise.
    VSmartPtr<VSocketEndpoint> peerEndpoint() const { return m_peerEndpoint; }
    void setPeerEndpoint(const VSmartPtr<VSocketEndpoint>& peer) { m_peerEndpoint = peer; }

    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;
    VSmartPtr<VObject> mutableCopy() const override;

protected:
    VSmartPtr<VURL> m_url;
    VSmartPtr<VString> m_method;
    VSmartPtr<VString> m_version;
    VSmartPtr<VHTTPHeader> m_header;
    VSmartPtr<VData> m_body;
    VSmartPtr<VMutableArray> m_MIMEParts;
    VSmartPtr<VSocketEndpoint> m_peerEndpoint;
};

class VMutableHTTPRequest : public VHTTPRequest {
    V_OBJECT(VMutableHTTPRequest, VHTTPRequest)
public:
    VMutableHTTPRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method,
        const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header, const VSmartPtr<VData>& body,
        const VSmartPtr<VArray>& parts = nullptr);
    ~VMutableHTTPRequest() override;

    // Method "GET", version "HTTP/1.1".
    static VSmartPtr<VMutableHTTPRequest> requestWithURL(const VSmartPtr<VURL>& url);
    static VSmartPtr<VMutableHTTPRequest> initWithURL(const VSmartPtr<VURL>& url, const VSmartPtr<VString>& method,
        const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header, const VSmartPtr<VData>& body,
        const VSmartPtr<VArray>& parts = nullptr);

    void setURL(const VSmartPtr<VURL>& url) { m_url = url; }
    void setMethod(const VSmartPtr<VString>& method) { m_method = method; }
    void setVersion(const VSmartPtr<VString>& version) { m_version = version; }
    // Stores the body; under a "Content-Type" of "multipart/form-data" with a
    // boundary, its parts replace the request's parts when it splits.
    void setBody(const VSmartPtr<VData>& body);
    void setMIMEParts(const VSmartPtr<VArray>& parts);
    void addMIMEPart(const VSmartPtr<VMIMENode>& part);
};
