/*
 * Loads a library with dlopen and finds its symbols through the one handle kept in the object.
 */
#include "foundation/io/VDLL.h"

#include "foundation/text/VString.h"

#include <dlfcn.h>

VSmartPtr<VDLL> VDLL::create()
{
    return newObject<VDLLPosix>();
}

VResult VDLLPosix::open(const VSmartPtr<VString>& path)
{
    const char* text = path && path->length() ? path->UTF8String() : nullptr;
    void* handle = dlopen(text, RTLD_LAZY);
    if (!handle)
        return -1;
    m_handle = handle;
    return 0;
}

void* VDLLPosix::symbol(const VSmartPtr<VString>& name)
{
    const char* text = name ? name->UTF8String() : nullptr;
    // On Linux a null handle is RTLD_DEFAULT, so dlsym would search the whole process.
    if (!m_handle || !text)
        return nullptr;
    return dlsym(m_handle, text);
}
