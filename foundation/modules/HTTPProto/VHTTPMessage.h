#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/text/VString.h"

#include <cstdint>

class VInputStream;

// Result codes of the head parser.
inline constexpr int32_t kVResultHTTPHeadTooLarge = -602;
inline constexpr int32_t kVResultHTTPContentLengthTooLarge = -603;

// One HTTP/1.1 message on its way to or from the wire. Built messages (kind
// 2, a request, or 3, a response) turn their start line, header and body into
// bytes; parsing messages (kind 0, a request, or 1, a response) take bytes in
// any pieces and become kind 2 or 3 once the whole message has arrived.
//
// The parser refuses what would let a peer smuggle a second message or grow
// it without bound: a carriage return inside a line, lines of more than
// kMaxLineLength bytes, and more than kMaxHeaderLines header lines. Heads
// that are built refuse line breaks in any part of the start line and in any
// header name or value.
//
// A message takes no lock: one thread feeds or fills it.
class VHTTPMessage : public VObject {
    V_OBJECT(VHTTPMessage, VObject)
public:
    enum : int32_t { kKindParsingRequest = 0, kKindParsingResponse = 1, kKindRequest = 2, kKindResponse = 3 };
    enum : int32_t { kPhaseStartLine = 0, kPhaseHeaderLines = 1, kPhaseBody = 2, kPhaseDone = 3 };

    static constexpr uint64_t kMaxLineLength = 16384;
    static constexpr uint32_t kMaxHeaderLines = 256;

    explicit VHTTPMessage(int32_t kind);
    ~VHTTPMessage() override;

    static VSmartPtr<VHTTPMessage> messageForBuildingRequest(const VSmartPtr<VString>& method,
        const VSmartPtr<VString>& target, const VSmartPtr<VString>& version);
    static VSmartPtr<VHTTPMessage> messageForBuildingResponse(int32_t statusCode, const VSmartPtr<VString>& reason,
        const VSmartPtr<VString>& version);
    static VSmartPtr<VHTTPMessage> messageForParsingRequest();
    static VSmartPtr<VHTTPMessage> messageForParsingResponse();

    int32_t kind() const { return m_kind; }
    int32_t phase() const { return m_phase; }

    void setMethod(const VSmartPtr<VString>& method) { m_method = method; }
    void setTarget(const VSmartPtr<VString>& target) { m_target = target; }
    void setVersion(const VSmartPtr<VString>& version) { m_version = version; }
    void setStatusCode(int32_t statusCode) { m_statusCode = statusCode; }
    void setReason(const VSmartPtr<VString>& reason) { m_reason = reason; }
    // Stores a copy of the header.
    void setHeader(const VSmartPtr<VHTTPHeader>& header);
    // Stores a mutable copy; nothing for a null body or a parsing message.
    void setBody(const VSmartPtr<VData>& body);

    VSmartPtr<VString> method() const { return m_method; }
    VSmartPtr<VString> target() const { return m_target; }
    VSmartPtr<VString> version() const { return m_version; }
    int32_t statusCode() const { return m_statusCode; }
    VSmartPtr<VString> reason() const { return m_reason; }
    // The live header.
    VSmartPtr<VHTTPHeader> header() const { return m_header; }
    VSmartPtr<VMutableData> body() const { return m_body; }
    // Each "Set-Cookie" value of a parsed head on its own, in arrival order
    // (the header joins repeated fields with ", ", which no cookie parser can
    // split again); null when there was none.
    VSmartPtr<VMutableArray> setCookieValues() const { return m_setCookieValues; }

    // The head as text; null while a parsing message's head is incomplete and
    // for a head that would carry a line break inside one of its parts.
    VSmartPtr<VString> headString() const;
    // The head as UTF-8 followed by the body; null when there is no head.
    VSmartPtr<VData> serializedData() const;
    // The text of a serialized message for logs and descriptions: the values
    // of the fields that carry credentials ("Authorization",
    // "Proxy-Authorization", "Cookie", "Set-Cookie") read "<hidden>" and a
    // body is given by its size only, since either may hold a password or a
    // token. Null when the bytes are not ASCII.
    static VSmartPtr<VString> describeSerialized(const VData* data);

    // Feeds bytes: 0 or a negative result, with the number of bytes taken.
    // With headOnly set the parser stops at the end of the head and leaves
    // the rest untaken; bytes after a complete message are never taken.
    VResult parseBytes(const void* bytes, uint64_t length, uint64_t* taken, bool headOnly);
    bool isHeadComplete() const { return m_phase == kPhaseBody || m_phase == kPhaseDone; }
    bool isComplete() const { return m_phase == kPhaseDone; }
    // Ends a body that ends with the connection.
    void finishBody();

    // Blocking readers, one byte at a time, so that nothing after the head
    // (or after the message) is consumed: 0 or the first failure.
    VResult readFromStream(const VSmartPtr<VInputStream>& stream);
    VResult readMessageFromStream(const VSmartPtr<VInputStream>& stream);

    VSmartPtr<VString> description() const override;

private:
    VResult parseLine(const uint8_t* bytes, uint64_t length);
    VResult parseStartLine(const VSmartPtr<VString>& line);
    VResult endOfHead();
    void complete();

    int32_t m_kind;
    VSmartPtr<VString> m_method;
    VSmartPtr<VString> m_version;
    int32_t m_statusCode = 0;
    VSmartPtr<VString> m_target;
    VSmartPtr<VString> m_reason;
    VSmartPtr<VMutableData> m_body;
    VSmartPtr<VHTTPHeader> m_header;
    int32_t m_phase = kPhaseStartLine;
    VSmartPtr<VMutableData> m_lineBuffer;
    int64_t m_remainingBody = 0;
    uint32_t m_headerLines = 0;
    VSmartPtr<VMutableArray> m_setCookieValues;
};
