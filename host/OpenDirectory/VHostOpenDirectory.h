#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The local directory of users: the records the directory node answers, the
// password check of the authentication node, and group membership. Any thread.
struct VHostODUserRecord {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string realName;
    std::string home;
    std::string shell;
};

class VHostOpenDirectory {
public:
    // The record of a user of the directory (root or an account from uid
    // 1000; not "nobody"); false for any other name.
    static bool copyUserRecord(const std::string& name, VHostODUserRecord* record);
    static bool copyUserRecordByID(uint32_t uid, VHostODUserRecord* record);
    // Every user of the directory, in the password database's order.
    static std::vector<VHostODUserRecord> userRecords();

    enum class PasswordCheck { Verified, Refused, Failed };
    // Authenticates and then checks the account by PAM; Failed when PAM
    // cannot be started (no service file, no library).
    static PasswordCheck verifyPassword(const std::string& name, const std::string& password);

    // Whether the user belongs to the administrators ("sudo", "admin" or
    // "wheel", by primary or supplementary group); false when the directory
    // holds no such user.
    static bool isAdministrator(const std::string& name, bool* member);

    // The user's group ids, the primary one first; false for an unknown user.
    static bool groupsOfUser(const std::string& name, uint32_t gid, std::vector<uint32_t>* groups);

    // The PAM service and its folder (mapped onto the host root); the file is
    // written with the default rules when it is missing.
    static std::string pamService();
    static std::string pamConfigurationFolder();
    // Tests name another service and folder; empty strings restore the defaults.
    static void setPAMServiceForTesting(const std::string& service, const std::string& folder);
    // The default rules of the service file.
    static const char* defaultServiceRules();
};
