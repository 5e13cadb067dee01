/*
 * Stores the values that describe one proxy and renders them as text.
 */
#include "foundation/net/VProxyInfo.h"

#include "foundation/text/VString.h"

VProxyInfo::VProxyInfo(const VSmartPtr<VString>& type, const VSmartPtr<VString>& host, int64_t port,
    const VSmartPtr<VString>& user, const VSmartPtr<VString>& password)
    : m_type(type)
    , m_host(host)
    , m_port(port)
    , m_user(user)
    , m_password(password)
{
}

VProxyInfo::~VProxyInfo() = default;

VSmartPtr<VProxyInfo> VProxyInfo::create(const VSmartPtr<VString>& type, const VSmartPtr<VString>& host,
    int64_t port, const VSmartPtr<VString>& user, const VSmartPtr<VString>& password)
{
    return newObject<VProxyInfo>(type, host, port, user, password);
}

VSmartPtr<VString> VProxyInfo::description() const
{
    // A missing type or host is replaced by "(null)" because a null pointer must not reach %s, and
    // the port is narrowed to 32 bits to match %d. For the credentials only their presence is
    // printed.
    return VString::stringWithCStringFormat("<VProxyInfo: %s %s %d %s %s>\n",
        m_type ? m_type->UTF8String() : "(null)", m_host ? m_host->UTF8String() : "(null)", int32_t(m_port),
        m_user ? "has user" : "(null)", m_password ? "has pass" : "(null)");
}
