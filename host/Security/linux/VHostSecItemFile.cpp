/*
 * Implements the keychain item calls over a property-list file for generic passwords and over
 * VHostKeychain for internet passwords, which can only be searched here. Each call first validates
 * its class and keys. A change then takes storeMutex, reads the whole store into memory, edits the
 * list and writes it all back through writeStore, holding the lock throughout so that no other
 * thread's change is lost in between. An error found before the write leaves the file untouched.
 * The class is not stored with an item; it is added to results on the way out.
 */
#include "host/Security/VHostSecItem.h"

#include "host/Security/VHostKeychain.h"
#include "host/base/VHostPlist.h"
#include "host/base/VHostSettings.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Seconds from 1970-01-01 to 2001-01-01: 31 years with 8 leap days are 11323 days, times 86400.
constexpr double kReferenceDateOffset = 978307200.0;

// Allocated once and never destroyed, so calls made while static objects are torn down at exit
// still find a live mutex.
std::mutex& storeMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// The system clock counts from 1970; subtracting the offset gives the 2001-based seconds that the
// store keeps.
double now()
{
    struct timeval time;
    gettimeofday(&time, nullptr);
    return double(time.tv_sec) + double(time.tv_usec) / 1e6 - kReferenceDateOffset;
}

// The keys an item keeps, and how the store holds each.
const char* const kStringKeys[] = { kVHostSecAttrAccount, kVHostSecAttrService, kVHostSecAttrServer,
    kVHostSecAttrLabel, kVHostSecAttrDescription };
const char* const kDateKeys[] = { kVHostSecAttrCreationDate, kVHostSecAttrModificationDate };

// The gate for what may enter or leave the store: add, update, writeStore and decodeItem all use
// it. The class, protocol and port keys are not among these, so an update that carries a class is
// a parameter error. A new stored attribute must be admitted here and given a type in decodeItem.
bool isItemKey(const std::string& key)
{
    for (const char* name : kStringKeys)
        if (key == name)
            return true;
    for (const char* name : kDateKeys)
        if (key == name)
            return true;
    return key == kVHostSecAttrGeneric || key == kVHostSecValueData;
}

// Options that steer a search and are not attributes of an item; matches skips them, and update
// refuses them.
bool isSearchKey(const std::string& key)
{
    return key == kVHostSecReturnAttributes || key == kVHostSecReturnData || key == kVHostSecMatchLimit;
}

// The pointer leads into the map and holds only while that entry stays in it.
const VHostSecValue* findValue(const VHostSecAttributes& attributes, const char* key)
{
    auto found = attributes.find(key);
    return found == attributes.end() ? nullptr : &found->second;
}

// A missing key or a value of another kind counts as not set.
bool flagSet(const VHostSecAttributes& attributes, const char* key)
{
    const VHostSecValue* value = findValue(attributes, key);
    return value && value->kind == VHostSecValue::Kind::Flag && value->flag;
}

// The class of a call: "genp", "inet", or empty (a parameter fault).
std::string itemClass(const VHostSecAttributes& attributes)
{
    const VHostSecValue* value = findValue(attributes, kVHostSecClass);
    if (!value || value->kind != VHostSecValue::Kind::String)
        return std::string();
    if (value->bytes == kVHostSecClassGenericPassword || value->bytes == kVHostSecClassInternetPassword)
        return value->bytes;
    return std::string();
}

// True when every attribute of the query (other than the class and the
// search options) equals the item's own.
bool matches(const VHostSecAttributes& item, const VHostSecAttributes& query)
{
    // A query with nothing but a class runs through this loop without a mismatch and so matches
    // every item.
    for (const auto& [key, value] : query) {
        if (key == kVHostSecClass || isSearchKey(key))
            continue;
        const VHostSecValue* own = findValue(item, key.c_str());
        if (!own || !(*own == value))
            return false;
    }
    return true;
}

// An attribute missing from both items counts as equal, and one missing from a single item as
// different. Two items with account "a" and no service are therefore the same item, but adding a
// service to one of them sets them apart.
bool sameIdentity(const VHostSecAttributes& a, const VHostSecAttributes& b)
{
    for (const char* key : { kVHostSecAttrAccount, kVHostSecAttrService }) {
        const VHostSecValue* first = findValue(a, key);
        const VHostSecValue* second = findValue(b, key);
        if (bool(first) != bool(second) || (first && !(*first == *second)))
            return false;
    }
    return true;
}

