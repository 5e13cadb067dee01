#include "service/discovery/VNetScannerService.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VTime.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kModule[] = "VNetScannerService";
constexpr char kModuleAMT[] = "VNetScannerServiceAMT";

std::string utf8(const VString* text)
{
    if (!text)
        return std::string();
    const char* bytes = text->cStringUsingEncoding(kVStringEncodingUTF8);
    return bytes ? std::string(bytes) : std::string();
}

}

VNetScannerService::~VNetScannerService() = default;

VSmartPtr<VNetScannerService> VNetScannerService::create(int32_t kind, int32_t port, bool valid, uint32_t rfbMajor,
    uint32_t rfbMinor)
{
    VSmartPtr<VNetScannerService> probe;
    switch (kind) {
    case kKindRFB: {
        VSmartPtr<VNetScannerServiceRFB> rfb = newObject<VNetScannerServiceRFB>();
        rfb->setVersion(rfbMajor, rfbMinor);
        probe = rfb;
        break;
    }
    case kKindSSH:
        probe = newObject<VNetScannerServiceSSH>();
        break;
    case kKindARD:
        probe = newObject<VNetScannerServiceARD>();
        break;
    case kKindAMT:
        probe = newObject<VNetScannerServiceAMT>();
        break;
    default:
        probe = newObject<VNetScannerService>();
        break;
    }
    probe->m_kind = kind;
    probe->m_port = port;
    probe->m_valid = valid;
    probe->m_state = kStateNew;
    return probe;
}

double VNetScannerService::now() { return double(monotonicNanoseconds()) / 1e9; }

int32_t VNetScannerService::bannerLength() const { return 0; }

bool VNetScannerService::checkBanner() const { return false; }

VSmartPtr<VString> VNetScannerService::peerText() const
{
    VSmartPtr<VSocketEndpoint> peer = m_socket ? m_socket->peerEndpoint() : nullptr;
    return peer ? peer->description() : VSmartPtr<VString>(VSTR("(none)"));
}

bool VNetScannerService::step(double timeout)
{
    if (m_kind == kKindConnect) {
        m_valid = true;
        m_state = kStateFinished;
        return false;
    }
    if (m_state == kStateConnected)
        m_state = kStateReading;
    double time = now();
    uint64_t need = uint64_t(bannerLength() > 0 ? bannerLength() : 0);
    uint64_t have = m_banner.size();
    if (need <= have || !m_socket) {
        // Nothing is awaited: the probe ends as it was created.
        if (need && need == have && checkBanner())
            m_valid = true;
        m_state = kStateFinished;
        return false;
    }
    uint8_t buffer[16];
    uint64_t wanted = need - have;
    if (wanted > sizeof buffer)
        wanted = sizeof buffer;
    uint64_t got = 0;
    VResult result = m_socket->read(buffer, wanted, &got, nullptr);
    if (result.m_code == kVResultSocketEmpty) {
        if (time - m_lastActivity > timeout) {
            logMessage(kModule, this, 3, "timeout reading from %N", peerText().get());
            m_state = kStateFinished;
        }
        return false;
    }
    if (result < 0) {
        logMessage(kModule, this, 3, "error %d reading from %N", int(result.m_code), peerText().get());
        m_state = kStateFinished;
        return true;
    }
    m_banner.insert(m_banner.end(), buffer, buffer + got);
    m_lastActivity = time;
    if (m_banner.size() == need) {
        if (checkBanner())
            m_valid = true;
        m_state = kStateFinished;
    }
    return true;
}

VSmartPtr<VString> VNetScannerService::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::stringWithCString("[VNetScannerService ");
    VSmartPtr<VSocketEndpoint> peer = m_socket ? m_socket->peerEndpoint() : nullptr;
    if (peer)
        text->appendFormat(VSTR("%N"), peer->description().get());
    text->appendCFormat(" proto %d valid %d]", int(m_kind), m_valid ? 1 : 0);
    return text;
}

VSmartPtr<VObject> VNetScannerService::discoveryData(int32_t index) const
{
    return index >= 0 && index < 4 ? m_discoveryData[index] : nullptr;
}

void VNetScannerService::setDiscoveryData(int32_t index, const VSmartPtr<VObject>& data)
{
    if (index >= 0 && index < 4)
        m_discoveryData[index] = data;
}

bool VNetScannerService::hasDiscoveryData() const
{
    for (const VSmartPtr<VObject>& data : m_discoveryData) {
        if (data)
            return true;
    }
    return false;
}

int32_t VNetScannerServiceRFB::bannerLength() const { return 12; }

bool VNetScannerServiceRFB::parseBanner(const uint8_t* bytes, uint64_t length, uint32_t* major, uint32_t* minor)
{
    // The banner is text up to its first zero byte.
    char text[13] = {};
    uint64_t count = length < 12 ? length : 12;
    std::memcpy(text, bytes, size_t(count));
    unsigned first = 0;
    unsigned second = 0;
    // "RFB " exactly, then the numbers with the white space that a scan
    // pattern allows before them and any after them.
    if (std::memcmp(text, "RFB ", 4) != 0 || std::sscanf(text + 4, "%3u.%3u\n", &first, &second) != 2)
        return false;
    *major = first;
    *minor = second;
    return true;
}

bool VNetScannerServiceRFB::checkBanner() const
{
    uint32_t major = 0;
    uint32_t minor = 0;
    if (!parseBanner(m_banner.data(), m_banner.size(), &major, &minor))
        return false;
    m_major = major;
    m_minor = minor;
    return true;
}

VSmartPtr<VString> VNetScannerServiceRFB::description() const
{
    return VString::stringWithCStringFormat("[VNetScannerServiceRFB %u.%u  valid %d]", m_major, m_minor,
        m_valid ? 1 : 0);
}

