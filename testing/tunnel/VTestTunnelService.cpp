/*
 * Starts the tunnel service as a child process and drives it over a Unix-domain socket with
 * length-prefixed property lists. The constructor only starts the process; waitReady reads the
 * ports it wrote and connects the control socket, and until that has worked command gives null and
 * the setters give false. A request is built by request(), completed by the calling method, then
 * written by command, which blocks until the answer is read. Requests and answers carry no number
 * to match them by, so they have to alternate strictly on the one stream.
 */
#include "testing/tunnel/VTestTunnelService.h"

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

VSmartPtr<VString> text(const char* value)
{
    return VString::stringWithCString(value);
}

// send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a service that has
// gone away into a false result instead of a SIGPIPE that would end the test.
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

// A zero from recv means the other side closed, which counts as failure even when part of the
// bytes has arrived.
bool readAll(int descriptor, uint8_t* bytes, size_t length)
{
    while (length > 0) {
        ssize_t got = ::recv(descriptor, bytes, length, 0);
        if (got <= 0)
            return false;
        bytes += got;
        length -= size_t(got);
    }
    return true;
}

// Starts a command's dictionary; the caller adds the arguments under further keys. Inside command
// and simple, the parameter of the same name hides this function.
VSmartPtr<VMutableDictionary> request(const char* name)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(text(name), VSTR("command"));
    return dictionary;
}

}

VTestTunnelService::VTestTunnelService(const std::string& folder, const Options& options)
    : m_folder(folder)
{
    std::vector<std::string> arguments;
    // This prefix has to stand first, because ip netns exec runs whatever follows it as the
    // program.
    if (!options.networkNamespace.empty())
        arguments = { "ip", "netns", "exec", options.networkNamespace };
    arguments.insert(arguments.end(), { "/usr/bin/python3", KT_TUNNEL_SERVICE, folder, "--host", options.host });
    // A chain without its key, or a key without its chain, is left out altogether.
    if (!options.chainPath.empty() && !options.keyPath.empty())
        arguments.insert(arguments.end(), { "--tls", options.chainPath, options.keyPath });
    if (options.udpServers > 0)
        arguments.insert(arguments.end(), { "--udp", std::to_string(options.udpServers) });
    // A ports file from an earlier service in the same folder would end the wait in waitReady at
    // once with old ports, so it goes before the process starts.
    unlink((folder + "/ports.plist").c_str());
    m_process = std::make_unique<VTestPeerProcess>(arguments, folder + "/tunnel-service.log");
}

VTestTunnelService::~VTestTunnelService()
{
    // The global close is named explicitly, since the member close would send a command to the
    // service.
    if (m_control >= 0)
        ::close(m_control);
    m_process.reset();
}

std::string VTestTunnelService::log() const
{
    return m_process ? m_process->log() : std::string();
}

bool VTestTunnelService::waitReady(double timeoutSeconds)
{
    std::string portsPath = m_folder + "/ports.plist";
    // The wait also ends when the process does, so a service that fails at start is noticed
    // without sitting out the timeout. No ports file exists then, and the missing dictionary below
    // gives false.
    if (!waitUntil([&] { return access(portsPath.c_str(), R_OK) == 0 || !m_process->isRunning(); }, timeoutSeconds))
        return false;
    VSmartPtr<VDictionary> ports(
        vCast<VDictionary>(VPropertyList::propertyListWithContentsOfFile(text(portsPath.c_str())).get()));
    if (!ports)
        return false;
    m_tcpPort = int(ports->integerForKey(VSTR("tcp")));
    m_wsPort = int(ports->integerForKey(VSTR("ws")));
    // The key may be absent, in which case wssPort() answers -1.
    m_wssPort = ports->objectForKey(VSTR("wss")) ? int(ports->integerForKey(VSTR("wss"))) : -1;
    VSmartPtr<VArray> udp = ports->objectForKeyAsArray(VSTR("udp"));
    // An entry that is not a number is kept as -1, so the ports after it hold their positions.
    // Entries are appended, so waitReady is to succeed once per object.
    for (int64_t i = 0; udp && i < udp->count(); ++i) {
        VNumber* port = vCast<VNumber>(udp->rawObjectAtIndex(i));
        m_udpPorts.push_back(port ? port->intValue() : -1);
    }
    m_control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string controlPath = m_folder + "/control.sock";
    // The path and its ending zero must fit into sun_path: with the 108 bytes Linux gives it, the
    // longest path is 107 characters.
    if (controlPath.size() >= sizeof(address.sun_path))
        return false;
    memcpy(address.sun_path, controlPath.c_str(), controlPath.size() + 1);
    if (connect(m_control, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(m_control);
        m_control = -1;
        return false;
    }
    return true;
}

VSmartPtr<VDictionary> VTestTunnelService::command(const VDictionary* request)
{
    if (m_control < 0 || !request)
        return nullptr;
    VSmartPtr<VMutableData> body = VPropertyListWriter::dataWithPropertyList(request);
    if (!body)
        return nullptr;
    uint32_t length = uint32_t(body->length());
    // The length goes ahead in four bytes, lowest first: a body of 300 bytes (0x12C) is announced
    // as 2C 01 00 00.
    uint8_t head[4] = { uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24) };
    if (!writeAll(m_control, head, 4) || !writeAll(m_control, body->bytes(), body->length()))
        return nullptr;
    if (!readAll(m_control, head, 4))
        return nullptr;
    // The answer is framed the same way. Each byte is widened to unsigned before the shift, as a
    // byte above 127 moved by 24 would not fit a signed int.
    length = uint32_t(head[0]) | (uint32_t(head[1]) << 8) | (uint32_t(head[2]) << 16) | (uint32_t(head[3]) << 24);
    std::vector<uint8_t> answer(length);
    if (!readAll(m_control, answer.data(), answer.size()))
        return nullptr;
    VSmartPtr<VObject> root = VPropertyList::propertyListWithBytes(answer.data(), answer.size());
    // An answer that is not a dictionary at its root comes out as null, just like no answer.
    return VSmartPtr<VDictionary>(vCast<VDictionary>(root.get()));
}

