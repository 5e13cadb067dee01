#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VString;

// MD5 (RFC 1321), computed by the program itself. It derives the key of the
// protocol's key exchange, answers HTTP Digest challenges and names chat
// messages; it protects nothing on its own.
//
// A VMD5 object holds one incremental context and takes no lock: one thread
// uses it at a time. The static operations hold no state and may be called
// from any thread.
class VMD5 : public VObject {
    V_OBJECT(VMD5, VObject)
public:
    static constexpr uint32_t kDigestLength = 16;

    VMD5();

    // The digest of length bytes into 16 bytes of output.
    static void digest(const void* bytes, uint64_t length, uint8_t output[kDigestLength]);
    // The digest of the string's UTF-8 bytes as 32 hexadecimal digits.
    static VSmartPtr<VString> hexDigestOfString(const VString* string, bool uppercase);

    void initContext();
    void updateContext(const void* bytes, uint64_t length);
    // Writes the digest and clears the context; initContext starts anew.
    void finishContext(uint8_t output[kDigestLength]);

private:
    struct Context {
        uint32_t state[4];
        // The message length in bits, low and high words.
        uint32_t count[2];
        uint8_t buffer[64];
    };

    static void initContext(Context& context);
    static void updateContext(Context& context, const uint8_t* bytes, uint64_t length);
    static void finishContext(Context& context, uint8_t output[kDigestLength]);

    Context m_context;
};
