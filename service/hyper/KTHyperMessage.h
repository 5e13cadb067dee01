#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VDictionary;
class VMutableDictionary;
class VString;

// One message of the tunnel-server conversation: a request or a response,
// its name and its payload. On the wire a message is one flat dictionary:
// "type" ("request" or "response"), "message" (the name) and every key of
// the payload beside them; a payload key "type" or "message" overwrites the
// header. A received message keeps the whole dictionary, header keys
// included, as its payload. Immutable; any thread.
class KTHyperMessage : public VObject {
    V_OBJECT(KTHyperMessage, VObject)
public:
    KTHyperMessage(bool isRequest, const VSmartPtr<VString>& name, const VSmartPtr<VDictionary>& fields);
    ~KTHyperMessage() override;

    static VSmartPtr<KTHyperMessage> create(bool isRequest, const VSmartPtr<VString>& name,
        const VSmartPtr<VDictionary>& fields);
    static VSmartPtr<KTHyperMessage> request(const VSmartPtr<VString>& name, const VSmartPtr<VDictionary>& fields);
    static VSmartPtr<KTHyperMessage> response(const VSmartPtr<VString>& name, const VSmartPtr<VDictionary>& fields);

    // A message when both "type" and "message" are strings, else null.
    static VSmartPtr<KTHyperMessage> fromDictionary(const VDictionary* dictionary);
    VSmartPtr<VMutableDictionary> toDictionary() const;

    bool isRequest() const { return m_isRequest; }
    VSmartPtr<VString> name() const { return m_name; }
    // Null when the message has no payload.
    VSmartPtr<VDictionary> fields() const { return m_fields; }

    // "KTHyperMessage " and the name, then a space and the payload when
    // there is one. The connection token never shows.
    VSmartPtr<VString> description() const override;

private:
    bool m_isRequest;
    VSmartPtr<VString> m_name;
    VSmartPtr<VDictionary> m_fields;
};