// For commands whose answer matters only as success: an answer must have come and its "result"
// must be 0.
bool VTestTunnelService::simple(const VDictionary* request)
{
    VSmartPtr<VDictionary> answer = command(request);
    return answer && answer->integerForKey(VSTR("result")) == 0;
}

VSmartPtr<VArray> VTestTunnelService::messages()
{
    VSmartPtr<VDictionary> answer = command(request("messages").get());
    return answer ? answer->objectForKeyAsArray(VSTR("messages")) : nullptr;
}

std::vector<VSmartPtr<VDictionary>> VTestTunnelService::messagesNamed(const char* name)
{
    std::vector<VSmartPtr<VDictionary>> found;
    VSmartPtr<VArray> records = messages();
    for (int64_t i = 0; records && i < records->count(); ++i) {
        VDictionary* record = vCast<VDictionary>(records->rawObjectAtIndex(i));
        // A record holds the message under "message", and that message holds its own name under
        // the same key. Records without this shape are passed over, and what is returned are the
        // outer records.
        VSmartPtr<VDictionary> message = record ? record->dictionaryForKey(VSTR("message")) : nullptr;
        VSmartPtr<VString> messageName = message ? message->objectForKeyAsString(VSTR("message")) : nullptr;
        if (messageName && messageName->compareCString(name) == 0)
            found.push_back(VSmartPtr<VDictionary>(record));
    }
    return found;
}

bool VTestTunnelService::waitForMessages(size_t count, const char* name, double timeoutSeconds)
{
    // Each check fetches the whole list again, so count is the total so far and not the number of
    // new messages: a test that has seen one and waits for another passes 2.
    return waitUntil([&] { return messagesNamed(name).size() >= count; }, timeoutSeconds,
        [] { usleep(2000); });
}

VSmartPtr<VArray> VTestTunnelService::connections()
{
    VSmartPtr<VDictionary> answer = command(request("connections").get());
    return answer ? answer->objectForKeyAsArray(VSTR("connections")) : nullptr;
}

bool VTestTunnelService::send(int64_t connection, const VDictionary* message)
{
    VSmartPtr<VMutableDictionary> dictionary = request("send");
    dictionary->setIntegerForKey(connection, VSTR("connection"));
    // The cast is needed because the dictionary takes its values as non-const.
    dictionary->setObjectForKey(const_cast<VDictionary*>(message), VSTR("message"));
    return simple(dictionary.get());
}

bool VTestTunnelService::sendRaw(int64_t connection, const std::string& bytes)
{
    VSmartPtr<VMutableDictionary> dictionary = request("send_raw");
    dictionary->setIntegerForKey(connection, VSTR("connection"));
    // The bytes travel as data, so a test can send content that is no valid message.
    dictionary->setObjectForKey(VData::dataWithBytes(bytes.data(), bytes.size()), VSTR("bytes"));
    return simple(dictionary.get());
}

bool VTestTunnelService::close(int64_t connection)
{
    VSmartPtr<VMutableDictionary> dictionary = request("close");
    // Leaving the key out is how the request says "all connections".
    if (connection >= 0)
        dictionary->setIntegerForKey(connection, VSTR("connection"));
    return simple(dictionary.get());
}

bool VTestTunnelService::holdUpgrades(bool hold)
{
    VSmartPtr<VMutableDictionary> dictionary = request("hold_upgrades");
    dictionary->setBoolForKey(hold, VSTR("hold"));
    return simple(dictionary.get());
}

bool VTestTunnelService::setExternal(const std::string& ip, int port)
{
    VSmartPtr<VMutableDictionary> dictionary = request("set_external");
    // With an empty ip neither key is sent, and port is ignored.
    if (!ip.empty()) {
        dictionary->setObjectForKey(text(ip.c_str()), VSTR("ip"));
        dictionary->setIntegerForKey(port, VSTR("port"));
    }
    return simple(dictionary.get());
}

bool VTestTunnelService::setPairing(bool pairing)
{
    VSmartPtr<VMutableDictionary> dictionary = request("set_pairing");
    dictionary->setBoolForKey(pairing, VSTR("pairing"));
    return simple(dictionary.get());
}

bool VTestTunnelService::setUDPMode(int server, const std::string& mode, const std::string& ip, int port)
{
    // The ip and port are sent in each mode, with the header's defaults when the caller names
    // none.
    VSmartPtr<VMutableDictionary> dictionary = request("udp_mode");
    dictionary->setIntegerForKey(server, VSTR("server"));
    dictionary->setObjectForKey(text(mode.c_str()), VSTR("mode"));
    dictionary->setObjectForKey(text(ip.c_str()), VSTR("ip"));
    dictionary->setIntegerForKey(port, VSTR("port"));
    return simple(dictionary.get());
}

VSmartPtr<VArray> VTestTunnelService::udpProbes()
{
    VSmartPtr<VDictionary> answer = command(request("udp_probes").get());
    return answer ? answer->objectForKeyAsArray(VSTR("probes")) : nullptr;
}
