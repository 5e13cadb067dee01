#pragma once

#include <cstddef>

// The allocation functions of the whole foundation. Every object and container
// allocates through them; they are thin wrappers over the C library and do not
// test for exhaustion.

void* allocateMemory(size_t size);
void* allocateZeroedMemory(size_t size);
void* reallocateMemory(void* pointer, size_t size);
void freeMemory(void* pointer);
void freeMemoryIfNotNull(void* pointer);
void zeroMemory(void* pointer, size_t size);