// Dates are written as real numbers because decodeItem accepts no other type for them.
VHostPlistValue encodeValue(const VHostSecValue& value)
{
    VHostPlistValue encoded;
    switch (value.kind) {
    case VHostSecValue::Kind::String:
        encoded = VHostPlistValue::makeString(value.bytes);
        break;
    case VHostSecValue::Kind::Data:
        encoded.type = VHostPlistValue::Type::Data;
        encoded.bytes = value.bytes;
        break;
    case VHostSecValue::Kind::Date:
        encoded.type = VHostPlistValue::Type::Real;
        encoded.real = value.date;
        break;
    case VHostSecValue::Kind::Flag:
        encoded = VHostPlistValue::makeBool(value.flag);
        break;
    }
    return encoded;
}

// Strict on purpose of the format: an unknown key or an unexpected type refuses the entry. Dates
// must be real numbers, the secret must be data, the generic attribute may be data or a string,
// and the other keys must be strings. On false the item may be partly filled, so the caller has to
// drop it.
bool decodeItem(const VHostPlistValue& entry, VHostSecAttributes* item)
{
    if (entry.type != VHostPlistValue::Type::Dictionary)
        return false;
    for (const VHostPlistEntry& pair : entry.dictionary) {
        const VHostPlistValue& value = pair.second;
        bool isDate = pair.first == kVHostSecAttrCreationDate || pair.first == kVHostSecAttrModificationDate;
        if (!isItemKey(pair.first))
            return false;
        if (isDate) {
            if (value.type != VHostPlistValue::Type::Real)
                return false;
            (*item)[pair.first] = VHostSecValue::dateValue(value.real);
        } else if (value.type == VHostPlistValue::Type::String && pair.first != kVHostSecValueData) {
            (*item)[pair.first] = VHostSecValue::string(value.bytes);
        } else if (value.type == VHostPlistValue::Type::Data
            && (pair.first == kVHostSecAttrGeneric || pair.first == kVHostSecValueData)) {
            (*item)[pair.first] = VHostSecValue::data(value.bytes);
        } else {
            return false;
        }
    }
    return true;
}

