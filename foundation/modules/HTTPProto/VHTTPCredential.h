#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

class VHTTPProtectionSpace;

// A user and password that answer an HTTP authentication challenge. The
// description names the user only, so that a credential may be logged.
class VHTTPCredential : public VObject {
    V_OBJECT(VHTTPCredential, VObject)
public:
    VHTTPCredential() = default;
    ~VHTTPCredential() override;

    static VSmartPtr<VHTTPCredential> credentialWithUser(const VSmartPtr<VString>& user,
        const VSmartPtr<VString>& password);

    VSmartPtr<VString> user() const { return m_user; }
    VSmartPtr<VString> password() const { return m_password; }

    VSmartPtr<VString> description() const override;

private:
    VSmartPtr<VString> m_user;
    VSmartPtr<VString> m_password;
};

// The credentials remembered per protection space, by user. It takes no
// lock: it is used on the thread that runs the generic connections sharing
// it (the main thread).
class VHTTPCredentialStorage : public VObject {
    V_OBJECT(VHTTPCredentialStorage, VObject)
public:
    VHTTPCredentialStorage();
    ~VHTTPCredentialStorage() override;

    // The dictionary from user to credential of the space, or null.
    VSmartPtr<VMutableDictionary> credentialsForProtectionSpace(const VSmartPtr<VHTTPProtectionSpace>& space) const;
    // Stores the credential under its user, replacing one of the same user.
    void setCredential(const VSmartPtr<VHTTPCredential>& credential, const VSmartPtr<VHTTPProtectionSpace>& space);
    void removeCredentialsForProtectionSpace(const VSmartPtr<VHTTPProtectionSpace>& space);

private:
    VSmartPtr<VMutableDictionary> m_credentials;
};
