#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One typed property value of the I/O registry: a boolean, a text, a number
// of a given width, bytes, an array or a dictionary (keys in insertion
// order). Plain values, copied freely; any thread.
class VHostIOValue {
public:
    enum class Kind { None, Boolean, String, Number, Data, Array, Dictionary };
    // Number widths as the registry gives them.
    enum class NumberType { SInt8, SInt16, SInt32, SInt64, Float32, Float64 };

    VHostIOValue() = default;

    static VHostIOValue boolean(bool value);
    static VHostIOValue string(std::string value);
    static VHostIOValue integer(int64_t value, NumberType type = NumberType::SInt64);
    static VHostIOValue real(double value, NumberType type = NumberType::Float64);
    static VHostIOValue data(std::vector<uint8_t> bytes);
    static VHostIOValue array();
    static VHostIOValue dictionary();

    Kind kind() const { return m_kind; }
    bool isNone() const { return m_kind == Kind::None; }
    bool boolValue() const { return m_bool; }
    const std::string& stringValue() const { return m_string; }
    NumberType numberType() const { return m_numberType; }
    bool isReal() const { return m_numberType == NumberType::Float32 || m_numberType == NumberType::Float64; }
    int64_t integerValue() const { return m_integer; }
    double realValue() const { return m_real; }
    const std::vector<uint8_t>& dataValue() const { return m_data; }
    const std::vector<VHostIOValue>& elements() const { return m_elements; }
    const std::vector<std::pair<std::string, VHostIOValue>>& entries() const { return m_entries; }

    void append(VHostIOValue element);
    // Replaces the value of an equal key, else appends the entry.
    void set(const std::string& key, VHostIOValue value);
    // The value of a key, or null.
    const VHostIOValue* find(const std::string& key) const;

private:
    Kind m_kind = Kind::None;
    bool m_bool = false;
    NumberType m_numberType = NumberType::SInt64;
    int64_t m_integer = 0;
    double m_real = 0;
    std::string m_string;
    std::vector<uint8_t> m_data;
    std::vector<VHostIOValue> m_elements;
    std::vector<std::pair<std::string, VHostIOValue>> m_entries;
};
