#include "testing/ktp/VTestRFB.h"

namespace ktptest {

namespace {

uint32_t bigEndian(const Bytes& bytes, size_t offset, size_t length)
{
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i)
        value = value << 8 | bytes[offset + i];
    return value;
}

}

bool rfbHandshake(const std::function<bool(const Bytes&)>& send,
    const std::function<bool(size_t, Bytes*)>& receive, RFBServerInit* init, std::string* failure)
{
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
    size_t count = bytes[0];
    if (count == 0)
        return fail("the server refused the connection");
    if (!receive(count, &bytes))
        return fail("security types cut short");
    bool none = false;
    for (uint8_t type : bytes)
        none = none || type == 1;
    if (!none)
        return fail("no security type None in " + hex(bytes));
    if (!send(Bytes { 1 }))
        return fail("cannot choose None");
    if (!receive(4, &bytes))
        return fail("no SecurityResult");
    if (bigEndian(bytes, 0, 4) != 0)
        return fail("SecurityResult " + hex(bytes));
    // ClientInit: share the desktop.
    if (!send(Bytes { 1 }))
        return fail("cannot send ClientInit");
    if (!receive(24, &bytes))
        return fail("no ServerInit");
    RFBServerInit answer;
    answer.width = int(bigEndian(bytes, 0, 2));
    answer.height = int(bigEndian(bytes, 2, 2));
    uint32_t nameLength = bigEndian(bytes, 20, 4);
    if (nameLength > 4096)
        return fail("name of " + std::to_string(nameLength) + " bytes");
    if (!receive(nameLength, &bytes))
        return fail("name cut short");
    answer.name.assign(bytes.begin(), bytes.end());
    if (init)
        *init = answer;
    return true;
}

}