int32_t VNetScannerServiceSSH::bannerLength() const { return 4; }

bool VNetScannerServiceSSH::checkBanner() const
{
    return m_banner.size() >= 4 && std::memcmp(m_banner.data(), "SSH-", 4) == 0;
}

VNetScannerServiceAMT::VNetScannerServiceAMT() = default;

VNetScannerServiceAMT::~VNetScannerServiceAMT() = default;

bool VNetScannerServiceAMT::step(double timeout)
{
    if (!m_socket) {
        m_state = kStateFinished;
        return false;
    }
    bool progress = false;
    double time = now();
    if (m_state == kStateConnected) {
        m_state = kStateRequestSent;
        VSmartPtr<VSocketEndpoint> peer = m_socket->peerEndpoint();
        VSmartPtr<VSocketAddress> address = peer ? peer->address() : nullptr;
        VSmartPtr<VString> host = address ? address->stringValue() : nullptr;
        VSmartPtr<VString> urlText = VString::stringWithFormat(VSTR("http://%N:%d/wsman"), host.get(),
            int(peer ? peer->port() : 0));
        VSmartPtr<VURL> url = VURL::URLWithString(urlText);
        VSmartPtr<VHTTPRequest> request = url ? VHTTPRequest::initWithURL(url, VSTR("GET"), VSTR("HTTP/1.1"), nullptr,
                                                    nullptr)
                                              : nullptr;
        VSmartPtr<VData> bytes = request ? request->serializedMessage(false) : nullptr;
        if (!bytes) {
            m_state = kStateFinished;
            return false;
        }
        m_pending.assign(bytes->bytes(), bytes->bytes() + bytes->length());
    }
    if (m_state == kStateRequestSent) {
        uint64_t sent = 0;
        VResult result = m_socket->write(m_pending.data(), m_pending.size(), &sent, nullptr);
        if (result.m_code == kVResultSocketInProgress) {
            if (time - m_lastActivity > timeout) {
                logMessage(kModuleAMT, this, 3, "timeout reading from %N", peerText().get());
                m_state = kStateFinished;
            }
            return false;
        }
        if (result != 0) {
            m_state = kStateFinished;
            return false;
        }
        m_lastActivity = time;
        m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(sent));
        progress = true;
        if (!m_pending.empty())
            return progress;
        m_state = kStateReading;
        m_response = VHTTPMessage::messageForParsingResponse();
    }
    if (m_state != kStateReading || !m_response)
        return progress;
    uint8_t byte = 0;
    uint64_t got = 0;
    VResult result = m_socket->read(&byte, 1, &got, nullptr);
    if (result.m_code == kVResultSocketEmpty) {
        if (time - m_lastActivity > timeout) {
            logMessage(kModuleAMT, this, 3, "timeout reading from %N", peerText().get());
            m_state = kStateFinished;
        }
        return progress;
    }
    if (result < 0 || got == 0) {
        m_state = kStateFinished;
        return progress;
    }
    m_lastActivity = time;
    if (m_response->isComplete())
        return true;
    uint64_t taken = 0;
    if (m_response->parseBytes(&byte, 1, &taken, false) < 0) {
        m_state = kStateFinished;
        return true;
    }
    if (m_response->isComplete()) {
        logMessage(kModuleAMT, this, 3, "complete");
        VSmartPtr<VHTTPHeader> header = m_response->header();
        VSmartPtr<VString> server = header ? header->valueForName(VSTR("Server")) : nullptr;
        std::string value = utf8(server.get());
        if (m_response->statusCode() == 401 && value.find("Intel") != std::string::npos) {
            m_state = kStateFinished;
            m_valid = true;
            size_t space = value.rfind(' ');
            if (space != std::string::npos)
                m_amtVersion = VString::stringWithUTF8String(value.c_str() + space + 1);
        }
    }
    return true;
}

void VNetScannerServiceARD::setVersion(const uint8_t* triple)
{
    if (triple)
        std::memcpy(m_version, triple, 3);
}

void VNetScannerServiceARD::setSecondVersion(uint32_t a, uint32_t b, uint32_t c)
{
    m_secondVersion[0] = uint8_t(a);
    m_secondVersion[1] = uint8_t(b);
    m_secondVersion[2] = uint8_t(c);
}

void VNetScannerServiceARD::setSecondVersionFromStrings(const VSmartPtr<VString>& a, const VSmartPtr<VString>& b,
    const VSmartPtr<VString>& c)
{
    auto first = [](const VSmartPtr<VString>& text) -> uint32_t {
        return text && text->length() ? uint32_t(text->characterAtIndex(0)) : 0;
    };
    setSecondVersion(first(a), first(b), first(c));
}

VSmartPtr<VObject> VNetScannerServiceARD::reference(int32_t index) const
{
    return index >= 0 && index < 2 ? m_references[index] : nullptr;
}

void VNetScannerServiceARD::setReference(int32_t index, const VSmartPtr<VObject>& object)
{
    if (index >= 0 && index < 2)
        m_references[index] = object;
}

VSmartPtr<VString> VNetScannerServiceARD::versionString() const
{
    return VString::stringWithCStringFormat("%d.%d.%d", int(m_version[0]), int(m_version[1]), int(m_version[2]));
}

V_REGISTER_CLASS(VNetScannerService)
V_REGISTER_CLASS(VNetScannerServiceRFB)
V_REGISTER_CLASS(VNetScannerServiceSSH)
V_REGISTER_CLASS(VNetScannerServiceAMT)
V_REGISTER_CLASS(VNetScannerServiceARD)
