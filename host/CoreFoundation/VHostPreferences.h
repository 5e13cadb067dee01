#pragma once

#include <cstdint>
#include <string>
#include <vector>

class NSDictionary;
class NSObject;
class NSString;

// The preference domains of the current user, as the platform's preferences
// keep them: one binary property list per domain (an application identifier
// such as "com.velmor.ktagentmac") in the user's preferences folder under the
// host root, "/Users/<name>/Library/Preferences/<domain>.plist" ("/var/root"
// for root). Files are created with mode 0600, as domains hold tokens.
//
// Each domain is cached once read. Every access first looks at the file: when
// another process has replaced or changed it since, the domain is read again,
// so values written elsewhere are seen at once. A change is written through
// to the file at once, read-modify-write under an advisory lock on a lock file
// beside it, so two processes that write different keys keep both.
//
// The bytes of a property list are made and read by the foundation, which
// installs its coder at start; without a coder domains stay in memory.
// Any thread; every operation takes one process-wide lock.
class VHostPreferences {
public:
    // Encodes a dictionary into bytes (false when it cannot); decodes bytes
    // into a new dictionary, retained for the caller, or null.
    using Encoder = bool (*)(const NSDictionary* dictionary, std::vector<uint8_t>* bytes);
    using Decoder = NSDictionary* (*)(const uint8_t* bytes, uint64_t length);
    static void setPropertyListCoder(Encoder encoder, Decoder decoder);

    // Files longer than this are not read (the domain then reads as empty).
    static constexpr uint64_t kMaximumFileLength = uint64_t(64) << 20;

    // The value of a key, retained for the caller, or null.
    static NSObject* copyAppValue(const NSString* key, const std::string& domain);
    // Stores the value (retained), or removes the key for a null value, and
    // writes the domain: false when the domain name is no single file name or
    // the file cannot be written.
    static bool setAppValue(const NSString* key, NSObject* value, const std::string& domain);
    // Picks up what other processes wrote; false for a bad domain name.
    static bool appSynchronize(const std::string& domain);

    // The platform's own preference calls for an explicit application
    // identifier: a set changes only this process's view of the domain (a
    // null value removes the key), and synchronize writes the changes since
    // the last one over what the file holds now, to a new file renamed into
    // place. synchronize answers false for a bad domain name or a failed
    // write; the changes then stay pending for the next one. For root the
    // domain is "/var/root/Library/Preferences/<id>.plist".
    static bool setAppValuePending(const NSString* key, NSObject* value, const std::string& domain);
    static bool appSynchronizePending(const std::string& domain);
    // A copy of every key and value of the domain, retained for the caller.
    static NSDictionary* copyDomainDictionary(const std::string& domain);

    // The file of a domain (mapped onto the host root); empty for a domain
    // name that is not a single file name.
    static std::string domainPath(const std::string& domain);
    // Forgets every cached domain (tests that switch the host root).
    static void resetForTesting();
};
