#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The attribute names of metadata items.
inline constexpr const char* kMDItemFSName = "kMDItemFSName";
inline constexpr const char* kMDItemPath = "kMDItemPath";
inline constexpr const char* kMDItemFSSize = "kMDItemFSSize";
inline constexpr const char* kMDItemDisplayName = "kMDItemDisplayName";
inline constexpr const char* kMDItemContentModificationDate = "kMDItemContentModificationDate";
inline constexpr const char* kMDItemContentCreationDate = "kMDItemContentCreationDate";
inline constexpr const char* kMDItemFSOwnerUserID = "kMDItemFSOwnerUserID";
inline constexpr const char* kMDItemFSOwnerGroupID = "kMDItemFSOwnerGroupID";
inline constexpr const char* kMDItemKind = "kMDItemKind";
inline constexpr const char* kMDItemContentType = "kMDItemContentType";
inline constexpr const char* kMDItemVersion = "kMDItemVersion";

// The notifications a query posts on the local notification center
// (VHostLocalNotificationCenter), with the query as the object.
inline constexpr const char* kMDQueryProgressNotification = "kMDQueryProgressNotification";
inline constexpr const char* kMDQueryDidFinishNotification = "kMDQueryDidFinishNotification";

// One attribute value: a text, an integer or a date (seconds since
// 2001-01-01 00:00 UTC). A text attribute may hold several texts (the kind of
// a symbolic link is both "Alias" and "Link"); a comparison matches when one
// of them does.
struct VHostMDValue {
    enum class Type : uint8_t { Text, Integer, Date };
    Type type = Type::Text;
    std::vector<std::string> texts;
    int64_t integer = 0;
    double date = 0;

    static VHostMDValue makeText(std::string text);
    static VHostMDValue makeInteger(int64_t value);
    static VHostMDValue makeDate(double seconds);
};

// One found file with the attributes it has. Items do not change once made.
class VHostMDItem {
public:
    // The value of an attribute, or null when the item has none.
    const VHostMDValue* attribute(const std::string& name) const;
    // The first text of a text attribute; false when absent or not text.
    bool textAttribute(const std::string& name, std::string* text) const;
    // An integer attribute; false when absent or not an integer.
    bool integerAttribute(const std::string& name, int64_t* value) const;

    // The attributes of the file at a macOS path (read at the host path, the
    // link itself for a symbolic link); null when it cannot be read.
    static std::shared_ptr<const VHostMDItem> itemAtPath(const std::string& macPath);

    std::map<std::string, VHostMDValue> attributes;
};

using VHostMDItemRef = std::shared_ptr<const VHostMDItem>;

// What a progress notification's user info points at: the items that the
// notification added to the results.
struct VHostMDQueryUpdate {
    std::vector<VHostMDItemRef> addedItems;
};

// A metadata query: a query text over the attributes of files, answered by a
// walk of the search scopes. The text is a conjunction of comparisons
//     attribute == value, attribute < value, attribute > value, joined by &&,
// where a value is an integer, a real number, or a text in double or single
// quotes; inside quotes a backslash takes the next character literally and an
// unescaped "*" matches any run of characters. A text compares only with text
// attributes and a number only with integer and date attributes; an item
// without the attribute never matches.
//
// The query belongs to the thread that creates it. execute starts a walker
// thread of its own; what it finds reaches the results on the query's
// delivery queue (by default the main thread's, VHostMainThread), in batches,
// each followed by kMDQueryProgressNotification, and the end of the walk by
// kMDQueryDidFinishNotification, both posted there on the local notification
// center. The walk follows no symbolic link, stays on the file system of each
// scope it starts from and stops once the results reach the maximum count.
// After stop nothing more is added or posted. Dropping the query stops it
// and waits for the walker.
class VHostMDQuery {
public:
    using Delivery = std::function<void(std::function<void()>)>;

    // Longest query text accepted, and most comparisons in one text.
    static constexpr size_t kMaxQueryTextLength = 16384;
    static constexpr size_t kMaxComparisons = 64;
    // The found items are handed over in batches of at most this many.
    static constexpr size_t kBatchSize = 64;

    // Null when the text does not read as a query.
    static std::shared_ptr<VHostMDQuery> create(const std::string& queryText);
    ~VHostMDQuery();

    // The macOS folders to search; by default the host root's volumes ("/"
    // and each volume under "/Volumes").
    void setSearchScopes(std::vector<std::string> macPaths);
    // 0 (the default) for no limit.
    void setMaxCount(size_t maxCount);
    // Where results and notifications are delivered; the function queues the
    // work it is given to the query's thread and must not run it at once.
    void setDelivery(Delivery delivery);

    // Starts the walk; false when the query already ran.
    bool execute();
    void stop();
    bool isGathering() const;
    bool isStopped() const;

    size_t resultCount() const;
    VHostMDItemRef resultAtIndex(size_t index) const;

    // The comparisons read from the text (for tests and logs).
    struct Comparison {
        enum class Operator : uint8_t { Equal, Less, Greater };
        std::string attribute;
        Operator op = Operator::Equal;
        bool isText = false;
        // A text value as the literal pieces between its wildcards: one piece
        // for a text without "*", "a*b*" as "a", "b" and "".
        std::vector<std::string> pieces;
        double number = 0;
        bool isInteger = false;
        int64_t integer = 0;
    };
    const std::vector<Comparison>& comparisons() const { return m_comparisons; }

private:
    struct Walk;
    VHostMDQuery() = default;
    void deliverBatch(std::vector<VHostMDItemRef> items);
    void deliverFinish();

    std::vector<Comparison> m_comparisons;
    std::vector<std::string> m_scopes;
    bool m_hasScopes = false;
    size_t m_maxCount = 0;
    Delivery m_delivery;
    std::weak_ptr<VHostMDQuery> m_self;

    mutable std::mutex m_mutex;
    std::vector<VHostMDItemRef> m_results;
    bool m_executed = false;
    bool m_gathering = false;
    std::shared_ptr<std::atomic<bool>> m_stopFlag = std::make_shared<std::atomic<bool>>(false);
    std::thread m_walker;
};

// Reads a query text into comparisons; false when it does not read as one.
bool VHostMDParseQuery(const std::string& text, std::vector<VHostMDQuery::Comparison>* comparisons);
// Whether an item meets every comparison.
bool VHostMDMatches(const std::vector<VHostMDQuery::Comparison>& comparisons, const VHostMDItem& item);
