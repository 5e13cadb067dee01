#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Authorization for one right, as the system's authorization services give
// it: with interaction allowed the local user is asked (through a
// host/AppKit alert) for an administrator's name and password, and the right
// is granted when the directory verifies the password and the user is an
// administrator. Without interaction nothing can be asked and creation fails.
// The system hands a granted authorization to a privileged process in an
// external form that the process checks itself; here that form is the
// administrator's name and password, held only as long as the authorization
// and checked again, by the directory, in the process that receives it.
// Any thread; creation blocks while the alert is up.

// Status codes of the authorization calls.
enum : int32_t {
    kVHostAuthorizationSuccess = 0,
    kVHostAuthorizationDenied = -60005,
    kVHostAuthorizationCanceled = -60006,
    kVHostAuthorizationInteractionNotAllowed = -60007,
};

// Flags of creation.
enum : uint32_t {
    kVHostAuthorizationFlagInteractionAllowed = 1,
    kVHostAuthorizationFlagExtendRights = 2,
    kVHostAuthorizationFlagPreAuthorize = 16,
};

class VHostAuthorization {
public:
    // A granted authorization for the right, or null with the status.
    static std::shared_ptr<VHostAuthorization> create(const std::string& right, uint32_t flags, int32_t* status);
    // An authorization that grants nothing yet; nothing is asked.
    static std::shared_ptr<VHostAuthorization> createWithoutRights();

    // Obtains the right into this authorization. A right it already holds
    // is extended without asking while the authorization is held (with the
    // extend flag); otherwise, with interaction allowed, the user is asked,
    // and with the extend flag the granted right is kept here.
    int32_t copyRights(const std::string& right, uint32_t flags);
    // How many times a user was asked, process-wide.
    static int promptCount();

    const std::string& right() const { return m_right; }
    // The administrator who granted it.
    const std::string& userName() const { return m_userName; }
    bool grants(const std::string& right) const { return right == m_right; }

    // The external form of a granted right: the administrator's name and
    // password. False while nothing is granted.
    bool externalForm(std::string* userName, std::string* password) const;
    // Checks an external form as the receiving process: the status of the
    // same check a grant takes (the password verified by the directory, the
    // account an administrator). Nothing of it is kept or logged.
    static int32_t checkExternalForm(const std::string& userName, const std::string& password);

    VHostAuthorization(std::string right, std::string userName, std::string password = {})
        : m_right(std::move(right))
        , m_userName(std::move(userName))
        , m_password(std::move(password))
    {
    }
    ~VHostAuthorization();
    VHostAuthorization(const VHostAuthorization&) = delete;
    VHostAuthorization& operator=(const VHostAuthorization&) = delete;

private:
    std::string m_right;
    std::string m_userName;
    std::string m_password;
};
