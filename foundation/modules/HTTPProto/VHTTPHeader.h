#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"

#include <cstdint>

class VDictionary;
class VMutableDictionary;
class VString;

// The header fields of one HTTP message: a dictionary from field name to
// field value. Names are kept exactly as given, so two spellings that differ
// only in letter case are two fields; valueForName is the one case-insensitive
// look-up. A header takes no lock: one thread fills it and then hands it on.
class VHTTPHeader : public VObject {
    V_OBJECT(VHTTPHeader, VObject)
public:
    VHTTPHeader();
    ~VHTTPHeader() override = default;

    static VSmartPtr<VHTTPHeader> header();
    // A header over a mutable copy of the dictionary (an empty one for null).
    static VSmartPtr<VHTTPHeader> initWithFields(const VSmartPtr<VDictionary>& fields);

    // The live field dictionary.
    VSmartPtr<VMutableDictionary> fields() const { return m_fields; }

    // Stores the value under the name exactly as spelled.
    void setValue(const VSmartPtr<VString>& name, const VSmartPtr<VString>& value);
    // The parser's form: a second value under the identical name is joined to
    // the first with ", ".
    void addValue(const VSmartPtr<VString>& name, const VSmartPtr<VString>& value);
    // The value of the first field, in the dictionary's order, whose name
    // equals the given one ignoring case; null when there is none.
    VSmartPtr<VString> valueForName(const VSmartPtr<VString>& name) const;

    VSmartPtr<VString> contentType() const;
    void setContentType(const VSmartPtr<VString>& value);
    // The exact field "Content-Length" as a decimal; -1 when absent or not a
    // number.
    int64_t contentLength() const;
    void setContentLength(int64_t length);

    // A header of its own over a mutable copy of the fields (the values are
    // shared).
    VSmartPtr<VHTTPHeader> copyHeader() const;

    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> mutableCopy() const override;

private:
    VSmartPtr<VMutableDictionary> m_fields;
};
