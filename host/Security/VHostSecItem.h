#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The keychain's item calls: queries and attributes as maps from the
// system's attribute keys to values, answering the system's status codes.
//
// Generic passwords (class "genp") live in a store that only the service's
// own user may read: the binary property list
// /Library/Keychains/GenericPasswords.plist under the host root, mode 0600,
// owned by that user, an array of one dictionary per item with the attribute
// keys below, dates as seconds since 2001-01-01 and the secret under
// "v_Data". A store with group or other bits, of another owner, behind a
// symbolic link or over kVHostSecStoreMaxSize bytes is not read. Changes are
// written to a new file that replaces the store. Internet passwords (class
// "inet") are read from the internet-password store of VHostKeychain.
//
// Item rules: every call needs a class (-50 without); an item is found when
// every attribute of the query equals its own; a generic password is unique
// by account and service (-25299 for a second one); the store sets the
// creation date on add and the modification date on add and update; a call
// that finds nothing answers -25300. Any thread; calls are serialised.
struct VHostSecValue {
    enum class Kind : uint8_t { String, Data, Date, Flag };

    Kind kind = Kind::String;
    // A string's UTF-8 text or the bytes of data (also the match limit's
    // "m_LimitOne" or "m_LimitAll").
    std::string bytes;
    // A date: seconds since 2001-01-01.
    double date = 0;
    bool flag = false;

    static VHostSecValue string(std::string text);
    static VHostSecValue data(std::string bytes);
    static VHostSecValue dateValue(double seconds);
    static VHostSecValue flagValue(bool value);
    bool operator==(const VHostSecValue& other) const;
};

using VHostSecAttributes = std::map<std::string, VHostSecValue>;

inline constexpr char kVHostSecClass[] = "class";
inline constexpr char kVHostSecClassGenericPassword[] = "genp";
inline constexpr char kVHostSecClassInternetPassword[] = "inet";
inline constexpr char kVHostSecAttrAccount[] = "acct";
inline constexpr char kVHostSecAttrService[] = "svce";
inline constexpr char kVHostSecAttrServer[] = "srvr";
inline constexpr char kVHostSecAttrLabel[] = "labl";
inline constexpr char kVHostSecAttrDescription[] = "desc";
inline constexpr char kVHostSecAttrCreationDate[] = "cdat";
inline constexpr char kVHostSecAttrModificationDate[] = "mdat";
inline constexpr char kVHostSecAttrGeneric[] = "gena";
inline constexpr char kVHostSecAttrProtocol[] = "ptcl";
inline constexpr char kVHostSecAttrPort[] = "port";
inline constexpr char kVHostSecValueData[] = "v_Data";
inline constexpr char kVHostSecReturnAttributes[] = "r_Attributes";
inline constexpr char kVHostSecReturnData[] = "r_Data";
inline constexpr char kVHostSecMatchLimit[] = "m_Limit";
inline constexpr char kVHostSecMatchLimitOne[] = "m_LimitOne";
inline constexpr char kVHostSecMatchLimitAll[] = "m_LimitAll";

inline constexpr int32_t kVHostSecSuccess = 0;
inline constexpr int32_t kVHostSecParam = -50;
inline constexpr int32_t kVHostSecIO = -36;
inline constexpr int32_t kVHostSecDuplicateItem = -25299;
inline constexpr int32_t kVHostSecItemNotFound = -25300;
inline constexpr size_t kVHostSecStoreMaxSize = 1 << 20;
inline constexpr size_t kVHostSecStoreMaxItems = 4096;

// The matching items, at most one unless the match limit is "m_LimitAll".
// Each result holds the item's attributes (with its class) when the query
// asks "r_Attributes", and its secret under "v_Data" when it asks "r_Data".
int32_t VHostSecItemCopyMatching(const VHostSecAttributes& query, std::vector<VHostSecAttributes>* results);
int32_t VHostSecItemAdd(const VHostSecAttributes& attributes);
// Changes every matching item; the attributes carry no class.
int32_t VHostSecItemUpdate(const VHostSecAttributes& query, const VHostSecAttributes& attributes);
int32_t VHostSecItemDelete(const VHostSecAttributes& query);

// The generic-password store's path (under the host root).
std::string VHostSecGenericPasswordStorePath();

// Reads a store's bytes into items (their attributes and "v_Data"); false
// for bytes that are not a store.
bool VHostSecDecodeStore(const uint8_t* bytes, size_t length, std::vector<VHostSecAttributes>* items);
