/*
 * Starts a hub gateway program as a child process and drives it over a Unix socket in the test's
 * folder. The constructor only launches it; waitReady() has to succeed before url() carries a real
 * port and before a command can go out. From then on everything passes through command(), which
 * sends one property list with its length in front and blocks until an answer framed the same way
 * has arrived, so calls must not overlap. The public calls built on it differ in the dictionary
 * they send and in the part of the answer they read.
 */
#include "testing/hub/VTestHubGateway.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestWait.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Loops because one send() on a stream socket may take only part of the buffer. With MSG_NOSIGNAL
// a peer that has gone shows up as a failed call instead of a SIGPIPE, which by default would end
// the test process.
bool writeAll(int descriptor, const uint8_t* bytes, size_t length)
{
    while (length > 0) {
        ssize_t written = ::send(descriptor, bytes, length, MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        bytes += written;
        length -= size_t(written);
    }
    return true;
}

bool readAll(int descriptor, uint8_t* bytes, size_t length)
{
    while (length > 0) {
        ssize_t got = ::recv(descriptor, bytes, length, 0);
        // Zero means the peer closed the stream, so an answer cut short fails just as a socket
        // error does.
        if (got <= 0)
            return false;
        bytes += got;
        length -= size_t(got);
    }
    return true;
}

VSmartPtr<VString> text(const std::string& value)
{
    return VString::stringWithUTF8String(value.c_str());
}

}

// TLS takes both the chain and the key: with only one of them the program starts without --tls and
// url() gives http.
VTestHubGateway::VTestHubGateway(const std::string& folder, const std::string& chainPath, const std::string& keyPath,
    const std::string& networkNamespace)
    : m_folder(folder)
    , m_secure(!chainPath.empty() && !keyPath.empty())
{
    std::vector<std::string> arguments;
    if (!networkNamespace.empty())
        arguments = { "ip", "netns", "exec", networkNamespace };
    // Appended after the optional prefix, because "ip netns exec" enters the namespace and runs
    // the rest of the list as its command.
    arguments.insert(arguments.end(), { "/usr/bin/python3", KT_HUB_GATEWAY, folder });
    if (m_secure)
        arguments.insert(arguments.end(), { "--tls", chainPath, keyPath });
    // A ports file left by an earlier run in the same folder would end the wait in waitReady() at
    // once and hand over a stale port, so it has to go before the process starts.
    unlink((folder + "/ports.plist").c_str());
    m_process = std::make_unique<VTestPeerProcess>(arguments, folder + "/hub-gateway.log");
}

VTestHubGateway::~VTestHubGateway()
{
    if (m_control >= 0)
        ::close(m_control);
    m_process.reset();
}

std::string VTestHubGateway::log() const
{
    return m_process ? m_process->log() : std::string();
}

