#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The window server's login sessions. The host keeps them as a table: a
// binary property list under the host root ("/var/run/kantoro.cgsessions.plist"),
// an array with one dictionary of the six keys below per session, in the
// window server's order. Without the file the table is one console session of
// the current user. Tests (and the launcher) edit it; every change posts the
// notify names "com.apple.coregraphics.GUIConsoleSessionChanged" and
// "com.apple.coregraphics.GUISessionUserChanged". A process's own session is
// the one its launcher named (KT_HOST_SESSION_ID), else its user's console
// session. Any thread. Edits take an advisory lock in a folder beside the
// file that only the run folder's owner (root) can enter, waiting at most
// two seconds for it; readers take no lock, since the file is only ever
// replaced whole by a rename, so no other user can hold up a reader.

inline constexpr const char* kVHostCGSSessionIDKey = "kCGSSessionIDKey";
inline constexpr const char* kVHostCGSSessionUserNameKey = "kCGSSessionUserNameKey";
inline constexpr const char* kVHostCGSSessionUserIDKey = "kCGSSessionUserIDKey";
inline constexpr const char* kVHostCGSessionLongUserNameKey = "kCGSessionLongUserNameKey";
inline constexpr const char* kVHostCGSSessionOnConsoleKey = "kCGSSessionOnConsoleKey";
inline constexpr const char* kVHostCGSSessionIsLoggingOutKey = "kCGSSessionIsLoggingOutKey";

inline constexpr const char* kVHostCGSConsoleChangedNotification = "com.apple.coregraphics.GUIConsoleSessionChanged";
inline constexpr const char* kVHostCGSUserChangedNotification = "com.apple.coregraphics.GUISessionUserChanged";

struct VHostCGSessionInfo {
    int32_t sessionID = 0;
    std::string userName;
    int32_t uid = 0;
    std::string longUserName;
    bool onConsole = false;
    bool loggingOut = false;

    bool operator==(const VHostCGSessionInfo&) const = default;
};

class VHostCGSessionTable {
public:
    // Tables longer than this, or with more sessions, are not read.
    static constexpr size_t kMaxFileLength = 1 << 20;
    static constexpr size_t kMaxSessions = 256;
    // The number of the first session of the default table.
    static constexpr int32_t kFirstSessionID = 256;

    static std::string path();
    // The sessions now; false when the file exists and cannot be read.
    static bool read(std::vector<VHostCGSessionInfo>* sessions);
    // The reads that went to the file, for tests: a read of a table unchanged
    // since the last one takes the sessions it decoded then.
    static uint64_t fileReads();
    // Replaces the table and posts the two notify names; false also when the
    // lock cannot be had.
    static bool write(const std::vector<VHostCGSessionInfo>& sessions);
    // Read, change and write under the lock; the change answers whether to write.
    static bool edit(const std::function<bool(std::vector<VHostCGSessionInfo>&)>& change);

    // The bytes of a table and back; decode checks every key's type, the
    // count and the bytes (the fuzz target's reader).
    static bool encode(const std::vector<VHostCGSessionInfo>& sessions, std::vector<uint8_t>* bytes);
    static bool decode(const uint8_t* bytes, size_t length, std::vector<VHostCGSessionInfo>* sessions);

    // The table without a file: one console session of the current user.
    static std::vector<VHostCGSessionInfo> defaultTable();
};

// CGSCopySessionList: false when there is no list.
bool VHostCGSCopySessionList(std::vector<VHostCGSessionInfo>* sessions);
// CGSCopyCurrentSessionDictionary: the calling process's session; false for none.
bool VHostCGSCopyCurrentSessionDictionary(VHostCGSessionInfo* session);

// CGSCreateLoginSessionWithDataAndVisibility: data is a binary property list of
// a user record with "username" and "UserPasswordKey"; the password is
// checked by the directory and never kept. On success the user's new session
// joins the table (on the console only when visible) and its number is set.
// kVHostCGErrorIllegalArgument for bad data, kVHostCGErrorFailure for a
// refused password or a table that cannot be written.
int32_t VHostCGSCreateLoginSessionWithDataAndVisibility(const uint8_t* data, size_t length, bool visible,
    int32_t* sessionID);

// CGSSessionCreateSessionIDWithOptions: runs the program from the argument
// vector (arguments[0] is its name) as a new uid-0 session on the console
// until it exits; then the session leaves the table and the console returns
// to the session that had it. The child gets KT_HOST_SESSION_ID of its
// session and no descriptors beyond the standard ones.
int32_t VHostCGSSessionCreateSessionIDWithOptions(const std::string& path, const std::vector<std::string>& arguments,
    int32_t options, int32_t* sessionID);

// The login window's switch: the console goes to the login window, a uid-0
// session "root" (added when there is none); false when the table cannot be
// written.
bool VHostCGSSwitchToLoginWindow();
// Log out: the session leaves the table; false when there is no such session.
bool VHostCGSEndSession(int32_t sessionID);
