/*
 * Decodes the input as a notification message, encodes what was accepted and decodes that encoding
 * again, aborting when the two messages differ. The user info trees are compared recursively and
 * the other fields directly. Input that the decoder refuses, or a message that the encoder
 * refuses, ends the run normally.
 */
#include "host/notify/VHostNotify.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

bool sameValue(const VHostPlistValue& a, const VHostPlistValue& b)
{
    // Equal sizes are settled here, so the loops below can index b by the size of a.
    if (a.type != b.type || a.array.size() != b.array.size() || a.dictionary.size() != b.dictionary.size())
        return false;
    switch (a.type) {
    case VHostPlistValue::Type::Bool:
        return a.boolean == b.boolean;
    case VHostPlistValue::Type::Integer:
        return a.integer == b.integer;
    case VHostPlistValue::Type::Real:
        // NaN is not equal to itself, so two NaNs are matched by that property; a plain comparison
        // would abort on a NaN that came back correctly.
        return a.real == b.real || (a.real != a.real && b.real != b.real);
    case VHostPlistValue::Type::String:
    case VHostPlistValue::Type::Data:
        return a.bytes == b.bytes;
    case VHostPlistValue::Type::Array:
        for (size_t index = 0; index < a.array.size(); ++index) {
            if (!sameValue(a.array[index], b.array[index]))
                return false;
        }
        return true;
    case VHostPlistValue::Type::Dictionary:
        // Pairs are compared by position, so the same keys in another order count as different.
        for (size_t index = 0; index < a.dictionary.size(); ++index) {
            if (a.dictionary[index].first != b.dictionary[index].first
                || !sameValue(a.dictionary[index].second, b.dictionary[index].second))
                return false;
        }
        return true;
    }
    return false;
}

}

// Reads an arbitrary datagram; what it accepts is within the bounds and
// survives being written and read again unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VHostNotifyMessage message;
    if (!VHostNotifyDecodeDatagram(data, size, &message))
        return 0;
    if (message.name.empty() || message.name.size() > kVHostNotifyMaxName)
        abort();
    std::vector<uint8_t> bytes;
    // Text that is not UTF-8 inside a string is not written again; the rest is.
    if (!VHostNotifyEncodeDatagram(message, &bytes))
        return 0;
    VHostNotifyMessage again;
    if (!VHostNotifyDecodeDatagram(bytes.data(), bytes.size(), &again))
        abort();
    if (again.kind != message.kind || again.name != message.name || again.hasObject != message.hasObject
        || again.object != message.object || again.hasUserInfo != message.hasUserInfo
        || (message.hasUserInfo && !sameValue(again.userInfo, message.userInfo)))
        abort();
    return 0;
}
