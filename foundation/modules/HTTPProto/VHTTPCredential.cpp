/*
 * Keeps user and password pairs, grouped by protection space. The storage is a dictionary of
 * dictionaries: the outer key is the space, the inner key is the user name, and setCredential
 * creates the inner dictionary when a space gets its first credential.
 */
#include "foundation/modules/HTTPProto/VHTTPCredential.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/modules/HTTPProto/VHTTPProtectionSpace.h"

VHTTPCredential::~VHTTPCredential() = default;

VSmartPtr<VHTTPCredential> VHTTPCredential::credentialWithUser(const VSmartPtr<VString>& user,
    const VSmartPtr<VString>& password)
{
    VSmartPtr<VHTTPCredential> credential = newObject<VHTTPCredential>();
    credential->m_user = user;
    credential->m_password = password;
    return credential;
}

VSmartPtr<VString> VHTTPCredential::description() const
{
    // A credential without a user still gives a well-formed text, with nothing after "user: ".
    VSmartPtr<VMutableString> text = VMutableString::stringWithCString("<VHTTPCredential user: ");
    if (m_user)
        text->appendString(m_user);
    text->appendCString(">");
    return text->copyAsString();
}

VHTTPCredentialStorage::VHTTPCredentialStorage()
    : m_credentials(VMutableDictionary::dictionary())
{
}

VHTTPCredentialStorage::~VHTTPCredentialStorage() = default;

VSmartPtr<VMutableDictionary> VHTTPCredentialStorage::credentialsForProtectionSpace(
    const VSmartPtr<VHTTPProtectionSpace>& space) const
{
    if (!space)
        return nullptr;
    return m_credentials->mutableDictionaryForKey(space.get());
}

void VHTTPCredentialStorage::setCredential(const VSmartPtr<VHTTPCredential>& credential,
    const VSmartPtr<VHTTPProtectionSpace>& space)
{
    // The user is the inner key, so a credential without one is ignored. A null password is not
    // checked for.
    if (!credential || !space || !credential->user())
        return;
    // The inner dictionary found here is changed in place below, so a second user joins the first
    // instead of displacing it.
    VSmartPtr<VMutableDictionary> users = m_credentials->mutableDictionaryForKey(space.get());
    if (!users) {
        users = VMutableDictionary::dictionary();
        m_credentials->setObjectForKey(users, space);
    }
    users->setObjectForKey(credential, credential->user());
}

void VHTTPCredentialStorage::removeCredentialsForProtectionSpace(const VSmartPtr<VHTTPProtectionSpace>& space)
{
    // Takes away the whole inner dictionary, that is, all users of the space.
    if (space)
        m_credentials->removeObjectForKey(space.get());
}

V_REGISTER_CLASS(VHTTPCredential)
V_REGISTER_CLASS(VHTTPCredentialStorage)
