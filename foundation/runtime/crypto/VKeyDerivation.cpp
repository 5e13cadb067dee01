/*
 * Derives a key from a password and salt by describing the job to OpenSSL as a parameter list and
 * running its PBKDF2 implementation once. The parameters point at the caller's bytes and at
 * locals, which must therefore outlive the derive call.
 */
#include "foundation/runtime/crypto/VKeyDerivation.h"

#include "foundation/containers/VData.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace {

EVP_KDF* pbkdf2()
{
    // Fetched on first use and kept for the life of the process; the language makes this
    // initialisation thread-safe. A failed fetch is kept as well, so later calls also return null.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr);
    return kdf;
}

}

VSmartPtr<VData> pbkdf2HmacSha256(const VData* password, const VData* salt, uint32_t iterations, uint64_t length)
{
    if (!iterations || !length || !pbkdf2())
        return nullptr;

    // The library wants real pointers even for empty octet strings.
    static unsigned char empty = 0;
    // The parameter constructors take non-const pointers, hence the cast, though the derivation
    // merely reads these inputs.
    auto bytesOf = [](const VData* data) {
        return data && data->length() ? const_cast<unsigned char*>(data->bytes()) : &empty;
    };
    uint64_t iterationCount = iterations;
    // The checks of SP 800-132 (salt, iteration and key minimums) are off:
    // the settings password uses a 12-byte salt, and RFC 8018 sets no minimum.
    int pkcs5 = 1;
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, bytesOf(password),
            password ? size_t(password->length()) : 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytesOf(salt), salt ? size_t(salt->length()) : 0),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterationCount),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };

    EVP_KDF_CTX* context = EVP_KDF_CTX_new(pbkdf2());
    VSmartPtr<VMutableData> result = VMutableData::dataWithLength(length);
    bool derived = context && EVP_KDF_derive(context, static_cast<unsigned char*>(result->mutableBytes()),
                                  size_t(length), params) == 1;
    EVP_KDF_CTX_free(context);
    if (!derived) {
        // Drops the errors queued on this thread, so that a later OpenSSL call is not blamed for
        // them.
        ERR_clear_error();
        return nullptr;
    }
    return result;
}
