#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

#include <cstdint>

// What a peer presented to authenticate: the method it chose, the fields its
// key exchange carried (login and secret, or a token), the user information
// the host supplied for the ask-the-user methods, and the intent in force.
// The session server fills it and hands it to the host, which decides; after
// a successful system-account check the host keeps the account's token here.
//
// The login, the secret and the token never appear in descriptions or logs.
// No lock: filled on the server's thread before it is handed out, then read.
class KTPServerAuthCredentials : public VObject {
    V_OBJECT(KTPServerAuthCredentials, VObject)
public:
    // Authentication methods, one byte on the wire.
    enum : int32_t {
        kMethodNone = 0,
        kMethodAskViewOnly = 2,
        kMethodAskRemoteControl = 3,
        kMethodPassword = 4,
        kMethodAccessCode = 5,
        kMethodSystemAccount = 6,
        kMethodAskFileTransfer = 8,
        kMethodSessionToken = 9,
    };

    KTPServerAuthCredentials(int32_t type, int32_t intent);

    static bool isAskTheUserMethod(int32_t method)
    {
        return method == kMethodAskViewOnly || method == kMethodAskRemoteControl || method == kMethodAskFileTransfer;
    }

    VSmartPtr<VString> description() const override;

    int32_t type() const { return m_type; }
    int32_t intent() const { return m_intent; }
    VSmartPtr<VString> login() const { return m_login; }
    VSmartPtr<VString> secret() const { return m_secret; }
    VSmartPtr<VData> token() const { return m_token; }
    VSmartPtr<VDictionary> userInfo() const { return m_userInfo; }
    VSmartPtr<VObject> systemUserToken() const { return m_systemUserToken; }

    void setLogin(const VSmartPtr<VString>& login) { m_login = login; }
    void setSecret(const VSmartPtr<VString>& secret) { m_secret = secret; }
    void setToken(const VSmartPtr<VData>& token) { m_token = token; }
    void setUserInfo(const VSmartPtr<VDictionary>& info) { m_userInfo = info; }
    // The token of the system account that the host checked.
    void setSystemUserToken(const VSmartPtr<VObject>& token) { m_systemUserToken = token; }

private:
    int32_t m_type;
    VSmartPtr<VString> m_login;
    VSmartPtr<VString> m_secret;
    VSmartPtr<VData> m_token;
    VSmartPtr<VDictionary> m_userInfo;
    int32_t m_intent;
    VSmartPtr<VObject> m_systemUserToken;
};
