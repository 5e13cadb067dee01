#include "foundation/runtime/crypto/VAESCryptorPrivate.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace {

// The library's reason for the failure just seen, or -1 when it recorded
// none. The thread's error queue is emptied, so that no stale entry misleads
// the TLS code that reads the same queue later.
int32_t takeLibraryStatus()
{
    unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    int32_t reason = error ? int32_t(ERR_GET_REASON(error)) : 0;
    return reason > 0 ? reason : -1;
}

// Fetched once per process: the library then does no look-up per cryptor.
EVP_CIPHER* fetchCipher(VAESCipherDirection::Mode mode, uint32_t keyBits)
{
    static EVP_CIPHER* const ciphers[2][3] = {
        { EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr),
            EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr) },
        { EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr), EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr),
            EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr) },
    };
    int size = keyBits == 128 ? 0 : keyBits == 192 ? 1 : keyBits == 256 ? 2 : -1;
    if (size < 0)
        return nullptr;
    return ciphers[mode == VAESCipherDirection::Mode::CBC ? 0 : 1][size];
}

// The library counts lengths in int; longer runs go in pieces of whole blocks.
constexpr uint64_t kLargestPiece = uint64_t(INT_MAX) & ~uint64_t(15);

}

VAESCipherDirection::~VAESCipherDirection() { EVP_CIPHER_CTX_free(m_context); }

int32_t VAESCipherDirection::create(Mode mode, bool encrypt, const void* key, uint32_t keyBits, const void* iv)
{
    EVP_CIPHER_CTX_free(m_context);
    m_context = nullptr;
    m_encrypt = encrypt;

    EVP_CIPHER* cipher = key ? fetchCipher(mode, keyBits) : nullptr;
    if (!cipher)
        return takeLibraryStatus();
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const unsigned char* ivBytes = mode == Mode::CBC ? static_cast<const unsigned char*>(iv) : nullptr;
    if (!context || (mode == Mode::CBC && !iv)
        || !EVP_CipherInit_ex2(context, cipher, static_cast<const unsigned char*>(key), ivBytes, encrypt ? 1 : 0, nullptr)
        || !EVP_CIPHER_CTX_set_padding(context, 0)) {
        EVP_CIPHER_CTX_free(context);
        return takeLibraryStatus();
    }
    m_context = context;
    return 0;
}

int32_t VAESCipherDirection::update(const void* input, uint64_t length, void* output)
{
    // A partial block would stay buffered in the context and shift every
    // later call of the chain; it is refused before the context sees it.
    if (!m_context || (length & 15) || (length && (!input || !output)))
        return -1;
    const unsigned char* in = static_cast<const unsigned char*>(input);
    unsigned char* out = static_cast<unsigned char*>(output);
    while (length) {
        int piece = int(length < kLargestPiece ? length : kLargestPiece);
        int moved = 0;
        if (!EVP_CipherUpdate(m_context, out, &moved, in, piece))
            return takeLibraryStatus();
        if (moved != piece)
            return -1;
        in += piece;
        out += piece;
        length -= uint64_t(piece);
    }
    return 0;
}

int32_t VAESCipherDirection::reset(const void* iv)
{
    if (!m_context || !iv)
        return -1;
    if (!EVP_CipherInit_ex2(m_context, nullptr, nullptr, static_cast<const unsigned char*>(iv), m_encrypt ? 1 : 0,
            nullptr))
        return takeLibraryStatus();
    return 0;
}

int32_t VAESCipherDirection::crypt(const char* module, const void* object, const char* failureFormat,
    const void* input, uint64_t length, void* output)
{
    void* target = output ? output : const_cast<void*>(input);
    int32_t status = update(input, length, target);
    if (status == 0)
        return 0;
    logMessage(module, object, 3, failureFormat, status);
    if (target && length)
        memset(target, 0, size_t(length));
    return -1;
}

VSmartPtr<VMutableData> VAESCipherDirection::cryptData(const char* module, const void* object,
    const char* failureFormat, const VData* data)
{
    uint64_t length = data ? data->length() : 0;
    VSmartPtr<VMutableData> result = VMutableData::dataWithLength(length);
    if (length && crypt(module, object, failureFormat, data->bytes(), length, result->mutableBytes()) < 0)
        return nullptr;
    return result;
}
