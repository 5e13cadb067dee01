/*
 * Keeps a process-wide count of helpers and runs the library's initialisation whenever that count
 * leaves zero, all under one mutex.
 */
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLHelper.h"

#include "foundation/base/VClassFactory.h"

#include <openssl/ssl.h>

#include <mutex>

namespace {

std::mutex& helperMutex()
{
    // The mutex is never deleted, so a helper destroyed during process exit can still lock it.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

int64_t gLiveHelpers = 0;

}

VOpenSSLHelper::VOpenSSLHelper()
{
    std::lock_guard<std::mutex> locker(helperMutex());
    if (gLiveHelpers == 0) {
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    }
    ++gLiveHelpers;
}

VOpenSSLHelper::~VOpenSSLHelper()
{
    std::lock_guard<std::mutex> locker(helperMutex());
    --gLiveHelpers;
}

int64_t VOpenSSLHelper::liveHelpers()
{
    std::lock_guard<std::mutex> locker(helperMutex());
    return gLiveHelpers;
}

V_REGISTER_CLASS(VOpenSSLHelper)
