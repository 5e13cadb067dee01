#pragma once

#include <cstdint>

// Channel modules for the session tests, registered under "KTPServerModule":
// "VIDEO" (needs an authenticated peer) and "PRINTER" (open to anyone). Each
// sends every message of its channel back unchanged. A message whose first
// byte is 0xff fails the module with -42 and the text "asked to fail", and
// one of 0xfe fails it with -103 (end of stream). "VIDEO" gives its stream
// the priority kTestVideoPriority, which a mode-0 server reports to the
// service.
namespace ktptest {

constexpr int32_t kTestVideoPriority = 7;

// Referenced by the tests so that the linker keeps the registrations.
void useEchoModules();

}
