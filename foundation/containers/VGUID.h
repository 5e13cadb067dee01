#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VString;

// A 16-byte globally unique identifier. Its text form is the common
// 8-4-4-4-12 layout of hexadecimal digits, read as a little-endian 32-bit
// group, two little-endian 16-bit groups and eight bytes in order: the text's
// digit pairs are the bytes 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10 ... 15.
//
// A GUID never changes after construction; it takes no lock and may be
// shared between threads.
class VGUID : public VObject {
    V_OBJECT(VGUID, VObject)
public:
    static constexpr uint64_t kByteCount = 16;

    // The all-zero GUID.
    VGUID();
    explicit VGUID(const uint8_t (&bytes)[kByteCount]);
    ~VGUID() override = default;

    // Sixteen bytes from the secure random source; when it cannot be read,
    // four words of the fast generator.
    static VSmartPtr<VGUID> GUID();
    // Zero but for the last four bytes, the number in big-endian order, so
    // that the text ends with its eight hexadecimal digits.
    static VSmartPtr<VGUID> GUIDWithInt(int32_t number);
    // The two words in storage order, each in the processor's byte order.
    static VSmartPtr<VGUID> GUIDWithHalves(uint64_t first, uint64_t second);
    // The 8-4-4-4-12 text (see the class comment), with white space allowed
    // around it and anything after the last group ignored; empty when it does
    // not parse. The braced form of description does not parse.
    static VSmartPtr<VGUID> GUIDWithString(const VSmartPtr<VString>& text);

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    // The text in braces: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;

    // The canonical text, upper-case, without braces.
    VSmartPtr<VString> string() const;
    // The sixteen bytes in storage order.
    VSmartPtr<VData> data() const;
    const uint8_t* bytes() const { return m_bytes; }

private:
    uint8_t m_bytes[kByteCount];
};
