#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Trust evaluation of a TLS server's certificate chain for a host name, as
// the platform's security framework offers it: certificates made from DER,
// a trust object over a chain (leaf first) and one evaluation that answers a
// result in the framework's numbering.
//
// The anchors are a folder of certificates named by their subject hash (the
// layout of the system's certificate folder); tests point it at a folder with
// their own authority. Any thread; each trust object is used by one thread.
class VHostCertificate {
public:
    // Null when the bytes are no DER certificate.
    static std::shared_ptr<VHostCertificate> createWithData(const uint8_t* bytes, size_t length);
    ~VHostCertificate();

    VHostCertificate(const VHostCertificate&) = delete;
    VHostCertificate& operator=(const VHostCertificate&) = delete;

    struct Native;
    Native* native() const { return m_native; }

private:
    explicit VHostCertificate(Native* native) : m_native(native) { }
    Native* m_native;
};

class VHostTrust {
public:
    // Results of an evaluation.
    enum : int32_t {
        kResultInvalid = 0,
        kResultProceed = 1,
        kResultDeny = 3,
        kResultUnspecified = 4,
        kResultRecoverableTrustFailure = 5,
        kResultFatalTrustFailure = 6,
    };
    // Statuses: 0, or one of these when nothing was done.
    enum : int32_t {
        kStatusParameterError = -50,
        kStatusInternalError = -2070,
    };

    // A trust object over the chain for a server of that host name (no name
    // check for an empty one).
    static int32_t create(std::vector<std::shared_ptr<VHostCertificate>> chain, const std::string& hostName,
        std::unique_ptr<VHostTrust>* trust);
    ~VHostTrust();

    // 0 with the result stored, or a status. A chain that leads to an anchor
    // and whose leaf is valid now for a server of the host name answers
    // unspecified (the anchors' own settings decide); any other chain answers
    // a recoverable failure.
    int32_t evaluate(int32_t* result);

    // The anchor folder: the one set, else the host setting
    // KT_HOST_ANCHOR_FOLDER, else the system's certificate folder.
    static std::string anchorFolder();
    // An empty path restores the system's folder.
    static void setAnchorFolder(const std::string& path);

private:
    VHostTrust() = default;

    std::vector<std::shared_ptr<VHostCertificate>> m_chain;
    std::string m_hostName;
};
