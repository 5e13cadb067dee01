/*
 * Carries out the client side of an RFB 3.8 handshake through two caller-supplied functions, so it
 * works over any byte transport. Each step reads an exact number of bytes and stops at the first
 * mismatch with a reason. The password decides the security type, and vncAuthResponse computes the
 * reply to the challenge when there is one.
 */
#include "testing/ktp/VTestRFB.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace ktptest {

namespace {

// The first byte is the most significant: 07 80 gives 0x0780, which is 1920. The caller makes sure
// the range lies within bytes, and more than 4 bytes would not fit the result.
uint32_t bigEndian(const Bytes& bytes, size_t offset, size_t length)
{
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i)
        value = value << 8 | bytes[offset + i];
    return value;
}

// Bit 0 moves to bit 7 and so on, so 0x61 becomes 0x86.
uint8_t mirrored(uint8_t byte)
{
    uint8_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = uint8_t(bits | ((byte >> i) & 1) << (7 - i));
    return bits;
}

}

Bytes vncAuthResponse(const std::string& password, const Bytes& challenge)
{
    // Single DES is triple DES with one key three times.
    unsigned char keys[24] = {};
    for (size_t i = 0; i < 8; ++i) {
        // Passwords are cut at 8 bytes, and shorter ones are filled up with zeros.
        uint8_t byte = i < password.size() ? uint8_t(password[i]) : 0;
        // With three equal keys, the encrypt, decrypt, encrypt sequence of triple DES cancels down
        // to one encryption.
        keys[i] = keys[i + 8] = keys[i + 16] = mirrored(byte);
    }
    Bytes response(challenge.size() + 16);
    int length = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // The challenge must be whole 8-byte blocks, since padding is off. For 16 bytes in, exactly 16
    // must come out, and any failed step gives an empty answer.
    bool ok = context && challenge.size() % 8 == 0
        && EVP_EncryptInit_ex(context, EVP_des_ede3_ecb(), nullptr, keys, nullptr) == 1
        && EVP_CIPHER_CTX_set_padding(context, 0) == 1
        && EVP_EncryptUpdate(context, response.data(), &length, challenge.data(), int(challenge.size())) == 1
        && size_t(length) == challenge.size();
    EVP_CIPHER_CTX_free(context);
    if (!ok)
        return {};
    response.resize(challenge.size());
    return response;
}

bool rfbHandshake(const std::function<bool(const Bytes&)>& send,
    const std::function<bool(size_t, Bytes*)>& receive, RFBServerInit* init, std::string* failure)
{
    // An empty password selects security type None in the other overload.
    return rfbHandshake(send, receive, std::string(), init, failure);
}

bool rfbHandshake(const std::function<bool(const Bytes&)>& send,
    const std::function<bool(size_t, Bytes*)>& receive, const std::string& password, RFBServerInit* init,
    std::string* failure)
{
    // Stores the reason if the caller wants it and returns false, so that each step can report and
    // leave in one statement.
    auto fail = [&](const std::string& reason) {
        if (failure)
            *failure = reason;
        return false;
    };
    const std::string version = "RFB 003.008\n";
    Bytes bytes;
    if (!receive(version.size(), &bytes))
        return fail("no ProtocolVersion");
    if (std::string(bytes.begin(), bytes.end()) != version)
        return fail("ProtocolVersion " + hex(bytes));
    if (!send(Bytes(version.begin(), version.end())))
        return fail("cannot send ProtocolVersion");
    if (!receive(1, &bytes))
        return fail("no security types");
    // The first byte counts the security types, and that many one-byte types follow. A count of 0
    // means that the server offers none.
    size_t count = bytes[0];
    if (count == 0)
        return fail("the server refused the connection");
    if (!receive(count, &bytes))
        return fail("security types cut short");
    const uint8_t wanted = password.empty() ? 1 : 2;
    if (std::find(bytes.begin(), bytes.end(), wanted) == bytes.end())
        return fail(std::string("no security type ") + (password.empty() ? "None" : "VncAuth") + " in " + hex(bytes));
    if (!send(Bytes { wanted }))
        return fail("cannot choose the security type");
    if (!password.empty()) {
        if (!receive(16, &bytes))
            return fail("no VncAuth challenge");
        Bytes response = vncAuthResponse(password, bytes);
        if (response.size() != 16)
            return fail("no DES for the VncAuth response");
        if (!send(response))
            return fail("cannot send the VncAuth response");
    }
    // In RFB 3.8 the result is sent after type None too, so it is read whether or not there was a
    // challenge.
    if (!receive(4, &bytes))
        return fail("no SecurityResult");
    if (bigEndian(bytes, 0, 4) != 0) {
        // The code is put into the message before bytes is used again for the length of the
        // reason.
        std::string result = "SecurityResult " + hex(bytes);
        Bytes reason;
        // The reason text is optional for the report: if it doesn't arrive or claims more than
        // 4096 bytes, the failure still carries the result code.
        if (receive(4, &bytes) && bigEndian(bytes, 0, 4) <= 4096 && receive(bigEndian(bytes, 0, 4), &reason))
            result += ": " + std::string(reason.begin(), reason.end());
        return fail(result);
    }
    // ClientInit: share the desktop.
    if (!send(Bytes { 1 }))
        return fail("cannot send ClientInit");
    if (!receive(24, &bytes))
        return fail("no ServerInit");
    RFBServerInit answer;
    answer.width = int(bigEndian(bytes, 0, 2));
    answer.height = int(bigEndian(bytes, 2, 2));
    // Width and height take bytes 0 to 3 and the pixel format bytes 4 to 19, which is skipped
    // here; the name length follows at 20.
    uint32_t nameLength = bigEndian(bytes, 20, 4);
    if (nameLength > 4096)
        return fail("name of " + std::to_string(nameLength) + " bytes");
    if (!receive(nameLength, &bytes))
        return fail("name cut short");
    answer.name.assign(bytes.begin(), bytes.end());
    // Written only after every step has succeeded, so a failed handshake leaves the caller's
    // struct unchanged.
    if (init)
        *init = answer;
    return true;
}

}
