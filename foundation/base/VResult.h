#pragma once

#include <cstdint>

// A result code: 0 success, negative failure, positive success carrying a
// count or value where an operation says so. Functions that can fail return a
// VResult, and the type itself is [[nodiscard]].
class [[nodiscard]] VResult {
public:
    constexpr VResult(int32_t code = 0) : m_code(code) { }
    constexpr operator int32_t() const { return m_code; }
    constexpr int32_t code() const { return m_code; }
    constexpr bool isFailure() const { return m_code < 0; }
    constexpr bool isSuccess() const { return m_code >= 0; }

    int32_t m_code;
};

// The shared codes. Parts of the system define further negative codes of
// their own, which report as "Unknown".
enum : int32_t {
    kVResultOK = 0,
    kVResultFail = -1,
    kVResultTimeout = -2,
    kVResultCancelled = -3,
    kVResultOverflow = -4,
    kVResultInvalidArguments = -5,
    kVResultIncomplete = -6,
    kVResultNotImplemented = -7,
    kVResultNoPermission = -8,
    kVResultNotFound = -9,
    kVResultInsufficientData = -10,
    kVResultSocketAddressInUse = -100,
    kVResultSocketInProgress = -101,
    kVResultSocketEmpty = -102,
    kVResultEOF = -103,
    kVResultSocketConnectionRefused = -104,
    kVResultSocketHostUnreachable = -105,
    kVResultSocketResetByPeer = -106,
    kVResultSocketHostDown = -107,
    kVResultBufferFull = -110,
    kVResultNotReady = -120,
    kVResultZlibError = -130,
    kVResultZlibBufError = -131,
    kVResultFileIOError = -500,
    kVResultFileAccessDenied = -501,
    kVResultFileBusy = -502,
    kVResultFileExists = -503,
    kVResultFileReadOnlyFileSystem = -504,
    kVResultFileInsufficientPermissions = -505,
    kVResultFileNoSuchFile = -506,
    kVResultServiceExists = -550,
    kVResultServiceMarkedForDelete = -551,
    kVResultServiceDoesNotExist = -552,
    kVResultServiceAlreadyRunning = -553,
    kVResultHTTPNoInternetConnection = -605,
    kVResultFBUnsupportedColorDepth = -1000,
    kVResultFBInvalidMessageFormat = -1001,
    kVResultFBDecoderInternalError = -1002,
    kVResultRFBClientAddressResolveError = -1500,
    kVResultRFBClientConnectionTimeoutError = -1501,
    kVResultRFBClientConnectionError = -1502,
    kVResultRFBClientProtocolVersionInvalid = -2000,
    kVResultRFBClientProtocolVersionUnsupported = -2001,
    kVResultRFBClientManagementApplicationOpen = -2002,
    kVResultRFBClientExtendedSecurityError = -2003,
    kVResultRFBClientAuthFailed = -2050,
    kVResultSSHFailed = -2105,
    kVResultSSHNegotiationFailed = -2106,
    kVResultSSHAuthenticationFailed = -2108,
    kVResultSSHFileNotFound = -2111,
    kVResultGSWrongMachineUID = -10001,
    kVResultGSTargetOffline = -10002,
    kVResultGSNoTunnelsFromServer = -10003,
    kVResultGSWrongAccessCode = -10008,
    kVResultGSNoTunnelsCanBeConnected = -10055,
};

// The text of a code from the one table of shared codes; "Unknown" for others.
// Texts are for reports only.
const char* resultCodeName(int32_t code);

// Prints the timestamped console failure line "Fail %s:%d with %d (%s)" (file,
// line, code, its text) when the console verbosity is at least 3. Callers
// test for a negative code first; V_FAILED does.
void reportFailure(int32_t code, const char* file, int line);

inline bool vCheckFailed(int32_t code, const char* file, int line)
{
    if (code >= 0)
        return false;
    reportFailure(code, file, line);
    return true;
}

// The inline failure check: true (after printing the failure line with this
// file and line) when the code is negative.
#define V_FAILED(code) vCheckFailed(int32_t(code), __FILE__, __LINE__)

// Evaluates expression once; on a negative result reports it and returns it.
#define V_RETURN_IF_FAILED(expression)                                  \
    do {                                                                \
        VResult vResultOfCheck_ = (expression);                         \
        if (vCheckFailed(vResultOfCheck_.m_code, __FILE__, __LINE__))   \
            return vResultOfCheck_;                                     \
    } while (0)
