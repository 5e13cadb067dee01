#pragma once

#include "foundation/base/VCharacters.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"

#include <cstdint>

class VInputStream;
class VString;

// Text read one character at a time, from a string (VStringTextInput) or
// decoded from an input stream (VStreamToString). A null out pointer consumes
// the character and drops it. -103 "EOF" at the end; -1 "Fail" for text that
// cannot be decoded; stream failures pass through unchanged. No locks: one
// reader at a time.
class MTextInput : public MObject {
    V_INTERFACE(MTextInput, MObject)
public:
    // The next UTF-16 unit.
    virtual VResult readCharacter(VUnichar* unit) = 0;
    // The next character as a code point.
    virtual VResult readCodePoint(uint32_t* codePoint) = 0;
};

class VStringTextInput : public VObject, public MTextInput {
    V_OBJECT(VStringTextInput, VObject, MTextInput)
public:
    VStringTextInput() = default;
    explicit VStringTextInput(const VSmartPtr<VString>& string);
    ~VStringTextInput() override;

    static VSmartPtr<VStringTextInput> textInputWithString(const VSmartPtr<VString>& string);

    // Starts over at the beginning of another string.
    void setString(const VSmartPtr<VString>& string);

    VResult readCharacter(VUnichar* unit) override;
    // A surrogate pair gives one code point; a lone low surrogate is handed
    // out as it is; a high surrogate before anything but a low one is -1.
    VResult readCodePoint(uint32_t* codePoint) override;

private:
    VSmartPtr<VString> m_string;
    uint64_t m_index = 0;
};

// Decodes an input stream: UTF-8 when the encoding is 4, otherwise each byte
// is one unit. Bytes are read with the stream's blocking readFully, one
// character at a time, so nothing after the character is consumed. A
// character that does not decode is dropped with its -1, and reading goes on
// after it.
class VStreamToString : public VObject, public MTextInput {
    V_OBJECT(VStreamToString, VObject, MTextInput)
public:
    VStreamToString();
    ~VStreamToString() override;

    static VSmartPtr<VStreamToString> textInputWithStream(const VSmartPtr<VInputStream>& stream, int32_t encoding);

    void setInputStream(const VSmartPtr<VInputStream>& stream, int32_t encoding);

    VResult readCharacter(VUnichar* unit) override;
    // Decodes UTF-8 whatever the encoding.
    VResult readCodePoint(uint32_t* codePoint) override;

private:
    VResult fillPendingBytes();

    VSmartPtr<VInputStream> m_stream;
    int32_t m_encoding = 4;
    VTRawArray<uint8_t> m_pendingBytes { 3 };
    VTRawArray<uint16_t> m_pendingUnits { 0 };
};
