#pragma once

#include "host/base/VHostPlist.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Darwin notifications between processes: notify names without payload, and
// distributed notifications with a name, an optional object text and an
// optional information dictionary. Every post reaches every process of the
// host root that observes, the posting one included; handlers run on the main
// thread. Registration and posting from any thread.

// Status codes of the notify calls.
enum : uint32_t {
    kVHostNotifyStatusOK = 0,
    kVHostNotifyStatusInvalidName = 1,
    kVHostNotifyStatusInvalidToken = 2,
    kVHostNotifyStatusFailed = 1000000,
};

// One datagram.
struct VHostNotifyMessage {
    enum class Kind : uint8_t { Notify, Distributed };
    Kind kind = Kind::Notify;
    std::string name;
    bool hasObject = false;
    std::string object;
    bool hasUserInfo = false;
    VHostPlistValue userInfo;
    // The user of the process that sent it, as the system vouches for it;
    // -1 when the system told none.
    int64_t senderUID = -1;
};

// Datagrams longer than this are neither sent nor read.
inline constexpr size_t kVHostNotifyMaxDatagram = 64 * 1024;
// Names longer than this are refused.
inline constexpr size_t kVHostNotifyMaxName = 1024;

// The datagram's bytes: a dictionary {"kind": "notify" or "distributed",
// "name", and "object" and "userInfo" when present}. Encoding fails for an
// empty or long name or a datagram over the limit; decoding fails for any
// other shape.
bool VHostNotifyEncodeDatagram(const VHostNotifyMessage& message, std::vector<uint8_t>* out);
bool VHostNotifyDecodeDatagram(const uint8_t* bytes, size_t length, VHostNotifyMessage* message);

uint32_t VHostNotifyPost(const std::string& name);
// Where VHostNotifyPost sends once the name passed its checks: the datagrams
// unless a test installed another sink (fake/VHostNotifyPostRecorder.h); an
// empty function restores the datagrams.
using VHostNotifyPostSink = std::function<uint32_t(const std::string& name)>;
void VHostNotifySetPostSinkForTesting(VHostNotifyPostSink sink);
// The handler runs on the main thread with the token for every post of the name.
uint32_t VHostNotifyRegisterDispatch(const std::string& name, int32_t* token, std::function<void(int32_t)> handler);
// The same with the sender's user (VHostNotifyMessage::senderUID): any user
// may post, so a handler that acts for root only looks at it.
uint32_t VHostNotifyRegisterDispatchWithSender(const std::string& name, int32_t* token,
    std::function<void(int32_t, int64_t senderUID)> handler);
// After cancel the handler is not called again, even for posts already read.
uint32_t VHostNotifyCancel(int32_t token);

using VHostDistributedHandler = std::function<void(const VHostNotifyMessage&)>;
// Posts to every observer at once (the platform's deliver-immediately option
// is the only delivery there is); false when the notification cannot be sent.
bool VHostDistributedNotificationPost(const std::string& name, const std::string* object = nullptr,
    const VHostPlistValue* userInfo = nullptr);
// Observes a name (an empty name observes all); answers a token, or -1.
int32_t VHostDistributedNotificationAddObserver(const std::string& name, VHostDistributedHandler handler);
void VHostDistributedNotificationRemoveObserver(int32_t token);

// The folder of the observers' sockets, mapped onto the host root.
std::string VHostNotifySocketFolder();
