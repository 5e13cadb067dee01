/*
 * Fixes the method and intent at construction, leaving the other fields null until their setters
 * run, and describes the object by those two numbers and a fixed word for login, secret, token and
 * user info.
 */
#include "Engine/KTP/Server/KTPServerAuthCredentials.h"

KTPServerAuthCredentials::KTPServerAuthCredentials(int32_t type, int32_t intent)
    : m_type(type)
    , m_intent(intent)
{
}

VSmartPtr<VString> KTPServerAuthCredentials::description() const
{
    // Says which fields are present, never what they hold.
    return VString::stringWithCStringFormat("<KTPServerAuthCredentials type %d intent %d login %s secret %s token %s "
                                            "user info %s>",
        int(m_type), int(m_intent), m_login ? "<hidden>" : "(none)", m_secret ? "<hidden>" : "(none)",
        m_token ? "<hidden>" : "(none)", m_userInfo ? "present" : "(none)");
}
