/*
 * Compiles each pattern once and answers later requests for the same text with the same object. A
 * request looks in the dictionary first, compiles on a miss and stores the result only after
 * success, so a pattern that fails is compiled again at each request. Nothing here removes an
 * entry, so the dictionary grows with the number of distinct patterns.
 */
#include "foundation/runtime/regex/VRegexCache.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VError.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/runtime/regex/VRegex.h"
#include "foundation/text/VString.h"

VRegexCache::VRegexCache()
    : m_cache(VMutableDictionary::dictionary())
{
}

VRegexCache::~VRegexCache() = default;

VSmartPtr<VRegex> VRegexCache::regexForPattern(const VSmartPtr<VString>& pattern, VSmartPtr<VError>* error)
{
    if (!pattern) {
        if (error)
            *error = VError::errorWithCode(-1);
        return nullptr;
    }
    if (VSmartPtr<VRegex> cached = cachedRegex(pattern))
        return cached;
    VSmartPtr<VRegex> regex = newObject<VRegex>();
    if (regex->compile(pattern, error, 0) != 0)
        return nullptr;
    // The key is a copy, so a caller who later changes a mutable pattern string does not change
    // the stored key.
    m_cache->setObjectForKey(regex, pattern->copyAsString());
    return regex;
}

VSmartPtr<VRegex> VRegexCache::cachedRegex(const VSmartPtr<VString>& pattern) const
{
    if (!pattern)
        return nullptr;
    return m_cache->objectForKey(pattern.get()).cast<VRegex>();
}

VSmartPtr<VRegex> VRegexCache::sharedRegexForPattern(const VSmartPtr<VString>& pattern, VSmartPtr<VError>* error)
{
    VSmartPtr<VRegexCache> cache = VClassFactory::singleton<VRegexCache>();
    if (!cache) {
        if (error)
            *error = VError::errorWithCode(-1);
        return nullptr;
    }
    return cache->regexForPattern(pattern, error);
}

V_REGISTER_CLASS(VRegexCache)
