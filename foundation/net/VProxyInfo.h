#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VString;

// The description of one proxy: its kind ("http", "https", "socks" for SOCKS
// 5, "socks4", "socks5", and in custom lists "*" for any scheme), host,
// port and optional credentials. An immutable value; its description never
// shows the user name or the password.
class VProxyInfo : public VObject {
    V_OBJECT(VProxyInfo, VObject)
public:
    VProxyInfo(const VSmartPtr<VString>& type, const VSmartPtr<VString>& host, int64_t port,
        const VSmartPtr<VString>& user, const VSmartPtr<VString>& password);
    ~VProxyInfo() override;

    static VSmartPtr<VProxyInfo> create(const VSmartPtr<VString>& type, const VSmartPtr<VString>& host, int64_t port,
        const VSmartPtr<VString>& user, const VSmartPtr<VString>& password);

    VSmartPtr<VString> type() const { return m_type; }
    VSmartPtr<VString> host() const { return m_host; }
    int64_t port() const { return m_port; }
    VSmartPtr<VString> user() const { return m_user; }
    VSmartPtr<VString> password() const { return m_password; }

    VSmartPtr<VString> description() const override;

private:
    VSmartPtr<VString> m_type;
    VSmartPtr<VString> m_host;
    int64_t m_port;
    VSmartPtr<VString> m_user;
    VSmartPtr<VString> m_password;
};