std::string VTestHubGateway::url(const std::string& path) const
{
    return std::string(m_secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

bool VTestHubGateway::waitReady(double timeoutSeconds)
{
    std::string portsPath = m_folder + "/ports.plist";
    // The wait also ends when the process has exited, so a failed start doesn't use up the whole
    // timeout; reading the ports below then decides the result.
    if (!waitUntil([&] { return access(portsPath.c_str(), R_OK) == 0 || !m_process->isRunning(); }, timeoutSeconds))
        return false;
    VSmartPtr<VDictionary> ports(
        vCast<VDictionary>(VPropertyList::propertyListWithContentsOfFile(text(portsPath)).get()));
    if (!ports)
        return false;
    m_port = int(ports->integerForKey(VSTR("port")));
    m_control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string controlPath = m_folder + "/control.sock";
    // The copy below includes the terminating zero, so the path must be shorter than the array:
    // with the 108 bytes Linux has here, 107 characters at most.
    if (controlPath.size() >= sizeof(address.sun_path))
        return false;
    memcpy(address.sun_path, controlPath.c_str(), controlPath.size() + 1);
    // Tries again until the gateway accepts. This wait has the full timeout to itself, so the
    // whole call can last about twice timeoutSeconds.
    bool connected = waitUntil([&] {
        return connect(m_control, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }, timeoutSeconds);
    if (!connected) {
        ::close(m_control);
        // Back to -1, so that command() refuses at once and the destructor doesn't close the same
        // descriptor again.
        m_control = -1;
    }
    return connected;
}

// Null stands for every failure alike: no connection, no request, a request that can't be written,
// a broken exchange, or an answer whose root is not a dictionary. The callers therefore need just
// one check.
VSmartPtr<VDictionary> VTestHubGateway::command(const VDictionary* request)
{
    if (m_control < 0 || !request)
        return nullptr;
    VSmartPtr<VMutableData> body = VPropertyListWriter::dataWithPropertyList(request);
    if (!body)
        return nullptr;
    uint32_t length = uint32_t(body->length());
    // The length goes least significant byte first, whatever the machine's own order: 300 bytes
    // (0x012C) give 2C 01 00 00. The answer's length is put together the same way.
    uint8_t head[4] = { uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24) };
    if (!writeAll(m_control, head, 4) || !writeAll(m_control, body->bytes(), body->length()))
        return nullptr;
    if (!readAll(m_control, head, 4))
        return nullptr;
    length = uint32_t(head[0]) | (uint32_t(head[1]) << 8) | (uint32_t(head[2]) << 16) | (uint32_t(head[3]) << 24);
    std::vector<uint8_t> answer(length);
    if (!readAll(m_control, answer.data(), answer.size()))
        return nullptr;
    VSmartPtr<VObject> root = VPropertyList::propertyListWithBytes(answer.data(), answer.size());
    return VSmartPtr<VDictionary>(vCast<VDictionary>(root.get()));
}

bool VTestHubGateway::script(const std::string& method, const VDictionary* reply)
{
    VSmartPtr<VMutableDictionary> request = VMutableDictionary::dictionary();
    request->setObjectForKey(VSTR("script"), VSTR("command"));
    request->setObjectForKey(text(method), VSTR("method"));
    VSmartPtr<VMutableArray> replies = VMutableArray::array();
    // The command takes a list, and each call sends a list of one. The cast is there because the
    // array holds non-const objects.
    replies->addObject(VSmartPtr<VObject>(const_cast<VDictionary*>(reply)));
    request->setObjectForKey(replies, VSTR("replies"));
    VSmartPtr<VDictionary> answer = command(request.get());
    return answer && answer->integerForKey(VSTR("result")) == 0;
}

bool VTestHubGateway::scriptBody(const std::string& method, const VDictionary* body, const std::string& cookie)
{
    VSmartPtr<VMutableDictionary> reply = VMutableDictionary::dictionary();
    reply->setObjectForKey(VSmartPtr<VObject>(const_cast<VDictionary*>(body)), VSTR("body"));
    // Without a cookie the key is left out altogether, rather than sent as an empty string.
    if (!cookie.empty())
        reply->setObjectForKey(text(cookie), VSTR("cookie"));
    return script(method, reply.get());
}

bool VTestHubGateway::release()
{
    VSmartPtr<VMutableDictionary> request = VMutableDictionary::dictionary();
    request->setObjectForKey(VSTR("release"), VSTR("command"));
    VSmartPtr<VDictionary> answer = command(request.get());
    return answer && answer->integerForKey(VSTR("result")) == 0;
}

bool VTestHubGateway::clear()
{
    VSmartPtr<VMutableDictionary> request = VMutableDictionary::dictionary();
    request->setObjectForKey(VSTR("clear"), VSTR("command"));
    VSmartPtr<VDictionary> answer = command(request.get());
    return answer && answer->integerForKey(VSTR("result")) == 0;
}

std::vector<VSmartPtr<VDictionary>> VTestHubGateway::requests()
{
    std::vector<VSmartPtr<VDictionary>> result;
    VSmartPtr<VMutableDictionary> request = VMutableDictionary::dictionary();
    request->setObjectForKey(VSTR("requests"), VSTR("command"));
    VSmartPtr<VDictionary> answer = command(request.get());
    VSmartPtr<VArray> list = answer ? answer->objectForKeyAsArray(VSTR("requests")) : nullptr;
    // Testing the list here covers a failed command as well as an answer without the array. Both
    // give an empty result, which a caller can't tell from a gateway that has recorded nothing.
    for (int64_t i = 0; list && i < list->count(); ++i) {
        if (VDictionary* record = vCast<VDictionary>(list->rawObjectAtIndex(i)))
            result.emplace_back(record);
    }
    return result;
}

// Fetches the complete record and filters it on this side, so countFor() costs a full exchange
// each time. The order of requests() is kept, and entries without a method string are passed over.
std::vector<VSmartPtr<VDictionary>> VTestHubGateway::requestsFor(const std::string& method)
{
    std::vector<VSmartPtr<VDictionary>> result;
    for (VSmartPtr<VDictionary>& record : requests()) {
        VSmartPtr<VString> name = record->objectForKeyAsString(VSTR("method"));
        if (name && name->compareCString(method.c_str()) == 0)
            result.push_back(record);
    }
    return result;
}
