#include "app/KTAResultCodeMessage.h"

#include <string>

namespace {

// The code whose text ends with the address of the screen-capture help page.
constexpr int32_t kDisplayCaptureFailed = -10133;
// The code that has no text.
constexpr int32_t kNoText = -2003;
constexpr int32_t kUnknown = -1;

constexpr const char* kDisplayCaptureText = "Display capture failed to start on the remote Mac. Please check if "
                                            "KantoroAgent has the sufficient permission.\nSee";
constexpr const char* kScreenCaptureHelpPage = KT_AGENT_PERMISSIONS_HELP_URL "/catalina-permissions/#screen-recording";
constexpr const char* kRemoteDesktopControlUpdateText
    = "You need to update Microsoft Remote Desktop Control to the latest version. See " KT_RDP_CONTROL_SUPPORT_URL
      " for details.";

// {code, English text (the look-up key), translator comment}. The comments
// only guide the translators.
struct Row {
    int32_t code;
    const char* text;
    const char* comment;
};

const Row kRows[] = {
    { -12003, "SSL invalid self signed certificate.", "[Common] Error description" },
    { -12002, "SSL invalid certificate common name.", "[Common] Error description" },
    { -12001, "SSL invalid certificate chain.", "[Common] Error description" },
    { -12000, "SSL/TLS negotiation failed.", "[Common] Error description" },
    { -10144, "Recording is empty.", "[Common] Error description" },
    { -10143, "Recorded session file is corrupted.", "[Common] Error description" },
    { -10142,
        "There are currently no logon servers available to check user authentication.\nIf computer is in domain, "
        "check domain controller availability.",
        "[Common] Error description" },
    { -10138, "Session limit reached. There is an existing session on a remote computer.", "Dispatcher error code" },
    { -10135, "Your session was disconnected by the user.", "Dispatcher error code" },
    { -10132, "Failed to create new session", "Dispatcher error code" },
    { -10131, "No suitable user session is found.", "Dispatcher error code" },
    { -10129, "You've entered wrong authentication data too many times. Try again later.", "Dispatcher error code" },
    { -10127, "Incompatible version.", "Dispatcher error code" },
    { -10124, "Your file transfer request was declined", "Dispatcher error code" },
    { -10122, "Only trusted users are allowed to log in.", "Dispatcher error code" },
    { -10121, "Console session is locked.", "Dispatcher error code" },
    { -10119, "No user is logged on the computer you're connecting to.", "Dispatcher error code" },
    { -10117,
        "KantoroAgent on the remote computer is outdated. Please update Agent to the latest version.",
        "Dispatcher error code" },
    { -10110, "Video encoder failed", "Dispatcher error code" },
    { -10109, "The user behind the computer failed to respond in a timely manner", "Dispatcher error code" },
    { -10102, "You have to be in the trusted user list to access given computer.", "Dispatcher error code" },
    { -10100,
        "The connection to given remote service cannot be established. Make sure you have VNC or RDP enabled on "
        "this computer.",
        "Dispatcher error code" },
    { -10055,
        "Cannot connect to Kantoro Cloud servers. Your network configuration prohibits outbound connections.",
        "Dispatcher error code" },
    { -10054,
        "Cannot connect to Kantoro Cloud server. Please check your internet connection.",
        "Dispatcher error code" },
    { -10053,
        "Please update Kantoro in order to connect to newer KantoroAgent on the remote computer.",
        "Dispatcher error code" },
    { -10052,
        "You're using an outdated KantoroAgent on the remote computer. Please update KantoroAgent to the latest "
        "version.",
        "Dispatcher error code" },
    { -10014, "Connection token has expired. Please try again.", "Dispatcher error code" },
    { -10010, "Wrong Computer ID or access code.", "[GS] wrong access code" },
    { -10008, "Wrong access code.", "[GS] wrong access code" },
    { -10005, "Wrong GS session.", "Dispatcher error code" },
    { -10004, "Kantoro Cloud server error. Please try again later.", "Dispatcher error code" },
    { -10003, "Kantoro Cloud servers are under maintenance. Please try later.", "Dispatcher error code" },
    { -10002, "The computer is turned off or not connected to the internet", "Dispatcher error code" },
    { -10001, "Kantoro Cloud Computer ID is incorrect.", "Dispatcher error code" },
    { -3210,
        "Credentials are right, but password must be changed. Please contact your system administrator.",
        "[RDP] Dispatcher error code" },
    { -3209, "Your password is expired", "[RDP] Dispatcher error code" },
    { -3208, "Account restriction", "[RDP] Dispatcher error code" },
    { -3207, "The account is locked", "[RDP] Dispatcher error code" },
    { -3206, "The account is disabled", "[RDP] Dispatcher error code" },
    { -3204, "Fatal error during RDP connection", "[RDP] Dispatcher error code" },
    { -3203, "Unknown Microsoft Remote Desktop component error", "[RDP] Dispatcher error code" },
    { -3202,
        "The server you're connecting to requires NLA authentication. If you are running on Windows XP, you may "
        "need to explicitly enable it",
        "[RDP] Dispatcher error code" },
    { -3201, kRemoteDesktopControlUpdateText, "[RDP] Dispatcher error code" },
    { -3200, "Cannot initialize Microsoft Remote Desktop Control.", "[RDP] Dispatcher error code" },
    { -3102, "RAIL: file not found", "[RDP] Dispatcher error code" },
    { -3100, "RAIL: application is not in allowed list", "[RDP] Dispatcher error code" },
    { -3036, "RD Gateway internal error", "[RDP] Dispatcher error code" },
    { -3035,
        "RD Gateway cannot connect to the target server. Check the server hostname and port.",
        "[RDP] Dispatcher error code" },
    { -3034, "RD Gateway RPC Error.", "[RDP] Dispatcher error code" },
    { -3033,
        "NAP access denied. Ensure that the RD Gateway Connection Authorization Policy is correct.",
        "[RDP] Dispatcher error code" },
    { -3032,
        "RAP access denied. Ensure that the RD Gateway Resource Authorization Policy is correct.",
        "[RDP] Dispatcher error code" },
    { -3031, "RD Gateway authentication failed.", "[RDP] Dispatcher error code" },
    { -3030, "Cannot connect to RD Gateway server.", "[RDP] Dispatcher error code" },
    { -3014,
        "No authority could be contacted for authentication. The domain name of the authenticating party could be "
        "wrong, the domain could be unreachable, or there might have been a trust relationship failure.",
        "[RDP] Dispatcher error code" },
    { -3013, "TLS connection error", "[RDP] Dispatcher error code" },
    { -3012,
        "Credentials are right, but password must be changed. Please contact your system administrator.",
        "[RDP] Dispatcher error code" },
    { -3011, "Licensing failed", "[RDP] Dispatcher error code" },
    { -3010, "Logged off by user", "[RDP] Dispatcher error code" },
    { -3009,
        "The disconnection was initiated by an administrative tool on the server running in the user's session",
        "[RDP] Dispatcher error code" },
    { -3008,
        "The server does not accept saved user credentials and requires that the user enter their credentials for "
        "each connection",
        "[RDP] Dispatcher error code" },
    { -3007,
        "The user cannot connect to the server due to insufficient access privileges",
        "[RDP] Dispatcher error code" },
    { -3006, "The server denied the connection", "[RDP] Dispatcher error code" },
    { -3005, "Disconnected by other connection", "[RDP] Dispatcher error code" },
    { -3004, "The active session limit timer on the server has elapsed", "[RDP] Dispatcher error code" },
    { -3003, "The idle session limit timer on the server has elapsed", "[RDP] Dispatcher error code" },
    { -3002,
        "The disconnection was due to a forced logoff initiated by an administrative tool on the server in another "
        "session",
        "[RDP] Dispatcher error code" },
    { -3001,
        "The disconnection was initiated by an administrative tool on the server in another session",
        "[RDP] Dispatcher error code" },
    { -2115, "SSH private key is not set", "Dispatcher error code" },
    { -2114, "SSH key exchange failed", "Dispatcher error code" },
    { -2113, "SSH channel request denied", "Dispatcher error code" },
    { -2112, "SSH server cannot establish the connection to the destination host", "Dispatcher error code" },
    { -2111, "SSH private key file cannot be found or decrypted", "Dispatcher error code" },
    { -2110, "SSH server does not support selected authentication", "Dispatcher error code" },
    { -2109, "SSH password for selected user is expired", "Dispatcher error code" },
    { -2108, "SSH authentication failed", "Dispatcher error code" },
    { -2107, "SSH public key unverified", "Dispatcher error code" },
    { -2106, "SSH negotiation failed", "Dispatcher error code" },
    { -2105, "SSH failed", "Dispatcher error code" },
    { -2072,
        "Your session was ended due inactivity. You can configure idle timeout in settings.",
        "Dispatcher error code" },
    { -2071,
        "Your session was ended due to a 15-minute duration limit. You can start a new session if necessary.",
        "Dispatcher error code" },
    { -2062, "Authentication failed. Please check common credentials validity.", "Dispatcher error code" },
    { -2061, "The specified common credential cannot be used to authenticate.", "Dispatcher error code" },
    { -2057, "Unsupported AMT authentication type", "Dispatcher error code" },
    { -2056, "Client busy", "Dispatcher error code" },
    { -2055, "Audit log full or locked", "Dispatcher error code" },
    { -2054, "Connecting to itself is prohibited", "Dispatcher error code" },
    { -2053, "Your screen sharing request was declined", "Dispatcher error code" },
    { -2052, "Wrong security type", "Dispatcher error code" },
    { -2051, "Too many connections", "Dispatcher error code" },
    { -2050, "Authentication failed", "Dispatcher error code" },
    { -2009, "No supported connection types.", "Dispatcher error code" },
    { -2007,
        "VNC server returned invalid data. Please try to disable server scaling if the problem persists.",
        "Dispatcher error code" },
    { -2006, "Connection closed by remote user", "Dispatcher error code" },
    { -2002, "Remote Desktop application is open on the host you are trying to connect to", "Dispatcher error code" },
    { -2001, "Protocol version is not supported", "Dispatcher error code" },
    { -2000,
        "Invalid VNC protocol version message. Please check that you have VNC server running and the port is "
        "correct.",
        "Dispatcher error code" },
    { -1503, "You cannot control your own screen", "Dispatcher error code" },
    { -1502, "Connection error", "Dispatcher error code" },
    { -1501, "Connection timed out", "Dispatcher error code" },
    { -1500, "Hostname cannot be resolved", "Dispatcher error code" },
    { -1002, "Decoder internal error", "Dispatcher error code" },
    { -1001, "Invalid VNC server data received", "Dispatcher error code" },
    { -1000, "Unsupported color depth", "Dispatcher error code" },
    { -702, "Proxy: invalid authentication type", "Dispatcher error code" },
    { -701, "Proxy: invalid username or password", "Dispatcher error code" },
    { -700, "Proxy: invalid response", "Dispatcher error code" },
    { -605, "No internet connection", "Dispatcher error code" },
    { -601, "Kantoro Cloud server error. Please try later.", "Dispatcher error code" },
    { -503, "File or directory already exists", "Dispatcher error code" },
    { -130, "Decoder internal error", "Dispatcher error code" },
    { -112, "Network is unreachable", "Dispatcher error code" },
    { -111, "Network is down", "Dispatcher error code" },
    { -109, "Connection interrupted", "Dispatcher error code" },
    { -108, "Connection interrupted", "Dispatcher error code" },
    { -107, "Host is down", "Dispatcher error code" },
    { -106, "Connection reset by peer", "Dispatcher error code" },
    { -105, "Host is unreachable", "Dispatcher error code" },
    { -104, "Connection refused", "Dispatcher error code" },
    { -103, "Connection is interrupted", "Dispatcher error code" },
    { -8, "No permission", "Dispatcher error code" },
    { -2, "Network timeout", "Dispatcher error code" },
    { -1, "Unknown error", "Dispatcher error code" },
};

VSmartPtr<VString> localized(const char* key)
{
    VSmartPtr<VString> text = VString::localizedString(key);
    return text ? text : VString::stringWithUTF8String(key);
}

std::string utf8(const VSmartPtr<VString>& text)
{
    return text && text->UTF8String() ? std::string(text->UTF8String()) : std::string();
}

}

VSmartPtr<VString> resultCodeMessage(int32_t code)
{
    if (code == kNoText)
        return nullptr;
    if (code == kDisplayCaptureFailed) {
        std::string text = utf8(localized(kDisplayCaptureText)) + " " + kScreenCaptureHelpPage;
        return VString::stringWithUTF8String(text.c_str());
    }
    for (const Row& row : kRows) {
        if (row.code == code)
            return localized(row.text);
    }
    std::string text = utf8(localized("Unknown error"));
    if (code != kUnknown)
        text += " " + std::to_string(code);
    return VString::stringWithUTF8String(text.c_str());
}
