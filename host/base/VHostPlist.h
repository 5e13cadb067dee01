#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct VHostPlistEntry;

// The binary property lists that the host layer's stand-ins keep between
// processes (the window server's session table, notification datagrams).
// The host layer sits below the foundation and its small helper programs do
// not link it, so it carries this plain coder of its own over a value tree.
// Texts are UTF-8 in the tree; the file holds ASCII or UTF-16 big-endian
// strings as the format does. Any thread; no shared state.
struct VHostPlistValue {
    enum class Type : uint8_t { Bool, Integer, Real, String, Data, Array, Dictionary };

    Type type = Type::Dictionary;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0;
    // The text of a string, or the bytes of data.
    std::string bytes;
    std::vector<VHostPlistValue> array;
    // Key and value pairs (first, second) in the file's order.
    std::vector<VHostPlistEntry> dictionary;

    static VHostPlistValue makeBool(bool value);
    static VHostPlistValue makeInteger(int64_t value);
    static VHostPlistValue makeString(std::string value);
    static VHostPlistValue makeArray();
    static VHostPlistValue makeDictionary();

    // The value of a key of a dictionary, or null.
    const VHostPlistValue* find(const std::string& key) const;
    // Replaces the value of an equal key or appends the pair.
    void set(const std::string& key, VHostPlistValue value);
    // Typed reads of a dictionary's key: false when absent or of another type.
    bool integerForKey(const std::string& key, int64_t* value) const;
    bool boolForKey(const std::string& key, bool* value) const;
    bool stringForKey(const std::string& key, std::string* value) const;
};

struct VHostPlistEntry {
    std::string first;
    VHostPlistValue second;
};

// Appends the tree as a binary property list ("bplist00"); false for a text
// that is not UTF-8.
bool VHostPlistEncode(const VHostPlistValue& value, std::vector<uint8_t>* out);

// Reads a binary property list. Lengths, counts, references and the depth
// are checked against the bytes before anything is allocated; a tree larger
// than kVHostPlistMaxNodes values (shared references count each time) or
// deeper than kVHostPlistMaxDepth is refused. False on any fault.
bool VHostPlistDecode(const uint8_t* bytes, size_t length, VHostPlistValue* value);

inline constexpr size_t kVHostPlistMaxNodes = 65536;
inline constexpr size_t kVHostPlistMaxDepth = 32;
