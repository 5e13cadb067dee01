#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/modules/HTTPProto/VWebSocketClientGeneric.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

}

// The answer to an upgrade request, as a server might write it: the check
// answers 0 or -1, and 0 only for a 101 whose accept value is this client's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VSmartPtr<VWebSocketClientGeneric> client = newObject<VWebSocketClientGeneric>();
    static std::string accept
        = std::string(VWebSocketClientGeneric::acceptValueForKey(client->key())->UTF8String());
    VSmartPtr<VHTTPMessage> message = VHTTPMessage::messageForParsingResponse();
    uint64_t taken = 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    // Inputs may name the right accept value by a placeholder.
    for (size_t at = text.find("@ACCEPT@"); at != std::string::npos; at = text.find("@ACCEPT@"))
        text.replace(at, 8, accept);
    if (message->parseBytes(text.data(), text.size(), &taken, true) < 0 || !message->isHeadComplete())
        return 0;
    VSmartPtr<VHTTPResponse> response = VHTTPResponse::responseWithMessage(message);
    if (!response)
        return 0;
    VResult result = client->checkResponse(response);
    check(result == 0 || result == -1);
    if (result == 0) {
        check(response->statusCode() == 101);
        VSmartPtr<VString> value = response->header()->valueForName(VSTR("Sec-WebSocket-Accept"));
        check(value && value->UTF8String() == accept);
    }
    return 0;
}
