#pragma once

#include <string>

// The dynamic store's computer name and local host name. On Linux both come
// from the host name: the computer name is the host name as set, the local
// host name its first label. Empty when the system has none. Any thread.
class VHostComputerName {
public:
    static std::string computerName();
    static std::string localHostName();
};
