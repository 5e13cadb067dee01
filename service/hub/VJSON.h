#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

class VMutableString;
class VString;

// JSON text to the foundation's value objects and back. One instance reads one
// text: VJSON::parse makes it, reads and drops it, so the class may be used
// from several threads at the same time. The reader is lenient where the hub
// has always been served so (literals in any letter case, any value as a key,
// text after the top-level value); the writer produces compact text.
class VJSON : public VObject {
    V_OBJECT(VJSON, VObject)
public:
    // Nesting beyond this many arrays and objects is refused.
    static constexpr int32_t kMaximumDepth = 512;

    VJSON() = default;
    ~VJSON() override = default;

    // 0 with the object read, or -1 when the text is null or not acceptable.
    [[nodiscard]] static VResult parse(const VString* text, VSmartPtr<VObject>* object);
    static VSmartPtr<VObject> objectFromString(const VString* text);

    // Null when any part of the object is not writable.
    static VSmartPtr<VString> jsonStringFromObject(const VObject* object);
    // Hands out the text written whatever the outcome.
    [[nodiscard]] static VResult writeObject(const VObject* object, VSmartPtr<VMutableString>* text);
    // Appends the JSON text of object; -1 for an object that is not writable
    // (the string then holds what was written so far).
    [[nodiscard]] static VResult stringFromObject(const VObject* object, VMutableString* output);
    static void appendString(const VString* string, VMutableString* output);

    [[nodiscard]] VResult parseText(VSmartPtr<VObject>* object);
    [[nodiscard]] VResult parseValue(VSmartPtr<VObject>* object);
    [[nodiscard]] VResult parseScalar(VSmartPtr<VObject>* object);
    void skipWhitespace();

private:
    [[nodiscard]] VResult parseString(VSmartPtr<VObject>* object);
    [[nodiscard]] VResult parseObject(VSmartPtr<VObject>* object);
    [[nodiscard]] VResult parseArray(VSmartPtr<VObject>* object);
    [[nodiscard]] static VResult writeValue(const VObject* object, VMutableString* output, int32_t depth);
    bool atEnd() const { return m_position >= m_length; }
    uint16_t current() const;

    VSmartPtr<VString> m_text;
    int32_t m_position = 0;
    int32_t m_length = 0;
    int32_t m_depth = 0;
};
