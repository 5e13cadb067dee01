#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>
#include <string>

class VArray;
class VString;

// One place of the Mac that the file channel offers: its display name, its
// path as configured and in normal form, its share flags and, for shares of a
// host's provider, the account that items created in it are given to. Made
// once and not changed afterwards, so any thread may read it.
class KTPFileServerShare : public VObject {
    V_OBJECT(KTPFileServerShare, VObject)
public:
    KTPFileServerShare(const std::string& name, const std::string& path, int32_t flags, const std::string& owner = {});
    ~KTPFileServerShare() override;

    const std::string& name() const { return m_name; }
    const std::string& path() const { return m_path; }
    // Components joined by single slashes, no trailing slash; "/" stays "/".
    const std::string& normalPath() const { return m_normalPath; }
    // The normal path with its links resolved, as the path check compares
    // resolved paths (the normal path when it cannot be resolved).
    const std::string& resolvedPath() const { return m_resolvedPath; }
    int32_t flags() const { return m_flags; }
    bool isWritable() const { return m_flags & 2; }
    // Empty without an owner.
    const std::string& owner() const { return m_owner; }

    VSmartPtr<VString> description() const override;

private:
    std::string m_name;
    std::string m_path;
    std::string m_normalPath;
    std::string m_resolvedPath;
    int32_t m_flags;
    std::string m_owner;
};

// What a host hands the protocol server (its file-share provider) to choose
// the shares of the file channel instead of the user's standard folders and
// the drives. Called once per file channel, on the thread that first needs
// the list.
class MKTPFileShareProvider : public MObject {
    V_INTERFACE(MKTPFileShareProvider, MObject)
public:
    // An array of KTPFileServerShare, or empty.
    virtual VSmartPtr<VArray> fileShares() = 0;
};
