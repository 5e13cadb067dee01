/*
 * Builds host-and-port pairs that compare and hash by value and print as host:port.
 */
#include "foundation/net/VHostEndpoint.h"

#include "foundation/text/VString.h"

VSmartPtr<VHostEndpoint> VHostEndpoint::create(const VSmartPtr<VString>& host, int64_t port)
{
    VSmartPtr<VHostEndpoint> endpoint = newObject<VHostEndpoint>();
    endpoint->m_host = host;
    endpoint->m_port = port;
    return endpoint;
}

bool VHostEndpoint::isEqual(const VObject* other) const
{
    const VHostEndpoint* endpoint = vCast<VHostEndpoint>(other);
    // An object of another class casts to null and so compares unequal.
    return endpoint && endpoint->m_port == m_port && VObject::isEqualObjects(m_host.get(), endpoint->m_host.get());
}

uint64_t VHostEndpoint::hash() const
{
    // Uses the fields isEqual compares; without a host, port 443 hashes to 443.
    return (m_host ? m_host->hash() : 0) ^ uint64_t(m_port);
}

VSmartPtr<VString> VHostEndpoint::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    // Without a host only the port is printed, as ":443".
    if (m_host)
        text->appendString(m_host);
    text->appendCFormat(":%lld", static_cast<long long>(m_port));
    return text;
}
