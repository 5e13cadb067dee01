#pragma once

#include "foundation/base/VCharacters.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

// The text of the whole system: a reference-counted sequence of UTF-16 units.
// (Minimal form: creation from a UTF-8 C string and unit access.)
class VString : public VObject {
    V_OBJECT(VString, VObject)
public:
    static VSmartPtr<VString> stringWithCString(const char* cString, int32_t encoding = 4);

    ~VString() override;
    uint64_t length() const { return m_length; }
    VUnichar characterAtIndex(uint64_t index) const { return m_units[index]; }
    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;

private:
    VUnichar* m_units = nullptr;
    uint64_t m_length = 0;
};
