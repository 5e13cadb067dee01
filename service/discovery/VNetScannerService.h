#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/net/VSocket.h"
#include "foundation/text/VString.h"

#include <cstdint>
#include <vector>


// One probe: one TCP port of one host and the test that tells which
// remote-access service answers there. The port scanner opens the connection
// and moves the probe from new (0) through connecting (1) to connected (2);
// the probe's step then reads or writes without blocking, decides, and ends in
// finished (5); the scanner marks it done (6). Request sent (3) is the AMT
// probe's; reading (4) everyone's. After the scan a probe keeps whether it was
// recognised (valid), its kind and port and any versions it read.
//
// Kinds: 0 RFB banner, 1 SSH banner, 2 plain connect (an accepted connection
// is the proof, used for RDP), 3 ARD (filled by a discovering scanner), 4 AMT
// web-services endpoint. Any other kind gets this base probe, which awaits no
// bytes and never becomes valid by itself; a probe created valid counts as
// found once it has been connected and finished.
//
// A probe is stepped only by its port scanner's thread and takes no lock.
class VNetScannerService : public VObject {
    V_OBJECT(VNetScannerService, VObject)
public:
    enum : int32_t {
        kStateNew = 0,
        kStateConnecting = 1,
        kStateConnected = 2,
        kStateRequestSent = 3,
        kStateReading = 4,
        kStateFinished = 5,
        kStateDone = 6,
    };
    enum : int32_t { kKindRFB = 0, kKindSSH = 1, kKindConnect = 2, kKindARD = 3, kKindAMT = 4 };

    VNetScannerService() = default;
    ~VNetScannerService() override;

    // The probe class of the kind (RFB with the given versions, SSH, ARD,
    // AMT, or this base class), with its kind, port and valid flag stored and
    // the state new.
    static VSmartPtr<VNetScannerService> create(int32_t kind, int32_t port, bool valid, uint32_t rfbMajor,
        uint32_t rfbMinor);

    // Bytes to read before deciding.
    virtual int32_t bannerLength() const;
    // Decides on the bytes read.
    virtual bool checkBanner() const;
    // One non-blocking step; answers whether it made progress.
    virtual bool step(double timeout);

    VSmartPtr<VString> description() const override;

    const VSmartPtr<VSocket>& socket() const { return m_socket; }
    void setSocket(const VSmartPtr<VSocket>& socket) { m_socket = socket; }
    int32_t state() const { return m_state; }
    void setState(int32_t state) { m_state = state; }
    int32_t kind() const { return m_kind; }
    int32_t port() const { return m_port; }
    const std::vector<uint8_t>& banner() const { return m_banner; }
    double lastActivity() const { return m_lastActivity; }
    void setLastActivity(double time) { m_lastActivity = time; }
    bool valid() const { return m_valid; }
    void setValid(bool valid) { m_valid = valid; }

    // What a discovering scanner attached (four references, released with
    // the probe).
    VSmartPtr<VObject> discoveryData(int32_t index) const;
    void setDiscoveryData(int32_t index, const VSmartPtr<VObject>& data);
    bool hasDiscoveryData() const;

    // The clock of probe and scanner time stamps, in seconds. It only
    // measures waits, so it is the monotonic clock.
    static double now();

protected:
    // The peer endpoint's text for log lines.
    VSmartPtr<VString> peerText() const;

    VSmartPtr<VSocket> m_socket;
    int32_t m_state = kStateNew;
    int32_t m_kind = -1;
    int32_t m_port = 0;
    std::vector<uint8_t> m_banner;
    double m_lastActivity = 0;
    bool m_valid = false;
    VSmartPtr<VObject> m_discoveryData[4];
};

// The VNC probe: valid when the first 12 bytes read "RFB ", a number of at
// most three digits, "." and another such number; they become the protocol
// version.
class VNetScannerServiceRFB : public VNetScannerService {
    V_OBJECT(VNetScannerServiceRFB, VNetScannerService)
public:
    VNetScannerServiceRFB() = default;

    int32_t bannerLength() const override;
    bool checkBanner() const override;
    VSmartPtr<VString> description() const override;

    uint32_t majorVersion() const { return m_major; }
    uint32_t minorVersion() const { return m_minor; }
    void setVersion(uint32_t major, uint32_t minor)
    {
        m_major = major;
        m_minor = minor;
    }

    // The version of a 12-byte banner, or false when it is none.
    static bool parseBanner(const uint8_t* bytes, uint64_t length, uint32_t* major, uint32_t* minor);

private:
    mutable uint32_t m_major = 0;
    mutable uint32_t m_minor = 0;
};

// The SSH probe: valid when the greeting begins with "SSH-".
class VNetScannerServiceSSH : public VNetScannerService {
    V_OBJECT(VNetScannerServiceSSH, VNetScannerService)
public:
    VNetScannerServiceSSH() = default;

    int32_t bannerLength() const override;
    bool checkBanner() const override;
};

// The Intel AMT probe: asks "GET /wsman" and is valid when the answer is 401
// with a "Server" value that contains "Intel"; the text after its last space
// is the AMT version.
class VNetScannerServiceAMT : public VNetScannerService {
    V_OBJECT(VNetScannerServiceAMT, VNetScannerService)
public:
    VNetScannerServiceAMT();
    ~VNetScannerServiceAMT() override;

    bool step(double timeout) override;

    const VSmartPtr<VString>& amtVersion() const { return m_amtVersion; }

private:
    std::vector<uint8_t> m_pending;
    VSmartPtr<VHTTPMessage> m_response;
    VSmartPtr<VString> m_amtVersion;
};

// The Apple Remote Desktop probe: its facts come from a discovering scanner.
class VNetScannerServiceARD : public VNetScannerService {
    V_OBJECT(VNetScannerServiceARD, VNetScannerService)
public:
    VNetScannerServiceARD() = default;

    void setVersion(const uint8_t* triple);
    const uint8_t* version() const { return m_version; }
    void setSecondVersion(uint32_t a, uint32_t b, uint32_t c);
    // The first character of each text (0 for an empty or null one).
    void setSecondVersionFromStrings(const VSmartPtr<VString>& a, const VSmartPtr<VString>& b,
        const VSmartPtr<VString>& c);
    const uint8_t* secondVersion() const { return m_secondVersion; }
    VSmartPtr<VObject> reference(int32_t index) const;
    void setReference(int32_t index, const VSmartPtr<VObject>& object);
    // "%d.%d.%d" of the first triple.
    VSmartPtr<VString> versionString() const;

private:
    uint8_t m_version[3] = { 0, 0, 0 };
    uint8_t m_secondVersion[3] = { 0, 0, 0 };
    VSmartPtr<VObject> m_references[2];
};
