/*
 * Boxes a bool, an integer or a real with a type tag and reads it back as another type on request.
 * The factories choose the tag: most integers take a narrower form when the value fits, and bools
 * and the integers 0 to 9 come from a shared set, built on first use and released at exit. The
 * numeric readers go through convertedTo, which switches on the tag and hands reals to realTo.
 * Equality and hash both read the widened value, so the stored width does not matter to them;
 * change the two together.
 */
#include "foundation/containers/VNumber.h"

#include "foundation/text/VString.h"
#include "foundation/threads/VCocoaBridge.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

// The bools and the int32 numbers 0 to 9, each holding one reference.
struct VNumberSharedSet {
    VNumber* falseNumber;
    VNumber* trueNumber;
    VNumber* integers[10];
};

namespace {

// Null before the first request and again after releaseSharedNumbers. It is written under
// sharedMutex but read without the lock on the fast path of sharedSet.
std::atomic<VNumberSharedSet*> s_shared { nullptr };

std::recursive_mutex& sharedMutex()
{
    // Never destroyed: numbers may still be asked for by destructors that run
    // after the exit handler below.
    static std::recursive_mutex* mutex = new std::recursive_mutex;
    return *mutex;
}

// The truncating conversions of the processor: toward zero, and the lowest
// signed value for NaN or anything out of range.
int32_t truncateToInt32(double value)
{
    // The test is written as a negation so that NaN, which fails both comparisons, takes this
    // branch. The lower bound is one below the lowest value because -2147483648.5 still truncates
    // into range.
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

int64_t truncateToInt64(double value)
{
    // A double cannot hold the lowest value minus one, so the bound is the lowest value itself;
    // that value takes this branch and comes out unchanged.
    if (!(value > -9223372036854775808.0 && value < 9223372036854775808.0))
        return std::numeric_limits<int64_t>::min();
    return int64_t(value);
}

uint64_t truncateToUInt64(double value)
{
    if (value >= 0 && value < 18446744073709551616.0)
        return uint64_t(value);
    // Negative values wrap through the signed form, so -1.0 gives 18446744073709551615. NaN and
    // values too large give 9223372036854775808, the bits of the lowest signed value.
    return uint64_t(truncateToInt64(value));
}

// A real read as T. The integer readers truncate as above, the unsigned
// 32-bit one through the signed 64-bit form so that a negative value wraps; a
// bool is true for anything but zero. The real keeps its stored type up to
// here, so a float read as a float is never widened on the way.
template <typename T, typename Real>
T realTo(Real value)
{
    if constexpr (std::is_same_v<T, int32_t>) {
        return truncateToInt32(value);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        // Keeps the low 32 bits of the signed result: -1.0 gives 4294967295 and 4294967301.0 gives
        // 5.
        return uint32_t(uint64_t(truncateToInt64(value)));
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return truncateToInt64(value);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return truncateToUInt64(value);
    } else {
        static_assert(std::is_same_v<T, bool> || std::is_floating_point_v<T>);
        return T(value);
    }
}

// Releases whatever shared numbers are still held when the process exits.
struct SharedNumbersExitHandler {
    SharedNumbersExitHandler()
    {
        // Creates the mutex before the handler that locks it is registered.
        sharedMutex();
        atexit([] { VNumber::releaseSharedNumbers(); });
    }
} s_exitHandler;

}

VNumber::Value VNumber::boolBits(bool value)
{
    Value bits;
    // Clears all eight bytes first, so that those outside the narrow member do not hold leftover
    // stack contents. The other narrow forms do the same.
    bits.u64 = 0;
    bits.b = value;
    return bits;
}

VNumber::Value VNumber::int32Bits(int32_t value)
{
    Value bits;
    bits.u64 = 0;
    bits.i32 = value;
    return bits;
}

VNumber::Value VNumber::uint32Bits(uint32_t value)
{
    Value bits;
    bits.u64 = 0;
    bits.u32 = value;
    return bits;
}

VNumber::Value VNumber::int64Bits(int64_t value)
{
    Value bits;
    bits.i64 = value;
    return bits;
}

VNumber::Value VNumber::uint64Bits(uint64_t value)
{
    Value bits;
    bits.u64 = value;
    return bits;
}

VSmartPtr<VNumber> VNumber::make(Type type, Value value)
{
    return VSmartPtr<VNumber>(new VNumber(type, value));
}

VSmartPtr<VNumber> VNumber::makeSigned(int64_t value)
{
    // Values that fit are stored as int32, so 2147483647 takes 32 bits and 2147483648 takes 64.
    // The shared set is not consulted here; the public factories do that before calling.
    if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
        return make(kTypeInt32, int32Bits(int32_t(value)));
    return make(kTypeInt64, int64Bits(value));
}

VSmartPtr<VNumber> VNumber::makeUnsigned(uint64_t value)
{
    if (value <= 2147483647u)
        return make(kTypeInt32, int32Bits(int32_t(value)));
    // 4294967295 itself is stored in the 64-bit form.
    if (value <= 4294967294u)
        return make(kTypeUInt32, uint32Bits(uint32_t(value)));
    return make(kTypeUInt64, uint64Bits(value));
}

VNumberSharedSet* VNumber::sharedSet()
{
    // The acquire pairs with the release store below, so a thread that sees the pointer also sees
    // the filled set.
    VNumberSharedSet* set = s_shared.load(std::memory_order_acquire);
    if (set)
        return set;
    std::lock_guard<std::recursive_mutex> lock(sharedMutex());
    // Another thread may have built the set while this one waited for the lock; without a second
    // look there would be two.
    set = s_shared.load(std::memory_order_acquire);
    if (!set) {
        set = new VNumberSharedSet;
        // The set holds plain pointers, so each number's reference is detached from its smart
        // pointer here and given back by releaseSharedNumbers.
        set->falseNumber = make(kTypeBool, boolBits(false)).leakReference();
        set->trueNumber = make(kTypeBool, boolBits(true)).leakReference();
        for (int32_t i = 0; i < 10; ++i)
            set->integers[i] = make(kTypeInt32, int32Bits(i)).leakReference();
        s_shared.store(set, std::memory_order_release);
    }
    return set;
}

VSmartPtr<VNumber> VNumber::sharedInteger(uint64_t value)
{
    // value indexes the array unchecked; callers must have limited it to 0 to 9.
    return VSmartPtr<VNumber>(sharedSet()->integers[value]);
}

void VNumber::releaseSharedNumbers()
{
    std::lock_guard<std::recursive_mutex> lock(sharedMutex());
    // Taking the pointer out first makes a second call find nothing and return. A request made
    // after this builds a new set.
    VNumberSharedSet* set = s_shared.exchange(nullptr, std::memory_order_acq_rel);
    if (!set)
        return;
    set->falseNumber->release();
    set->trueNumber->release();
    for (VNumber* number : set->integers)
        number->release();
    delete set;
}

VSmartPtr<VNumber> VNumber::numberWithBool(bool value)
{
    VNumberSharedSet* set = sharedSet();
    return VSmartPtr<VNumber>(value ? set->trueNumber : set->falseNumber);
}

VSmartPtr<VNumber> VNumber::trueValue()
{
    return numberWithBool(true);
}

VSmartPtr<VNumber> VNumber::falseValue()
{
    return numberWithBool(false);
}

VSmartPtr<VNumber> VNumber::numberWithInt(int32_t value)
{
    if (value >= 0 && value <= 9)
        return sharedInteger(uint64_t(value));
    return make(kTypeInt32, int32Bits(value));
}

VSmartPtr<VNumber> VNumber::numberWithUnsignedInt(uint32_t value)
{
    if (value <= 9)
        return sharedInteger(value);
    // Up to the int32 maximum the signed form is used, so the same small value gets the same tag
    // from signed and unsigned factories.
    if (value <= 2147483647u)
        return make(kTypeInt32, int32Bits(int32_t(value)));
    return make(kTypeUInt32, uint32Bits(value));
}

VSmartPtr<VNumber> VNumber::numberWithUnsignedChar(uint8_t value)
{
    if (value <= 9)
        return sharedInteger(value);
    // The largest value, 255, always fits in int32, so no unsigned form is needed.
    return make(kTypeInt32, int32Bits(value));
}

VSmartPtr<VNumber> VNumber::numberWithLong(int64_t value)
{
    return numberWithLongLong(value);
}

VSmartPtr<VNumber> VNumber::numberWithLongLong(int64_t value)
{
    if (value >= 0 && value <= 9)
        return sharedInteger(uint64_t(value));
    return makeSigned(value);
}

VSmartPtr<VNumber> VNumber::numberWithUnsignedLongLong(uint64_t value)
{
    if (value <= 9)
        return sharedInteger(value);
    return makeUnsigned(value);
}

VSmartPtr<VNumber> VNumber::numberWithFloat(float value)
{
    Value bits;
    bits.u64 = 0;
    bits.f = value;
    return make(kTypeFloat, bits);
}

VSmartPtr<VNumber> VNumber::numberWithDouble(double value)
{
    Value bits;
    bits.d = value;
    return make(kTypeDouble, bits);
}

// The single conversion behind all the numeric readers. An int64 4294967297 read as int32 gives 1,
// an int32 -1 read as uint64 gives 18446744073709551615, and for bool anything but zero is true.
template <typename T>
T VNumber::convertedTo() const
{
    // Integers convert as the language does, so a narrower reader keeps the
    // low bits and a signed value read unsigned wraps.
    switch (m_type) {
    case kTypeBool:
        return T(m_value.b ? 1 : 0);
    case kTypeInt32:
        return T(m_value.i32);
    case kTypeUInt32:
        return T(m_value.u32);
    case kTypeInt64:
        return T(m_value.i64);
    case kTypeUInt64:
        return T(m_value.u64);
    case kTypeFloat:
        return realTo<T>(m_value.f);
    case kTypeDouble:
        return realTo<T>(m_value.d);
    }
    return T(0);
}

bool VNumber::boolValue() const
{
    return convertedTo<bool>();
}

int32_t VNumber::intValue() const
{
    return convertedTo<int32_t>();
}

uint32_t VNumber::unsignedIntValue() const
{
    return convertedTo<uint32_t>();
}

int64_t VNumber::longLongValue() const
{
    return convertedTo<int64_t>();
}

uint64_t VNumber::unsignedLongLongValue() const
{
    return convertedTo<uint64_t>();
}

float VNumber::floatValue() const
{
    return convertedTo<float>();
}

double VNumber::doubleValue() const
{
    return convertedTo<double>();
}

VSmartPtr<VString> VNumber::stringValue() const
{
    switch (m_type) {
    case kTypeBool:
        return VString::stringWithCString(m_value.b ? "true" : "false");
    case kTypeInt32:
        return VString::stringWithCStringFormat("%d", m_value.i32);
    case kTypeInt64:
        return VString::stringWithCStringFormat("%lld", (long long)m_value.i64);
    case kTypeFloat:
        // The format prints six decimals, so 0.5 becomes "0.500000" and smaller fractions are
        // rounded away.
        return VString::stringWithCStringFormat("%f", double(m_value.f));
    case kTypeDouble:
        return VString::stringWithCStringFormat("%f", m_value.d);
    case kTypeUInt32:
        return VString::stringWithCStringFormat("%u", m_value.u32);
    case kTypeUInt64:
        return VString::stringWithCStringFormat("%llu", (unsigned long long)m_value.u64);
    }
    return nullptr;
}

bool VNumber::isInteger() const
{
    return m_type == kTypeInt32 || m_type == kTypeInt64 || m_type == kTypeUInt32 || m_type == kTypeUInt64;
}

bool VNumber::isPositiveOrUnsigned() const
{
    return (m_type == kTypeInt32 && m_value.i32 > 0) || m_type == kTypeUInt32;
}

int32_t VNumber::compare(const VNumber* a, const VNumber* b)
{
    // One real operand is enough to compare both as doubles. Integers beyond 2^53 may then be
    // rounded: 9007199254740993 against the real 9007199254740992 answers 0. With a NaN on either
    // side both tests fail, and the answer is also 0.
    if (a->isReal() || b->isReal()) {
        double x = a->doubleValue();
        double y = b->doubleValue();
        if (x < y)
            return -1;
        if (x > y)
            return 1;
        return 0;
    }
    // Bools take this path too, read as 1 or 0, so true compares as the same as the integer 1
    // although isEqual tells them apart.
    int64_t x = a->longLongValue();
    int64_t y = b->longLongValue();
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool VNumber::isEqual(const VObject* other) const
{
    if (!other)
        return false;
    // Comes before the comparison of values, so a number holding NaN still equals itself.
    if (other == this)
        return true;
    const VNumber* number = vCast<VNumber>(other);
    if (!number)
        return false;
    // Bools, integers and reals are three separate kinds. Widths within a kind do not matter, but
    // the integer 1 equals neither true nor the real 1.0.
    if (isInteger() && number->isInteger())
        return longLongValue() == number->longLongValue();
    if (m_type == kTypeBool && number->m_type == kTypeBool)
        return m_value.b == number->m_value.b;
    if (isReal() && number->isReal())
        return doubleValue() == number->doubleValue();
    return false;
}

uint64_t VNumber::hash() const
{
    // Equal numbers of different widths must hash equal: integers hash by
    // their 64-bit value and reals by their double (both zeros alike).
    if (m_type == kTypeBool)
        return m_value.b ? 1 : 0;
    // Sign extension makes an int32 -1 and an int64 -1 hash alike.
    if (isInteger())
        return uint64_t(longLongValue());
    if (isReal()) {
        double value = doubleValue();
        // 0.0 and -0.0 compare equal but differ in their sign bit, so hashing the bits would
        // separate them.
        if (value == 0)
            return 0;
        uint64_t bits;
        memcpy(&bits, &value, sizeof(bits));
        return bits;
    }
    return 0;
}

VSmartPtr<VString> VNumber::description() const
{
    return stringValue();
}

NSObject* VNumber::toNSObject() const
{
    return VCocoaBridge::numberToNSObject(this);
}

VSmartPtr<VNumber> VNumber::numberWithNSNumber(const NSNumber* number)
{
    return VCocoaBridge::numberWithNSNumber(number);
}

// Makes a new object even for values in the shared set. Wide integers are stored again in the
// narrowest form that makeSigned or makeUnsigned picks, so an int64 holding 5 is copied as an
// int32; the value itself does not change.
VSmartPtr<VObject> VNumber::copy() const
{
    switch (m_type) {
    case kTypeInt64:
        return makeSigned(m_value.i64);
    case kTypeUInt32:
        if (m_value.u32 <= 2147483647u)
            return make(kTypeInt32, int32Bits(int32_t(m_value.u32)));
        return make(kTypeUInt32, m_value);
    case kTypeUInt64:
        return makeUnsigned(m_value.u64);
    default:
        // Bools, int32 numbers and reals have no narrower form, so tag and bits are taken over as
        // they are.
        return make(Type(m_type), m_value);
    }
}
