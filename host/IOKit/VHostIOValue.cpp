/*
 * Builds and edits the registry's typed values. Each factory starts from an empty value and sets
 * the kind and the members that belong to it, so the other accessors keep their defaults. Arrays
 * and dictionaries start empty and grow through append and set, neither of which looks at the
 * kind.
 */
#include "host/IOKit/VHostIOValue.h"

VHostIOValue VHostIOValue::boolean(bool value)
{
    VHostIOValue result;
    result.m_kind = Kind::Boolean;
    result.m_bool = value;
    return result;
}

VHostIOValue VHostIOValue::string(std::string value)
{
    VHostIOValue result;
    result.m_kind = Kind::String;
    result.m_string = std::move(value);
    return result;
}

VHostIOValue VHostIOValue::integer(int64_t value, NumberType type)
{
    VHostIOValue result;
    result.m_kind = Kind::Number;
    result.m_numberType = type;
    result.m_integer = value;
    // Both forms are kept so that either accessor answers; beyond 2^53 the double may be rounded.
    result.m_real = double(value);
    return result;
}

VHostIOValue VHostIOValue::real(double value, NumberType type)
{
    VHostIOValue result;
    result.m_kind = Kind::Number;
    result.m_numberType = type;
    result.m_real = value;
    // The fraction is dropped: 2.9 gives 2 and -2.9 gives -2.
    result.m_integer = int64_t(value);
    return result;
}

VHostIOValue VHostIOValue::data(std::vector<uint8_t> bytes)
{
    VHostIOValue result;
    result.m_kind = Kind::Data;
    result.m_data = std::move(bytes);
    return result;
}

VHostIOValue VHostIOValue::array()
{
    VHostIOValue result;
    result.m_kind = Kind::Array;
    return result;
}

VHostIOValue VHostIOValue::dictionary()
{
    VHostIOValue result;
    result.m_kind = Kind::Dictionary;
    return result;
}

void VHostIOValue::append(VHostIOValue element)
{
    m_elements.push_back(std::move(element));
}

void VHostIOValue::set(const std::string& key, VHostIOValue value)
{
    // A replaced entry keeps its place in the order.
    for (auto& entry : m_entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    m_entries.emplace_back(key, std::move(value));
}

const VHostIOValue* VHostIOValue::find(const std::string& key) const
{
    for (const auto& entry : m_entries) {
        // The pointer leads into m_entries, so a later set on this dictionary may invalidate it.
        if (entry.first == key)
            return &entry.second;
    }
    return nullptr;
}