// The store's items; an absent store is empty, a store that is not private
// or not well-formed is a fault.
bool readStore(std::vector<VHostSecAttributes>* items)
{
    items->clear();
    std::string path = VHostSecGenericPasswordStorePath();
    int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing file counts as an empty store, which lets the first add create it. Other
    // failures, such as the one O_NOFOLLOW gives for a symbolic link, are faults, so a change
    // stops before it would replace the file.
    if (descriptor < 0)
        return errno == ENOENT;
    struct stat status;
    // Checked on the open descriptor, so the file examined is the file read. Any group or other
    // bit fails the mask: 0600 passes, 0604 does not.
    bool ok = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()
        && (status.st_mode & 077) == 0 && size_t(status.st_size) <= kVHostSecStoreMaxSize;
    std::string contents;
    if (ok) {
        contents.resize(size_t(status.st_size));
        size_t done = 0;
        while (done < contents.size()) {
            ssize_t n = read(descriptor, contents.data() + done, contents.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        // A short read is a fault, because callers that change the store write back whatever list
        // they got from here.
        ok = done == contents.size();
    }
    close(descriptor);
    return ok && VHostSecDecodeStore(reinterpret_cast<const uint8_t*>(contents.data()), contents.size(), items);
}

// write may take fewer bytes than offered, so the loop continues from the count done; an
// interrupted call is simply repeated.
bool writeAll(int descriptor, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The caller must hold storeMutex, since every write uses the same temporary name. The new
// contents are completed and synced in a file beside the store and then renamed over it, so a
// reader opening the path finds either the old store or the new one, never a half-written one.
bool writeStore(const std::vector<VHostSecAttributes>& items)
{
    VHostPlistValue root = VHostPlistValue::makeArray();
    for (const VHostSecAttributes& item : items) {
        VHostPlistValue entry = VHostPlistValue::makeDictionary();
        for (const auto& [key, value] : item)
            if (isItemKey(key))
                entry.set(key, encodeValue(value));
        root.array.push_back(std::move(entry));
    }
    std::vector<uint8_t> bytes;
    // Tested before the disk is touched: readStore refuses a larger file, so writing one would
    // make every later call fail.
    if (!VHostPlistEncode(root, &bytes) || bytes.size() > kVHostSecStoreMaxSize)
        return false;
    std::string path = VHostSecGenericPasswordStorePath();
    // For a path ending in "/Library/Keychains/GenericPasswords.plist" the folder ends in
    // "/Library/Keychains" and the parent in "/Library". Only these two levels are created.
    std::string folder = path.substr(0, path.rfind('/'));
    std::string parent = folder.substr(0, folder.rfind('/'));
    // The results are not examined: an existing folder is the usual case, and a folder that is
    // really missing makes the open below fail.
    mkdir(parent.c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    std::string temporary = path + ".new";
    // A leftover from an interrupted write would make O_EXCL fail.
    unlink(temporary.c_str());
    int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return false;
    // The mode given to open is reduced by the umask; fchmod sets it to exactly 0600, which
    // readStore's mask accepts. The sync must succeed before the rename puts the file in place.
    bool ok = fchmod(descriptor, 0600) == 0 && writeAll(descriptor, bytes) && fsync(descriptor) == 0;
    // close stands first in the condition so that the descriptor is released even after a failed
    // write.
    ok = close(descriptor) == 0 && ok;
    if (ok)
        ok = rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

// The secret is left out of the attributes and comes only with the data flag. With neither flag
// the result is an empty map, which still counts as a found item, so a query can test for
// existence alone.
VHostSecAttributes resultFor(const VHostSecAttributes& item, const std::string& className,
    const VHostSecAttributes& query)
{
    VHostSecAttributes result;
    if (flagSet(query, kVHostSecReturnAttributes)) {
        for (const auto& [key, value] : item)
            if (key != kVHostSecValueData)
                result[key] = value;
        result[kVHostSecClass] = VHostSecValue::string(className);
    }
    if (flagSet(query, kVHostSecReturnData)) {
        const VHostSecValue* data = findValue(item, kVHostSecValueData);
        // An item stored without a secret answers empty data, so the key is present whenever data
        // was asked for.
        result[kVHostSecValueData] = data ? *data : VHostSecValue::data(std::string());
    }
    return result;
}

// Recasts each internet password under the attribute keys so that matches and resultFor work on
// both classes. The port becomes a string: a query for port 443 has to carry the string "443".
std::vector<VHostSecAttributes> internetItems()
{
    std::vector<VHostSecAttributes> items;
    for (const VHostKeychain::InternetPassword& password : VHostKeychain::internetPasswords()) {
        VHostSecAttributes item;
        item[kVHostSecAttrProtocol] = VHostSecValue::string(password.protocol);
        item[kVHostSecAttrServer] = VHostSecValue::string(password.server);
        item[kVHostSecAttrPort] = VHostSecValue::string(std::to_string(password.port));
        item[kVHostSecAttrAccount] = VHostSecValue::string(password.account);
        item[kVHostSecValueData] = VHostSecValue::data(password.password);
        items.push_back(std::move(item));
    }
    return items;
}

}

VHostSecValue VHostSecValue::string(std::string text)
{
    VHostSecValue value;
    value.kind = Kind::String;
    value.bytes = std::move(text);
    return value;
}

VHostSecValue VHostSecValue::data(std::string bytes)
{
    VHostSecValue value;
    value.kind = Kind::Data;
    value.bytes = std::move(bytes);
    return value;
}

VHostSecValue VHostSecValue::dateValue(double seconds)
{
    VHostSecValue value;
    value.kind = Kind::Date;
    value.date = seconds;
    return value;
}

VHostSecValue VHostSecValue::flagValue(bool flag)
{
    VHostSecValue value;
    value.kind = Kind::Flag;
    value.flag = flag;
    return value;
}

// Values of different kinds are never equal, so the string "abc" does not match data with the same
// bytes. Dates compare exactly, without tolerance.
bool VHostSecValue::operator==(const VHostSecValue& other) const
{
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Kind::Date:
        return date == other.date;
    case Kind::Flag:
        return flag == other.flag;
    default:
        return bytes == other.bytes;
    }
}

std::string VHostSecGenericPasswordStorePath() { return hostPath("/Library/Keychains/GenericPasswords.plist"); }

// All or nothing: one bad entry empties the list and fails the whole store, so callers never work
// on part of it. The byte limit is tested before decoding starts.
bool VHostSecDecodeStore(const uint8_t* bytes, size_t length, std::vector<VHostSecAttributes>* items)
{
    items->clear();
    VHostPlistValue root;
    if (length > kVHostSecStoreMaxSize || !VHostPlistDecode(bytes, length, &root)
        || root.type != VHostPlistValue::Type::Array || root.array.size() > kVHostSecStoreMaxItems)
        return false;
    for (const VHostPlistValue& entry : root.array) {
        VHostSecAttributes item;
        if (!decodeItem(entry, &item)) {
            items->clear();
            return false;
        }
        items->push_back(std::move(item));
    }
    return true;
}

int32_t VHostSecItemCopyMatching(const VHostSecAttributes& query, std::vector<VHostSecAttributes>* results)
{
    std::string className = itemClass(query);
    if (className.empty() || !results)
        return kVHostSecParam;
    const VHostSecValue* limit = findValue(query, kVHostSecMatchLimit);
    // Without a limit, or with any other value, the search stops at the first match in store
    // order.
    bool all = limit && limit->bytes == kVHostSecMatchLimitAll;
    std::vector<VHostSecAttributes> items;
    if (className == kVHostSecClassInternetPassword) {
        items = internetItems();
    } else {
        // The lock covers only the read; matching then works on this call's own copy.
        std::lock_guard<std::mutex> locker(storeMutex());
        if (!readStore(&items))
            return kVHostSecIO;
    }
    std::vector<VHostSecAttributes> found;
    for (const VHostSecAttributes& item : items) {
        if (!matches(item, query))
            continue;
        found.push_back(resultFor(item, className, query));
        if (!all)
            break;
    }
    // The caller's results are replaced only on success and keep their old contents on an error.
    if (found.empty())
        return kVHostSecItemNotFound;
    *results = std::move(found);
    return kVHostSecSuccess;
}

// Only generic passwords can be added. Search options fail the isItemKey test and so count as
// parameter errors.
int32_t VHostSecItemAdd(const VHostSecAttributes& attributes)
{
    if (itemClass(attributes) != kVHostSecClassGenericPassword)
        return kVHostSecParam;
    VHostSecAttributes item;
    for (const auto& [key, value] : attributes) {
        if (key == kVHostSecClass)
            continue;
        if (!isItemKey(key))
            return kVHostSecParam;
        item[key] = value;
    }
    double time = now();
    // Set after the caller's attributes are copied, so dates passed in are overwritten. One clock
    // reading serves both, which makes them equal on a new item.
    item[kVHostSecAttrCreationDate] = VHostSecValue::dateValue(time);
    item[kVHostSecAttrModificationDate] = VHostSecValue::dateValue(time);
    std::lock_guard<std::mutex> locker(storeMutex());
    std::vector<VHostSecAttributes> items;
    if (!readStore(&items))
        return kVHostSecIO;
    for (const VHostSecAttributes& other : items)
        if (sameIdentity(other, item))
            return kVHostSecDuplicateItem;
    // VHostSecDecodeStore accepts at most 4096 items, so one more would make the store unreadable.
    // A duplicate is reported first, even when the store is full.
    if (items.size() >= kVHostSecStoreMaxItems)
        return kVHostSecIO;
    items.push_back(std::move(item));
    return writeStore(items) ? kVHostSecSuccess : kVHostSecIO;
}

int32_t VHostSecItemUpdate(const VHostSecAttributes& query, const VHostSecAttributes& attributes)
{
    if (itemClass(query) != kVHostSecClassGenericPassword)
        return kVHostSecParam;
    // An update applies to every match, so a match limit or return flag in the query is refused,
    // not ignored.
    for (const auto& [key, value] : query)
        if (isSearchKey(key))
            return kVHostSecParam;
    for (const auto& [key, value] : attributes)
        if (!isItemKey(key))
            return kVHostSecParam;
    std::lock_guard<std::mutex> locker(storeMutex());
    std::vector<VHostSecAttributes> items;
    if (!readStore(&items))
        return kVHostSecIO;
    bool found = false;
    double time = now();
    for (VHostSecAttributes& item : items) {
        if (!matches(item, query))
            continue;
        found = true;
        for (const auto& [key, value] : attributes)
            item[key] = value;
        // Comes after the attribute loop, so the time of this call wins over a modification date
        // in the attributes.
        item[kVHostSecAttrModificationDate] = VHostSecValue::dateValue(time);
    }
    if (!found)
        return kVHostSecItemNotFound;
    // The new attributes may have made two items alike: giving account "b" to two items with the
    // same service does so. The edits are still only in memory, so returning here changes nothing
    // on disk. The pairwise check grows with the square of the count, up to 4096 * 4095 / 2 =
    // 8386560 pairs.
    for (size_t i = 0; i < items.size(); ++i)
        for (size_t j = i + 1; j < items.size(); ++j)
            if (sameIdentity(items[i], items[j]))
                return kVHostSecDuplicateItem;
    return writeStore(items) ? kVHostSecSuccess : kVHostSecIO;
}

// Removes every match. Search options in the query are skipped by matches, so a match limit does
// not reduce what is deleted, and a query with only the class empties the store.
int32_t VHostSecItemDelete(const VHostSecAttributes& query)
{
    if (itemClass(query) != kVHostSecClassGenericPassword)
        return kVHostSecParam;
    std::lock_guard<std::mutex> locker(storeMutex());
    std::vector<VHostSecAttributes> items;
    if (!readStore(&items))
        return kVHostSecIO;
    std::vector<VHostSecAttributes> kept;
    for (VHostSecAttributes& item : items)
        if (!matches(item, query))
            kept.push_back(std::move(item));
    // Moving items out leaves the length of the old list unchanged, so equal sizes mean that
    // nothing matched, and the store is not rewritten.
    if (kept.size() == items.size())
        return kVHostSecItemNotFound;
    return writeStore(kept) ? kVHostSecSuccess : kVHostSecIO;
}
