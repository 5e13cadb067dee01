#pragma once

#include <string>

// The "IOPlatformUUID" property of the registry's root entry "IOService:/":
// the machine's hardware identifier as upper-case 8-4-4-4-12 hexadecimal
// text. On Linux it comes from /etc/machine-id (under the machine root);
// empty when that cannot be read or holds no 32 hexadecimal digits. Any
// thread.
class VHostPlatformUUID {
public:
    static std::string platformUUID();
};
