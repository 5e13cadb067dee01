/*
 * Turns numeric result codes into readable text and prints failure lines for the console. A
 * constant table pairs each shared code with its text; resultCodeName searches it, and
 * reportFailure joins the answer to the file and line it was given. The functions keep no state of
 * their own and need no order of calls; the only shared value they read is the console verbosity.
 */
#include "foundation/base/VResult.h"

#include "foundation/base/VConsole.h"

namespace {

// Plain pair for the constant table; text points to a string literal, so it stays valid for the
// whole run.
struct ResultCodeText {
    int32_t code;
    const char* text;
};

// Texts are reported as they have always read, spelling included.
constexpr ResultCodeText kResultCodeTexts[] = {
    { 0, "OK" },
    { -1, "Fail" },
    { -2, "Timeout" },
    { -3, "Cancelled" },
    { -4, "Overflow" },
    { -5, "Invalid arguments" },
    { -6, "Incomlete" },
    { -7, "Not implemented" },
    { -8, "No permission" },
    { -9, "Not found" },
    { -10, "Insufficient data" },
    { -100, "Socket: Address in use" },
    { -101, "Socket: In progress" },
    { -102, "Socket: Empty" },
    { -103, "EOF" },
    { -104, "Socket: connection refused" },
    { -105, "Socket: host unreachable" },
    { -106, "Socket: reset by peer" },
    { -107, "Socket: Host is down" },
    { -110, "Buffer full" },
    { -120, "Not ready" },
    { -130, "ZLib error" },
    { -131, "Zlib buf error" },
    { -500, "File: I/O error" },
    { -501, "File: access denied" },
    { -502, "File: busy" },
    { -503, "File: exists" },
    { -504, "File: readonlyfs" },
    { -505, "File: insufficient permissions" },
    { -506, "File: no such file or directory" },
    { -550, "Service: exists" },
    { -551, "Service: marked for delete" },
    { -552, "Service: does not exist" },
    { -553, "Service: already running" },
    { -605, "HTTP: no internet connection" },
    { -1000, "FB: unsupported color depth" },
    { -1001, "FB: invalid message format" },
    { -1002, "FB: decoder internal error" },
    { -1500, "RFBClient: address resolve error" },
    { -1501, "RFBClient: connection timeout error" },
    { -1502, "RFBClient: connection error" },
    { -2000, "RFBClient: protocol version string invalid" },
    { -2001, "RFBClient: protocol version unsupported" },
    { -2002, "RFBClient: management application is open" },
    { -2003, "RFBClient: extended security error" },
    { -2050, "RFBClient: auth failed" },
    { -2105, "SSH: failed" },
    { -2106, "SSH: negotiation failed" },
    { -2108, "SSH: authentication failed" },
    { -2111, "SSH: file not found" },
    { -10001, "GS: wrong machineuid" },
    { -10002, "GS: target is offline" },
    { -10003, "GS: no tunnels from server" },
    { -10008, "GS: wrong access code" },
    { -10055, "GS: no tunnels can be connected" },
};

}

// The caller gets a pointer to static text and must not free it. Code -4 gives "Overflow"; -11 has
// no row and gives "Unknown", as does a positive count such as 5.
const char* resultCodeName(int32_t code)
{
    // The first match wins, so a second row with the same code would never be reached.
    for (const ResultCodeText& entry : kResultCodeTexts) {
        if (entry.code == code)
            return entry.text;
    }
    // Not null, because reportFailure passes the answer straight to a %s.
    return "Unknown";
}

// The sign is not tested here: a code of 0 would print as a failure with the text "OK".
void reportFailure(int32_t code, const char* file, int line)
{
    // Relaxed order is enough, as the level only decides whether to print and guards no other
    // data.
    if (consoleVerbosity.load(std::memory_order_relaxed) >= 3)
        consolePrint("Fail %s:%d with %d (%s)", file, line, int(code), resultCodeName(code));
}
