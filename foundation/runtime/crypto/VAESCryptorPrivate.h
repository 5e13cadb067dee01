#pragma once

#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VMutableData;
struct evp_cipher_ctx_st;

// One direction of an AES cryptor over the crypto library's cipher contexts:
// CBC or ECB, no padding. A failed creation leaves a direction that refuses
// every call. Not locked; the cryptor's holder serialises the calls.
class VAESCipherDirection {
public:
    enum class Mode { CBC, ECB };

    VAESCipherDirection() = default;
    VAESCipherDirection(const VAESCipherDirection&) = delete;
    VAESCipherDirection& operator=(const VAESCipherDirection&) = delete;
    ~VAESCipherDirection();

    // 0, or the library's status of the failure (-1 when it gave none).
    int32_t create(Mode mode, bool encrypt, const void* key, uint32_t keyBits, const void* iv);
    // length bytes, a multiple of 16, from input to output (which may be the
    // same memory); the chain runs on from the previous call. 0 or a status.
    int32_t update(const void* input, uint64_t length, void* output);
    // The next update begins a new chain from iv; the key stays.
    int32_t reset(const void* iv);

    // update for the cryptors' operations: input to output, or in place when
    // output is null. A failure is logged under module with failureFormat
    // (one %d, the status), the output is zeroed and -1 is answered.
    int32_t crypt(const char* module, const void* object, const char* failureFormat, const void* input,
        uint64_t length, void* output);
    // A new data of the same length as data (empty for null), or null.
    VSmartPtr<VMutableData> cryptData(const char* module, const void* object, const char* failureFormat,
        const VData* data);

    bool isValid() const { return m_context != nullptr; }

private:
    evp_cipher_ctx_st* m_context = nullptr;
    bool m_encrypt = true;
};
