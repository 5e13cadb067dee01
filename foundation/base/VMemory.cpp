/*
 * Forwards each allocation call to the C library, so blocks from any of them are released through
 * freeMemory.
 */
#include "foundation/base/VMemory.h"

#include <cstdlib>
#include <cstring>

void* allocateMemory(size_t size)
{
    return malloc(size);
}

void* allocateZeroedMemory(size_t size)
{
    return calloc(1, size);
}

void* reallocateMemory(void* pointer, size_t size)
{
    return realloc(pointer, size);
}

void freeMemory(void* pointer)
{
    free(pointer);
}

void freeMemoryIfNotNull(void* pointer)
{
    if (pointer)
        free(pointer);
}

void zeroMemory(void* pointer, size_t size)
{
    // With size 0 the pointer is not touched.
    if (size)
        memset(pointer, 0, size);
}
