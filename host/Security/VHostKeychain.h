#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The keychain's internet passwords, as far as the product looks them up: one
// item by protocol, account, server and port.
//
// Items are kept in a store that only the service's own user may read: the
// file /Library/Keychains/InternetPasswords under the host root, mode 0600,
// owned by that user (a store with group or other bits, of another owner, or
// behind a symbolic link is not read). One item per line, tab-separated:
// protocol, server, port, account, the password's bytes in hexadecimal; lines
// that begin with "#" are comments. Any thread.
class VHostKeychain {
public:
    enum : int32_t { kStatusItemNotFound = -25300 };

    // 0 with the password's bytes, or kStatusItemNotFound.
    static int32_t findInternetPassword(const std::string& protocol, const std::string& account,
        const std::string& server, int64_t port, std::string* password);

    struct InternetPassword {
        std::string protocol;
        std::string server;
        int64_t port = 0;
        std::string account;
        std::string password;
    };
    // Every well-formed item of the store, in its order; empty when the
    // store is absent or not private.
    static std::vector<InternetPassword> internetPasswords();

    // The store's path (under the host root).
    static std::string storePath();
};
