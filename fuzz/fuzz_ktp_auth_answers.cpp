/*
 * Plays the peer in two versions of a Diffie-Hellman login and checks the credentials that the
 * server side recovers. Because the server's private value is set to a known one, the fuzzed bytes
 * can be encrypted under the very key the server will derive, and the recovered fields compared
 * with the plaintext. Key and cipher are built at the first input and shared by later ones, while
 * each recovery gets a fresh server object. A broken expectation ends in abort(), which the fuzzer
 * reports as a crash.
 */
#include "Engine/KTP/Server/KTPServerAuthDH.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/runtime/crypto/VAESCryptorECB.h"
#include "foundation/runtime/crypto/VMD5.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// With a private value of 1 and the peer value 3 the shared value is 3, so
// the key is known here and the fuzzed bytes reach recovery as plaintext.
constexpr uint8_t kPrivateValue = 1;
constexpr uint8_t kPeerValue = 3;

std::vector<uint8_t> knownKey()
{
    // The 3 sits in the first byte here but in the last byte of peerValue(): the shared value is
    // hashed least significant byte first, while the peer's value travels most significant byte
    // first. With either end swapped the keys would differ and recovery would yield noise.
    uint8_t shared[KTPServerAuthDH::kLength] = {};
    shared[0] = kPeerValue;
    std::vector<uint8_t> key(VMD5::kDigestLength);
    VMD5::digest(shared, sizeof(shared), key.data());
    return key;
}

std::vector<uint8_t> peerValue()
{
    std::vector<uint8_t> value(KTPServerAuthDH::kLength, 0);
    value.back() = kPeerValue;
    return value;
}

void checkFields(const VSmartPtr<VData>& first, const VSmartPtr<VData>& second, uint64_t limit)
{
    // A field that is null counts as zero bytes.
    uint64_t total = (first ? first->length() : 0) + (second ? second->length() : 0);
    if (total > limit)
        abort();
}

// The second version: the body as it arrives (decoding the byte list), and
// the fuzzed bytes as plaintext under the known key.
void secondVersion(const uint8_t* data, size_t size, VAESCryptorECB* cipher)
{
    {
        // The peer value is whatever the body holds, so the key can't be foreseen; what can be
        // checked is that the fields are no longer than the bytes they came from.
        KTPMessageDHChallenge2 answer;
        VReadByteBuffer reader { data, size, 0 };
        if (answer.decode(reader) >= 0) {
            VSmartPtr<KTPServerAuthDH2> dh = newObject<KTPServerAuthDH2>();
            (void)dh->setPrivateValueForTesting(&kPrivateValue, 1);
            VSmartPtr<VData> first;
            VSmartPtr<VData> second;
            if (dh->recoverCredentials(answer, &first, &second) >= 0)
                checkFields(first, second, answer.bytes.size());
        }
    }
    std::vector<uint8_t> plaintext(data, data + size);
    // Rounds up to whole blocks of 128 bytes, filled with zeros: 130 bytes become 256, and an
    // empty input stays empty. The limit below lets 510 blocks (65280 bytes) through and drops 511
    // (65408).
    plaintext.resize((size + 127) / 128 * 128, 0);
    if (plaintext.size() > 65535 - 128)
        return;
    KTPMessageDHChallenge2 answer;
    answer.bytes.resize(plaintext.size());
    if (!plaintext.empty() && cipher->encrypt(plaintext.data(), plaintext.size(), answer.bytes.data()) < 0)
        abort();
    std::vector<uint8_t> peer = peerValue();
    answer.bytes.insert(answer.bytes.end(), peer.begin(), peer.end());
    VSmartPtr<KTPServerAuthDH2> dh = newObject<KTPServerAuthDH2>();
    (void)dh->setPrivateValueForTesting(&kPrivateValue, 1);
    VSmartPtr<VData> first;
    VSmartPtr<VData> second;
    VResult result = dh->recoverCredentials(answer, &first, &second);
    if (result >= 0)
        checkFields(first, second, plaintext.size());
    // A readable first length that fits always yields its bytes exactly.
    VReadByteBuffer reader { plaintext.data(), plaintext.size(), 0 };
    int64_t length = 0;
    // Fuzzed lengths often don't fit, so a refusal is accepted and the comparison is made after a
    // success alone.
    if (result >= 0 && VReadByteBuffer::readVarInt64(reader, &length) >= 0
        && uint64_t(length) != (first ? first->length() : 0))
        abort();
    // Holds after a refusal too: the key depends on the peer value, not on what the plaintext
    // says.
    if (!dh->hasDerivedKey())
        abort();
}

void firstVersion(const uint8_t* data, size_t size, VAESCryptorECB* cipher)
{
    KTPMessageDHChallenge answer;
    VReadByteBuffer reader { data, size, 0 };
    // A body shorter than the full answer may fail to decode, a longer one may not. Ciphertext and
    // public value are overwritten below in both cases.
    if (answer.decode(reader) < 0) {
        if (size >= KTPServerAuthDH::kAnswerLength)
            abort();
    }
    uint8_t plaintext[KTPMessageDHChallenge::kPartLength] = {};
    for (size_t i = 0; i < size && i < sizeof(plaintext); ++i)
        plaintext[i] = data[i];
    if (cipher->encrypt(plaintext, sizeof(plaintext), answer.ciphertext) < 0)
        abort();
    std::vector<uint8_t> peer = peerValue();
    for (size_t i = 0; i < peer.size(); ++i)
        answer.publicValue[i] = peer[i];
    VSmartPtr<KTPServerAuthDH> dh = newObject<KTPServerAuthDH>();
    (void)dh->setPrivateValueForTesting(&kPrivateValue, 1);
    VSmartPtr<VData> first;
    VSmartPtr<VData> second;
    // Both fields have a fixed length and place, so no plaintext is malformed and, unlike in
    // secondVersion(), a failure aborts.
    if (dh->recoverCredentials(answer, &first, &second) < 0 || !first || !second)
        abort();
    for (uint64_t i = 0; i < KTPServerAuthDH::kFieldLength; ++i) {
        if (first->bytes()[i] != plaintext[i] || second->bytes()[i] != plaintext[i + KTPServerAuthDH::kFieldLength])
            abort();
    }
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("KTPServerAuthDH"));
    return 0;
}

// The bodies of records 15 and 17 through recovery: the first byte picks the
// version, the rest is the body and, under the known key, the plaintext.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> key = knownKey();
    static VSmartPtr<VAESCryptorECB> cipher = VAESCryptorECB::create(key.data(), 128);
    if (size == 0)
        return 0;
    // An odd first byte picks the second version. An input of one byte leaves an empty body for
    // either.
    if (data[0] & 1)
        secondVersion(data + 1, size - 1, cipher.get());
    else
        firstVersion(data + 1, size - 1, cipher.get());
    return 0;
}
