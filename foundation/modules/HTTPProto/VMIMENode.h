#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

// One part of a "multipart/form-data" body: its head fields, its bytes, its
// form field name and, for a file upload, its file name. Requests that carry
// parts write them as one multipart body when they are serialized, and a
// multipart body set on a request is split back into parts.
//
// Field names read from a body are stored in lower case; the accessors use
// "content-type" and "content-disposition". A part takes no lock: one thread
// builds it and then hands it on.
class VMIMENode : public VObject {
    V_OBJECT(VMIMENode, VObject)
public:
    VMIMENode();
    ~VMIMENode() override;

    static VSmartPtr<VMIMENode> node();
    // A text field: the text's UTF-8 bytes, "text/plain; charset=utf-8".
    static VSmartPtr<VMIMENode> nodeWithName(const VSmartPtr<VString>& name, const VSmartPtr<VString>& text);

    // Sets the bytes, then takes name and file name from the
    // "content-disposition" field (both null without it).
    void setData(const VSmartPtr<VData>& data);
    void setName(const VSmartPtr<VString>& name) { m_name = name; }
    void setFilename(const VSmartPtr<VString>& filename) { m_filename = filename; }
    void setContentType(const VSmartPtr<VString>& contentType);
    void setField(const VSmartPtr<VString>& name, const VSmartPtr<VString>& value);

    VSmartPtr<VMutableDictionary> fields() const { return m_fields; }
    VSmartPtr<VData> data() const { return m_data; }
    VSmartPtr<VString> name() const { return m_name; }
    VSmartPtr<VString> filename() const { return m_filename; }
    VSmartPtr<VString> contentType() const;
    // The quoted value of a parameter of "content-disposition" whose piece
    // begins with the name (letter case included), without its quotes; null
    // when no piece matches.
    VSmartPtr<VString> dispositionParameter(const VSmartPtr<VString>& name) const;

    // Reads "name: value" lines ending in CR LF into the fields, names in
    // lower case and values trimmed, until an empty line or a line without a
    // colon.
    void parseHeaderLines(const VSmartPtr<VString>& head);

private:
    VSmartPtr<VMutableDictionary> m_fields;
    VSmartPtr<VData> m_data;
    VSmartPtr<VString> m_name;
    VSmartPtr<VString> m_filename;
};

// The multipart body of the parts, in array order, with a fresh boundary of
// eight letters "a" to "y" that occurs in no part's data, handed out through
// boundary. Null when a part's name, file name or content type holds a
// carriage return, a line feed or a double quote (it cannot be written
// without changing the head).
VSmartPtr<VMutableData> writeMultipartBody(const VArray* parts, VSmartPtr<VString>* boundary);

// The parts of a multipart body with that boundary, or null when the body
// does not follow the form (it must begin with the delimiter and end with the
// closing one followed by "--" CR LF).
VSmartPtr<VMutableArray> parseMultipartBody(const VData* body, const VString* boundary);
