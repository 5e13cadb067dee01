#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/text/VString.h"

#include <cstdint>

class VHTTPMessage;

// An HTTP response as a value: status, version, reason, header and at most
// one body, either text (encoded as UTF-8 when written) or data. Setting the
// data drops the text and appending text drops the data. A response gets no
// automatic header field; serializedData adds "Content-Length" for a body.
// Responses take no lock: one thread builds a response and then hands it on.
class VHTTPResponse : public VObject {
    V_OBJECT(VHTTPResponse, VObject)
public:
    VHTTPResponse(int32_t status, const VSmartPtr<VString>& reason, const VSmartPtr<VString>& version,
        const VSmartPtr<VHTTPHeader>& header);
    ~VHTTPResponse() override;

    static VSmartPtr<VHTTPResponse> initWithStatus(int32_t status, const VSmartPtr<VString>& reason,
        const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header);
    static VSmartPtr<VHTTPResponse> response();
    static VSmartPtr<VHTTPResponse> responseWithText(const VSmartPtr<VString>& text);
    static VSmartPtr<VHTTPResponse> responseWithTextAndStatus(const VSmartPtr<VString>& text, int32_t status);
    static VSmartPtr<VHTTPResponse> responseWithStatus(int32_t status, const VSmartPtr<VString>& reason,
        const VSmartPtr<VString>& version, const VSmartPtr<VHTTPHeader>& header);
    static VSmartPtr<VHTTPResponse> responseWithData(const VSmartPtr<VData>& data,
        const VSmartPtr<VString>& contentType, int32_t status);
    // Status, reason, version and a copy of the header of a parsed response
    // message (not its body); null for a null message.
    static VSmartPtr<VHTTPResponse> responseWithMessage(const VSmartPtr<VHTTPMessage>& message);

    static VSmartPtr<VString> reasonForStatus(int32_t status);

    int32_t statusCode() const { return m_statusCode; }
    void setStatusCode(int32_t status) { m_statusCode = status; }
    VSmartPtr<VString> version() const { return m_version; }
    void setVersion(const VSmartPtr<VString>& version) { m_version = version; }
    // The reason given, or the status's phrase when none was.
    VSmartPtr<VString> reason() const;
    VSmartPtr<VHTTPHeader> header() const { return m_header; }
    VSmartPtr<VData> data() const { return m_data; }
    VSmartPtr<VMutableString> text() const { return m_text; }
    void setData(const VSmartPtr<VData>& data);
    void appendText(const VSmartPtr<VString>& text);

    // The whole response as bytes; null when its head cannot be written.
    VSmartPtr<VData> serializedData() const;

    VSmartPtr<VString> description() const override;

private:
    int32_t m_statusCode;
    VSmartPtr<VString> m_version;
    VSmartPtr<VString> m_reason;
    int32_t m_textEncoding;
    VSmartPtr<VHTTPHeader> m_header;
    VSmartPtr<VMutableString> m_text;
    VSmartPtr<VData> m_data;
};
