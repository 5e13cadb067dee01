#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <cstdint>

// The sentence a user is shown for a result code, in the user's language:
// the catalogue covers the codes of the whole product family (TLS, the
// remote-control protocol and the hub, Remote Desktop and its gateway, SSH,
// VNC, proxies, sockets). A code without a sentence of its own reads
// "Unknown error" and its number; -2003 has no text at all (null). No state;
// any thread.
VSmartPtr<VString> resultCodeMessage(int32_t code);
