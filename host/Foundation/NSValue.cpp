/*
 * Boxes bytes with a type code, and numbers additionally in one of three 64-bit forms. Each number
 * maker fills both the byte copy and the storage field that belongs to its Kind; the readers
 * switch on that Kind and convert. Plain values compare by type and bytes, numbers by numeric
 * value across types, which is why NSNumber has its own isEqual and hash.
 */
#include "host/Foundation/NSValue.h"

#include <cmath>
#include <cstring>
#include <functional>

NSValue::NSValue(const void* bytes, uint64_t size, const char* objCType)
    : m_bytes(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size)
    , m_type(objCType ? objCType : "")
{
}

NSValue* NSValue::createWithBytes(const void* bytes, uint64_t size, const char* objCType)
{
    return new NSValue(bytes, size, objCType);
}

void NSValue::getValue(void* value, uint64_t size) const
{
    // Copies the smaller of the two sizes: asking for 16 bytes of an 8-byte value writes 8 and
    // leaves the rest of the buffer untouched.
    memcpy(value, m_bytes.data(), size < m_bytes.size() ? size : m_bytes.size());
}

bool NSValue::isEqual(const NSObject* other) const
{
    auto value = dynamic_cast<const NSValue*>(other);
    // Numbers are refused here because NSNumber::isEqual refuses plain values; equality would
    // otherwise depend on which side is asked.
    return value && !dynamic_cast<const NSNumber*>(other) && value->m_type == m_type && value->m_bytes == m_bytes;
}

uint64_t NSValue::hash() const
{
    // The type is left out, so values with the same bytes but different types share a hash and
    // isEqual tells them apart.
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()));
}

// Field must be the member that the readers use for Kind. The assignment widens the value, so a
// signed char of -1 is stored as a 64-bit -1 while the byte copy keeps its size of 1.
#define V_NSNUMBER_MAKER(Name, Type, Code, Kind, Field)                                               \
    NSNumber* NSNumber::Name(Type value)                                                              \
    {                                                                                                 \
        Storage storage;                                                                              \
        storage.Field = value;                                                                        \
        return new NSNumber(&value, sizeof(value), Code, Kind, storage);                              \
    }

V_NSNUMBER_MAKER(createWithChar, signed char, "c", Kind::signedInteger, s)
V_NSNUMBER_MAKER(createWithShort, int16_t, "s", Kind::signedInteger, s)
V_NSNUMBER_MAKER(createWithInt, int32_t, "i", Kind::signedInteger, s)
V_NSNUMBER_MAKER(createWithLongLong, int64_t, "q", Kind::signedInteger, s)
V_NSNUMBER_MAKER(createWithUnsignedInt, uint32_t, "I", Kind::unsignedInteger, u)
V_NSNUMBER_MAKER(createWithUnsignedLongLong, uint64_t, "Q", Kind::unsignedInteger, u)
V_NSNUMBER_MAKER(createWithFloat, float, "f", Kind::real, d)
V_NSNUMBER_MAKER(createWithDouble, double, "d", Kind::real, d)

// The platform stores a BOOL as a char and reports "c" for it.
NSNumber* NSNumber::createWithBool(bool value) { return createWithChar(value ? 1 : 0); }

int64_t NSNumber::longLongValue() const
{
    switch (m_kind) {
    case Kind::signedInteger:
        return m_storage.s;
    case Kind::unsignedInteger:
        // Values above INT64_MAX wrap: UINT64_MAX reads as -1.
        return int64_t(m_storage.u);
    case Kind::real:
        break;
    }
    double value = m_storage.d;
    if (std::isnan(value))
        return 0;
    // Converting an out-of-range double to an integer is undefined, so both ends are clamped
    // first. As a double this literal rounds up to 2^63, the first value that does not fit.
    if (value >= 9223372036854775807.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(value);
}

uint64_t NSNumber::unsignedLongLongValue() const
{
    switch (m_kind) {
    case Kind::signedInteger:
        return uint64_t(m_storage.s);
    case Kind::unsignedInteger:
        return m_storage.u;
    case Kind::real:
        break;
    }
    double value = m_storage.d;
    if (std::isnan(value))
        return 0;
    // Negative reals wrap as negative integers do: -1.5 is cut to -1 and becomes UINT64_MAX.
    if (value < 0)
        return value > -9223372036854775808.0 ? uint64_t(int64_t(value)) : uint64_t(INT64_MIN);
    if (value >= 18446744073709551615.0)
        return UINT64_MAX;
    return uint64_t(value);
}

double NSNumber::doubleValue() const
{
    switch (m_kind) {
    case Kind::signedInteger:
        return double(m_storage.s);
    case Kind::unsignedInteger:
        return double(m_storage.u);
    case Kind::real:
        break;
    }
    return m_storage.d;
}

bool NSNumber::isEqual(const NSObject* other) const
{
    auto number = dynamic_cast<const NSNumber*>(other);
    if (!number)
        return false;
    // One real side is enough to compare both as doubles, so an int 3 equals a double 3.0.
    if (isReal() || number->isReal())
        return doubleValue() == number->doubleValue();
    if (m_kind == number->m_kind)
        return m_storage.u == number->m_storage.u;
    // A negative signed value never equals an unsigned one.
    const NSNumber* signedOne = m_kind == Kind::signedInteger ? this : number;
    const NSNumber* unsignedOne = m_kind == Kind::signedInteger ? number : this;
    // Without the sign test, -1 would convert to UINT64_MAX and equal that unsigned number.
    return signedOne->m_storage.s >= 0 && uint64_t(signedOne->m_storage.s) == unsignedOne->m_storage.u;
}

uint64_t NSNumber::hash() const
{
    double value = doubleValue();
    // A whole real hashes as its integer, so 3 and 3.0, which are equal, both give 3; 2.5 takes
    // the double hash.
    if (!isReal() || value == std::floor(value))
        return uint64_t(longLongValue());
    return std::hash<double>()(value);
}
