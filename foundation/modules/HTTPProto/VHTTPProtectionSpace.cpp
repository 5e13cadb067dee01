/*
 * Makes and compares the keys under which credentials are looked up. isEqual and hash cover the
 * same five parts and treat null alike, so equal spaces have equal hashes; a part added to one
 * must be added to the other.
 */
#include "foundation/modules/HTTPProto/VHTTPProtectionSpace.h"

#include "foundation/base/VClassFactory.h"

namespace {

bool sameText(const VString* a, const VString* b)
{
    // Two nulls match, but null and an empty string do not.
    if (!a || !b)
        return a == b;
    return a->isEqual(b);
}

uint64_t hashOf(const VString* text)
{
    // Zero leaves the XOR in hash unchanged, so a null part adds nothing.
    return text ? text->hash() : 0;
}

}

VHTTPProtectionSpace::~VHTTPProtectionSpace() = default;

// Parts are stored unchecked; the other methods accept null for each text.
VSmartPtr<VHTTPProtectionSpace> VHTTPProtectionSpace::spaceWithHost(const VSmartPtr<VString>& host, int32_t port,
    const VSmartPtr<VString>& protocol, const VSmartPtr<VString>& realm,
    const VSmartPtr<VString>& authenticationMethod)
{
    VSmartPtr<VHTTPProtectionSpace> space = newObject<VHTTPProtectionSpace>();
    space->m_host = host;
    space->m_port = port;
    space->m_protocol = protocol;
    space->m_realm = realm;
    space->m_authenticationMethod = authenticationMethod;
    return space;
}

bool VHTTPProtectionSpace::isEqual(const VObject* other) const
{
    const VHTTPProtectionSpace* space = vCast<VHTTPProtectionSpace>(const_cast<VObject*>(other));
    // An object of another class is unequal.
    if (!space)
        return false;
    return sameText(m_host.get(), space->m_host.get()) && sameText(m_protocol.get(), space->m_protocol.get())
        && sameText(m_realm.get(), space->m_realm.get())
        && sameText(m_authenticationMethod.get(), space->m_authenticationMethod.get()) && m_port == space->m_port;
}

uint64_t VHTTPProtectionSpace::hash() const
{
    // XOR ignores order and equal parts cancel out, which causes collisions but no false matches,
    // since isEqual decides. With all texts null and port 443 the hash is 443.
    return hashOf(m_host.get()) ^ hashOf(m_protocol.get()) ^ hashOf(m_realm.get())
        ^ hashOf(m_authenticationMethod.get()) ^ uint64_t(int64_t(m_port));
}

VSmartPtr<VString> VHTTPProtectionSpace::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::stringWithCString("<VHTTPProtectionSpace host: ");
    // A null part leaves its label with nothing after it.
    if (m_host)
        text->appendString(m_host);
    text->appendCFormat(" port: %d proto: ", m_port);
    if (m_protocol)
        text->appendString(m_protocol);
    text->appendCString(" realm: ");
    if (m_realm)
        text->appendString(m_realm);
    text->appendCString(" auth: ");
    if (m_authenticationMethod)
        text->appendString(m_authenticationMethod);
    text->appendCString(">");
    return text->copyAsString();
}

V_REGISTER_CLASS(VHTTPProtectionSpace)
