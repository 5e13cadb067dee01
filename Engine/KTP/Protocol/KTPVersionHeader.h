#pragma once

#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"

#include <cstdint>

class VWriteByteBuffer;

// The version header record that opens a KTP handshake: the text
// "KTP%03d.%03d.%03d" and its NUL, 15 bytes, then any extra bytes (this
// system attaches none). A plain value, built on the stack.
class KTPVersionHeader {
public:
    static constexpr uint64_t kEncodedLength = 15;

    KTPVersionHeader() = default;
    KTPVersionHeader(int32_t major, int32_t minor, int32_t patch) : major(major), minor(minor), patch(patch) { }

    // Appends the 15 bytes and the extra bytes.
    VResult encode(VWriteByteBuffer& writer) const;
    // Reads exactly 15 bytes: -10 when fewer are given, -1 when more are, or
    // when they do not begin with "KTP" and three numbers of one to three
    // digits each, separated by dots.
    VResult decode(const uint8_t* bytes, uint64_t length);

    // The peer speaks the varint record framing after the reply to its
    // hello: 1.3 or later.
    bool announcesVarintFraming() const { return major > 1 || (major == 1 && minor >= 3); }
    // The peer knows the second Diffie-Hellman authentication: above 1.3.
    bool announcesSecondAuthentication() const { return major > 1 || (major == 1 && minor >= 4); }

    int32_t major = 1;
    int32_t minor = 4;
    int32_t patch = 0;
    VSmartPtr<VData> extra;
};
