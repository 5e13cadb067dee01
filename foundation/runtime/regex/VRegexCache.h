#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VError;
class VMutableDictionary;
class VRegex;
class VString;

// Compiled expressions by pattern text. No lock: one thread at a time.
class VRegexCache : public VObject {
    V_OBJECT(VRegexCache, VObject)
public:
    VRegexCache();
    ~VRegexCache() override;

    // The cached expression, compiled without options and kept on a miss;
    // null when it does not compile (nothing is kept then).
    VSmartPtr<VRegex> regexForPattern(const VSmartPtr<VString>& pattern, VSmartPtr<VError>* error);
    // The cached expression or null, without compiling.
    VSmartPtr<VRegex> cachedRegex(const VSmartPtr<VString>& pattern) const;

    // regexForPattern on the registry's shared cache.
    static VSmartPtr<VRegex> sharedRegexForPattern(const VSmartPtr<VString>& pattern, VSmartPtr<VError>* error);

private:
    VSmartPtr<VMutableDictionary> m_cache;
};
