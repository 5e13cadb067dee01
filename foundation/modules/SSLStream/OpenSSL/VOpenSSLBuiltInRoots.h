#pragma once

#include <cstdint>

// The public roots built into every client context, as PEM texts, taken from
// the system's certificate bundle when the program is built.
extern const char* const kVOpenSSLBuiltInRoots[];
extern const uint64_t kVOpenSSLBuiltInRootCount;
