/*
 * Derives a share's paths once, at construction: the configured path is brought to normal form,
 * that form is resolved, and the accessors hand out the stored results.
 */
#include "Engine/KTP/FT/KTPFileServerShare.h"

#include "Engine/KTP/FT/KTPFTUtils.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"

KTPFileServerShare::KTPFileServerShare(const std::string& name, const std::string& path, int32_t flags,
    const std::string& owner)
    : m_name(name)
    , m_path(path)
    , m_normalPath(KTPFTUtils::normalPath(path))
    , m_flags(flags)
    , m_owner(owner)
{
    // Assigning on failure also replaces whatever a failed resolve may have left in
    // m_resolvedPath.
    if (KTPFTUtils::resolvePath(m_normalPath, true, &m_resolvedPath).isFailure())
        m_resolvedPath = m_normalPath;
}

KTPFileServerShare::~KTPFileServerShare() = default;

VSmartPtr<VString> KTPFileServerShare::description() const
{
    return VString::stringWithCStringFormat("<KTPFileServerShare %s %s flags %d>", m_name.c_str(), m_normalPath.c_str(),
        int(m_flags));
}
