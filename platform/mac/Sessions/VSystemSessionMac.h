#pragma once

#include "foundation/containers/VDictionary.h"
#include "platform/mac/Sessions/VSystemSession.h"

// A login session over one session dictionary of the window server (the keys
// kCGSSessionIDKey, kCGSSessionUserNameKey, kCGSSessionUserIDKey,
// kCGSessionLongUserNameKey, kCGSSessionOnConsoleKey,
// kCGSSessionIsLoggingOutKey). Immutable; any thread.
class VSystemSessionMac final : public VSystemSession {
    V_OBJECT(VSystemSessionMac, VSystemSession)
public:
    VSystemSessionMac() = default;
    explicit VSystemSessionMac(VSmartPtr<VDictionary> dictionary) : m_dictionary(std::move(dictionary)) { }

    VSmartPtr<VString> sessionID() const override;
    VSmartPtr<VString> username() const override;
    VSmartPtr<VString> domain() const override { return nullptr; }
    VSmartPtr<VString> longUsername() const override;
    bool isConsole() const override;
    bool isRoot() const override;
    VSmartPtr<VString> protocol() const override;
    bool isValid() const override { return true; }
    bool isLoggingOut() const override;
    bool isOwnedByUser(const VSmartPtr<VString>& user, const VSmartPtr<VString>& unused, bool adminsTakeAny) override;
    int32_t sessionFlags() const override { return 0; }

    bool isEqual(const VObject* other) const override;
    VSmartPtr<VString> description() const override;

    // The window server's number of the session and its user id.
    int32_t sessionNumber() const;
    int32_t userID() const;
    const VSmartPtr<VDictionary>& dictionary() const { return m_dictionary; }

private:
    VSmartPtr<VDictionary> m_dictionary;
};
