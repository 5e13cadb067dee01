/*
 * Plays a SOCKS proxy's replies to the client handshake from memory and compares the outcome with
 * a separate reading of the same bytes. The first byte chooses the protocol version and whether
 * credentials are offered; the rest is the reply stream. Both the result and the number of bytes
 * consumed must agree with that reading.
 */
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VProxyClient.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// The length of a well-formed SOCKS 5 exchange's replies, when the bytes
// make one, else 0.
uint64_t socks5ReplyLength(const uint8_t* data, size_t size, bool withCredentials)
{
    uint64_t at = 2;
    if (size < at || data[0] != 5)
        return 0;
    // Method 2 is user name and password: it counts only if credentials were offered, and adds a
    // two-byte reply whose second byte must be 0.
    if (data[1] == 2) {
        if (!withCredentials || size < at + 2 || data[at + 1] != 0)
            return 0;
        at += 2;
    } else if (data[1] != 0) {
        return 0;
    }
    // The connect reply starts with version 5 and code 0 for granted; its third byte is not looked
    // at.
    if (size < at + 4 || data[at] != 5 || data[at + 1] != 0)
        return 0;
    uint8_t type = data[at + 3];
    at += 4;
    if (type == 1)
        at += 4;
    else if (type == 4)
        at += 16;
    else if (type == 3 && size > at)
        at += 1 + data[at];
    else
        return 0;
    // Two port bytes end the reply. Without credentials an IPv4 reply takes 2 + 4 + 4 + 2 = 12
    // bytes, and a nine-letter host name 2 + 4 + 10 + 2 = 18.
    at += 2;
    // A truncated reply counts as no exchange, while extra bytes after it are allowed and must
    // stay unread.
    return at <= size ? at : 0;
}

}

// Arbitrary bytes as a proxy's replies: the handshake must end with 0 or a
// failure, never read past what it needs, and succeed exactly when the bytes
// form a granting exchange, having read all of it and nothing more.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t control = data[0];
    ++data;
    --size;
    bool socks4 = control & 1;
    bool withCredentials = control & 2;
    VSmartPtr<VString> type = VString::stringWithCString(socks4 ? "socks4" : "socks5");
    VSmartPtr<VProxyClient> client = VProxyClient::createForProxy(
        VProxyInfo::create(type, VSTR("proxy.test"), 1080, nullptr, nullptr));
    check(client != nullptr);
    VSmartPtr<VDataInputStream> input = VDataInputStream::inputStreamWithBytes(data, size);
    input->setReadTimeout(0.01);
    VSmartPtr<VMutableData> written = VMutableData::data();
    VSmartPtr<VDataOutputStream> output = VDataOutputStream::outputStreamWithData(written);
    // A plain SOCKS 4 request carries an IPv4 address, so that case uses a literal instead of a
    // name.
    VSmartPtr<VHostEndpoint> target = VHostEndpoint::create(socks4 ? VSTR("127.0.0.1") : VSTR("fuzz.test"), 443);
    VResult result = client->handshake(type, input, output, target, withCredentials ? VSTR("user") : nullptr,
        withCredentials ? VSTR("password") : nullptr);
    uint64_t consumed = uint64_t(input->offset());
    check(consumed <= size);
    if (socks4) {
        // A SOCKS 4 reply is eight bytes long, and code 90 in its second byte means granted.
        check((result.m_code == 0) == (size >= 8 && data[0] == 0 && data[1] == 90));
        if (result.m_code == 0)
            check(consumed == 8);
    } else {
        uint64_t expected = socks5ReplyLength(data, size, withCredentials);
        check((result.m_code == 0) == (expected != 0));
        if (result.m_code == 0)
            check(consumed == expected);
    }
    return 0;
}
