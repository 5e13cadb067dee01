#pragma once

#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <string>
#include <vector>

// A boxed value: its bytes and its type encoding ("i", "{CGRect={CGPoint=dd}
// {CGSize=dd}}" ...). Two values are equal when both agree.
class NSValue : public NSObject {
public:
    static NSValue* createWithBytes(const void* bytes, uint64_t size, const char* objCType);

    const char* objCType() const { return m_type.c_str(); }
    uint64_t size() const { return m_bytes.size(); }
    const uint8_t* bytes() const { return m_bytes.data(); }
    // Copies at most size bytes of the value.
    void getValue(void* value, uint64_t size) const;

    bool isEqual(const NSObject* other) const override;
    uint64_t hash() const override;

protected:
    NSValue(const void* bytes, uint64_t size, const char* objCType);

private:
    std::vector<uint8_t> m_bytes;
    std::string m_type;
};

// A number with the type code of the C type it was made from, as the platform
// reports it: "c" for a BOOL and a char, "s" short, "i" int, "q" long long,
// "I" unsigned int, "Q" unsigned long long, "f" float, "d" double. Readers
// convert from the stored type; numbers compare by value.
class NSNumber : public NSValue {
public:
    static NSNumber* createWithBool(bool value);
    static NSNumber* createWithChar(signed char value);
    static NSNumber* createWithShort(int16_t value);
    static NSNumber* createWithInt(int32_t value);
    static NSNumber* createWithLongLong(int64_t value);
    static NSNumber* createWithUnsignedInt(uint32_t value);
    static NSNumber* createWithUnsignedLongLong(uint64_t value);
    static NSNumber* createWithFloat(float value);
    static NSNumber* createWithDouble(double value);

    bool boolValue() const { return longLongValue() != 0 || (isReal() && doubleValue() != 0); }
    int16_t shortValue() const { return int16_t(longLongValue()); }
    int32_t intValue() const { return int32_t(longLongValue()); }
    int64_t longLongValue() const;
    uint32_t unsignedIntValue() const { return uint32_t(unsignedLongLongValue()); }
    uint64_t unsignedLongLongValue() const;
    uint64_t unsignedLongValue() const { return unsignedLongLongValue(); }
    float floatValue() const { return float(doubleValue()); }
    double doubleValue() const;

    bool isEqual(const NSObject* other) const override;
    uint64_t hash() const override;

private:
    enum class Kind { signedInteger, unsignedInteger, real };
    union Storage {
        int64_t s;
        uint64_t u;
        double d;
    };

    NSNumber(const void* bytes, uint64_t size, const char* objCType, Kind kind, Storage storage)
        : NSValue(bytes, size, objCType)
        , m_kind(kind)
        , m_storage(storage)
    {
    }

    bool isReal() const { return m_kind == Kind::real; }

    Kind m_kind;
    Storage m_storage;
};
