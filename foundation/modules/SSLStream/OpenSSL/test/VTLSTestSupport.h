/*
 * Provides what the TLS stream tests share: certificates from a private authority, a connected
 * client and server pair, and helpers for text, data and the log. A VTLSCertificates object comes
 * first, since it makes the authority the system trust's anchor for as long as it lives.
 * makeTLSPair then takes one of its certificates for the server end, and the caller runs both
 * handshakes, on two threads if they block.
 */
#pragma once

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLStream.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/Security/VHostTrust.h"
#include "testing/net/VTestSockets.h"
#include "testing/peers/VTestCertificates.h"

#include <memory>
#include <string>

// The lines of the shared logger's memory that hold the text.
inline int64_t logLinesHolding(const std::string& text)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    // A missing list counts as no lines, and entries that are not strings are passed over. A line
    // that holds the text twice counts once.
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        const char* utf8 = line ? line->UTF8String() : nullptr;
        if (utf8 && std::string(utf8).find(text) != std::string::npos)
            ++count;
    }
    return count;
}

inline VSmartPtr<VData> dataOf(const std::string& text)
{
    return VData::dataWithBytes(text.data(), text.size());
}

inline VSmartPtr<VString> stringOf(const std::string& text)
{
    // Goes through a C string, so the text ends at its first zero byte, unlike in dataOf, which
    // passes the length.
    return VString::stringWithCString(text.c_str());
}

// A certificate authority of the test's own, the anchor of the system trust
// while the suite runs, and the server certificates the suites use.
class VTLSCertificates {
public:
    explicit VTLSCertificates(const std::string& folderName)
        : m_folder(makeTestFolder(folderName))
        , m_authority(m_folder, "TLS Test CA")
    {
        VHostTrust::setAnchorFolder(m_authority.writeAnchorFolder(m_folder + "/anchors"));
        VTestCertificateOptions names;
        // The star covers names such as a.wild.test, but not wild.test itself.
        names.dnsNames = { "tls.test", "*.wild.test" };
        good = m_authority.issue("good", "tls.test", names);
        VTestCertificateOptions sni;
        sni.dnsNames = { "sni.test" };
        sniNamed = m_authority.issue("sni", "sni.test", sni);
        // Copies the names of the good certificate, so that the dates are the only intended
        // difference. The offsets are in seconds: valid from two days ago until one day ago.
        VTestCertificateOptions expiredNames = names;
        expiredNames.notBefore = -2 * 86400;
        expiredNames.notAfter = -86400;
        expired = m_authority.issue("expired", "tls.test", expiredNames);
        // Carries the same names as the good certificate but is not issued by the authority, so
        // the anchor does not vouch for it.
        self = m_authority.selfSigned("self", "tls.test", names);
        // Issued without options and so without DNS names, which leaves the common name to be
        // matched.
        commonNameOnly = m_authority.issue("cn", "cn.test");
    }
    // The anchor folder is a global setting that would otherwise outlast this object.
    ~VTLSCertificates() { VHostTrust::setAnchorFolder(std::string()); }

    const std::string& folder() const { return m_folder; }
    const VTestCertificateAuthority& authority() const { return m_authority; }

    VTestIssuedCertificate good;
    VTestIssuedCertificate sniNamed;
    VTestIssuedCertificate expired;
    VTestIssuedCertificate self;
    VTestIssuedCertificate commonNameOnly;

private:
    // Must stay declared before m_authority, whose constructor uses it: members are built in the
    // order of their declaration.
    std::string m_folder;
    VTestCertificateAuthority m_authority;
};

// A client and a server TLS stream pair over one loopback connection,
// started but not yet shaken hands.
struct VTLSPair {
    VTestSocketPair sockets;
    VSmartPtr<VSSLStream> client;
    VSmartPtr<VSSLStream> server;
    // Both stay -1 if the socket pair could not be made, and the streams are then null, so a test
    // should check these first.
    int32_t clientStart = -1;
    int32_t serverStart = -1;
};

inline VTLSPair makeTLSPair(const VTestIssuedCertificate& certificate, const std::string& host, int32_t flags)
{
    VTLSPair pair;
    pair.sockets = makeLoopbackTCPPair();
    if (!pair.sockets)
        return pair;
    pair.client = VClassFactory::create<VSSLStream>();
    pair.server = VClassFactory::create<VSSLStream>();
    // The client takes the connected end and the server the accepted one. An empty host is passed
    // as null, not as an empty string.
    pair.clientStart = pair.client->startClient(VSocketInputStream::create(pair.sockets.connected),
        VSocketOutputStream::create(pair.sockets.connected), host.empty() ? nullptr : stringOf(host), flags);
    pair.serverStart = pair.server->startServer(VSocketInputStream::create(pair.sockets.accepted),
        VSocketOutputStream::create(pair.sockets.accepted), dataOf(certificate.chainPEM),
        dataOf(certificate.keyPEM));
    return pair;
}
