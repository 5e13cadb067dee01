#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VMutableData;

// SHA-1, SHA-224 and SHA-256 (FIPS 180-4), computed by the program itself:
// the web-socket accept key, the digest of an imported settings file and the
// system report use them.
//
// A VSHA object is one incremental digest of a fixed output size and takes no
// lock: one thread uses it at a time. The static operations hold no state and
// may be called from any thread. Any output size but 160, 224 and 256 bits
// makes an object that fails every update and finish.
class VSHA : public VObject {
    V_OBJECT(VSHA, VObject)
public:
    explicit VSHA(uint32_t bits);
    ~VSHA() override;

    // The digest of length bytes (20, 28 or 32 bytes); null for any other
    // output size.
    static VSmartPtr<VData> digest(uint32_t bits, const void* bytes, uint64_t length);
    static VSmartPtr<VData> sha1(const VData* data);
    static VSmartPtr<VData> sha224(const VData* data);
    static VSmartPtr<VData> sha256(const VData* data);
    static VSmartPtr<VData> sha256OfBytes(const void* bytes, uint64_t length);

    static VSmartPtr<VSHA> SHA1();
    static VSmartPtr<VSHA> SHA224();
    static VSmartPtr<VSHA> SHA256();
    static VSmartPtr<VSHA> initWithBits(uint32_t bits);

    // 0, or -1 when the output size is not supported.
    VResult update(const void* bytes, uint64_t length);
    // Ends the message and answers the digest in the object's own output
    // buffer, the same data on every call (its bytes change with the next
    // finish); null on failure. The object then starts a new message, as
    // after reset.
    VSmartPtr<VData> finish();
    void reset();

    uint32_t bits() const { return m_engine.bits; }

    // The digest state without an object around it.
    struct Engine {
        using BlockFunction = void (*)(uint32_t state[8], const uint8_t* blocks, uint64_t count);

        explicit Engine(uint32_t bits);
        void reset();
        void update(const void* bytes, uint64_t length);
        // Writes bits / 8 bytes and starts a new message.
        void finish(uint8_t* output);

        uint32_t bits;
        uint32_t outputWords;
        // The message length in bytes. 64 bits wide, so that inputs of any
        // size that a program can hold get their correct length in the
        // padding.
        uint64_t byteCount = 0;
        uint8_t buffer[64];
        uint32_t state[8];
        // Null for an output size that is not supported.
        BlockFunction blockFunction = nullptr;
    };

private:
    Engine m_engine;
    VSmartPtr<VMutableData> m_output;
};
