#pragma once

#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;

// PBKDF2 (RFC 8018) with HMAC-SHA-256 as the pseudo-random function, through
// the crypto library: length bytes derived from the password and the salt, or
// null when the derivation fails (no iterations, no length, a library
// failure). Null password or salt count as empty. Any thread.
VSmartPtr<VData> pbkdf2HmacSha256(const VData* password, const VData* salt, uint32_t iterations, uint64_t length);
