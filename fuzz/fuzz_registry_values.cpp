#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "platform/mac/SystemReport/VIORegistryEntry.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Reads one registry value from the bytes: a kind byte, then its payload;
// arrays and dictionaries hold a count byte and that many values, so any
// nesting can be written.
VHostIOValue readValue(const uint8_t*& at, const uint8_t* end, int depth)
{
    if (at >= end || depth > 200)
        return VHostIOValue();
    uint8_t kind = *at++;
    auto take = [&](size_t wanted) {
        size_t length = std::min<size_t>(wanted, size_t(end - at));
        std::string bytes(reinterpret_cast<const char*>(at), length);
        at += length;
        return bytes;
    };
    switch (kind % 8) {
    case 0:
        return VHostIOValue::boolean(at < end && (*at++ & 1));
    case 1: {
        size_t length = at < end ? *at++ : 0;
        return VHostIOValue::string(take(length));
    }
    case 2: {
        std::string bytes = take(8);
        int64_t value = 0;
        for (char c : bytes)
            value = (value << 8) | uint8_t(c);
        return VHostIOValue::integer(value, VHostIOValue::NumberType(kind / 8 % 4));
    }
    case 3: {
        size_t length = at < end ? *at++ : 0;
        std::string bytes = take(length);
        return VHostIOValue::data(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    case 4: {
        VHostIOValue array = VHostIOValue::array();
        size_t count = at < end ? *at++ : 0;
        for (size_t i = 0; i < count && at < end; ++i)
            array.append(readValue(at, end, depth + 1));
        return array;
    }
    case 5: {
        VHostIOValue dictionary = VHostIOValue::dictionary();
        size_t count = at < end ? *at++ : 0;
        for (size_t i = 0; i < count && at < end; ++i) {
            size_t length = *at++;
            std::string key = take(length);
            dictionary.set(key, readValue(at, end, depth + 1));
        }
        return dictionary;
    }
    case 6:
        return VHostIOValue::real(double(kind), VHostIOValue::NumberType::Float64);
    default:
        return VHostIOValue();
    }
}

}

// Converts arbitrary registry values, nested as the bytes say, and the bytes
// themselves as data: conversion never reads outside a value and stops at
// its depth bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    const uint8_t* at = data;
    VHostIOValue value = readValue(at, data + size, 0);
    (void)objectFromCFType(value);
    (void)objectFromCFType(VHostIOValue::data(std::vector<uint8_t>(data, data + size)));
    if (isPrintableTextData(data, size) && !stringsFromTextData(data, size))
        abort();
    return 0;
}
