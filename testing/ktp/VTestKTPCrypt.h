#pragma once

#include "testing/ktp/VTestKTPCoder.h"

#include <memory>

// The viewer's side of authentication and encryption, on libcrypto directly
// and apart from the product's classes: the Diffie-Hellman exchange of
// record 14 and its two answers, and the encrypted record streams that follow
// a start of encryption.
namespace ktptest {

// The viewer's half of the exchange in the 1024-bit group of record 14.
class ViewerDH {
public:
    ViewerDH();
    ~ViewerDH();
    ViewerDH(const ViewerDH&) = delete;
    ViewerDH& operator=(const ViewerDH&) = delete;

    // Reads record 14: [u16 generator][u16 L][prime][server value]; false
    // when it is not the group with generator 2 and L 128.
    bool readChallenge(const Bytes& body);
    // The viewer's public value, 128 bytes big-endian.
    Bytes publicValue() const;
    // MD5 of the shared value written without leading zeros at the front of
    // 128 zero bytes.
    Bytes key() const;
    // Body of record 15: the login and the secret in 64 bytes each.
    Bytes firstAnswer(const Bytes& login, const Bytes& secret) const;
    // Body of record 17: the byte list of [ciphertext][public value], the
    // plaintext [varint L1][first][varint L2][second] padded to 128 bytes.
    Bytes secondAnswer(const Bytes& first, const Bytes& second) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

Bytes aes128ECB(const Bytes& key, const Bytes& plaintext, bool encrypt);

// One direction of an encrypted record stream: AES-128-CBC from a zero IV
// over the whole direction; a dropped random block first, then records of a
// header block [u16 big-endian length][14 data bytes] and further blocks, the
// last one padded.
class RecordStreamCipher {
public:
    RecordStreamCipher(const Bytes& key, bool encrypt);
    ~RecordStreamCipher();
    RecordStreamCipher(const RecordStreamCipher&) = delete;
    RecordStreamCipher& operator=(const RecordStreamCipher&) = delete;

    // Writing: the bytes as one or more records (the first call puts the
    // random block in front).
    Bytes encode(const Bytes& data);
    // Reading: ciphertext in, as it arrives; the data bytes of the records
    // that are complete so far out. false on a length no writer makes.
    bool decode(const Bytes& ciphertext, Bytes* data);

private:
    Bytes crypt(const Bytes& blocks);

    struct State;
    std::unique_ptr<State> m_state;
};

}
