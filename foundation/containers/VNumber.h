#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class NSNumber;
class VString;
struct VNumberSharedSet;

// The typed number that every container, setting and property-list message
// carries. A number never changes after construction and may be shared
// between threads.
//
// The integer makers store a 64-bit value in the int32 form whenever it fits,
// so that encoders can choose the shortest form by numberType. The bools and
// the int32 numbers 0 to 9 are shared process-wide and never allocate; the
// class registry drops them with releaseSharedNumbers when it terminates, and
// a later use builds them again.
//
// Equality: integers equal integers by value whatever their width, reals
// equal reals by value, and a bool equals only a bool, so 1, 1.0 and true are
// three different values. Equal numbers hash equal.
class VNumber final : public VObject {
    V_OBJECT(VNumber, VObject)
public:
    enum Type : int32_t {
        kTypeBool = 0,
        kTypeInt32 = 1,
        kTypeInt64 = 2,
        kTypeFloat = 3,
        kTypeDouble = 4,
        kTypeUInt32 = 5,
        kTypeUInt64 = 6,
    };

    static VSmartPtr<VNumber> numberWithBool(bool value);
    static VSmartPtr<VNumber> trueValue();
    static VSmartPtr<VNumber> falseValue();
    static VSmartPtr<VNumber> numberWithInt(int32_t value);
    static VSmartPtr<VNumber> numberWithUnsignedInt(uint32_t value);
    static VSmartPtr<VNumber> numberWithUnsignedChar(uint8_t value);
    static VSmartPtr<VNumber> numberWithLong(int64_t value);
    static VSmartPtr<VNumber> numberWithLongLong(int64_t value);
    static VSmartPtr<VNumber> numberWithUnsignedLongLong(uint64_t value);
    static VSmartPtr<VNumber> numberWithFloat(float value);
    static VSmartPtr<VNumber> numberWithDouble(double value);

    // Drops the shared numbers (the class registry calls it at termination).
    static void releaseSharedNumbers();

    // Readers convert from the stored type. Floating values are truncated
    // toward zero; one out of the target's range gives the target's lowest
    // signed value, as the processor's truncating conversion does.
    bool boolValue() const;
    int32_t intValue() const;
    uint32_t unsignedIntValue() const;
    int64_t longValue() const { return longLongValue(); }
    int64_t longLongValue() const;
    uint64_t unsignedLongLongValue() const;
    float floatValue() const;
    double doubleValue() const;

    int32_t numberType() const { return m_type; }
    // "true"/"false", "%d", "%lld", "%f", "%u" or "%llu" by type.
    VSmartPtr<VString> stringValue() const;
    bool isInteger() const;
    bool isReal() const { return m_type == kTypeFloat || m_type == kTypeDouble; }
    bool isInt32() const { return m_type == kTypeInt32; }
    bool isPositiveOrUnsigned() const;

    // -1, 0 or 1: by doubleValue when either side is real (a NaN gives 0),
    // else by longLongValue as signed values.
    static int32_t compare(const VNumber* a, const VNumber* b);

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    VSmartPtr<VString> description() const override;
    // A new number (never a shared one) with the type normalised as the
    // makers would store it.
    VSmartPtr<VObject> copy() const override;
    VSmartPtr<VObject> mutableCopy() const override { return copy(); }
    NSObject* toNSObject() const override;
    // By the Cocoa number's type; empty for nil.
    static VSmartPtr<VNumber> numberWithNSNumber(const NSNumber* number);

private:
    union Value {
        bool b;
        int32_t i32;
        uint32_t u32;
        float f;
        int64_t i64;
        uint64_t u64;
        double d;
    };

    VNumber(Type type, Value value) : m_value(value), m_type(type) { }

    // The conversion behind every reader, from the stored type to T. Defined
    // and used only in the class's own file.
    template <typename T> T convertedTo() const;

    static Value boolBits(bool value);
    static Value int32Bits(int32_t value);
    static Value uint32Bits(uint32_t value);
    static Value int64Bits(int64_t value);
    static Value uint64Bits(uint64_t value);
    static VSmartPtr<VNumber> make(Type type, Value value);
    // A number of the integer types, stored as the makers store it (int32
    // whenever the value fits), never a shared one.
    static VSmartPtr<VNumber> makeSigned(int64_t value);
    static VSmartPtr<VNumber> makeUnsigned(uint64_t value);
    // The shared set, built on first use; the shared number of 0 to 9.
    static VNumberSharedSet* sharedSet();
    static VSmartPtr<VNumber> sharedInteger(uint64_t value);

    Value m_value;
    int32_t m_type;

    friend struct VNumberSharedSet;
};
