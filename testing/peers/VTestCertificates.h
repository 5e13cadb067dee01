#pragma once

#include <string>
#include <vector>

// Certificates for tests, made with the library at run time: an authority of
// the test's own and server certificates issued by it or signed by
// themselves. Keys are P-256, so making them costs little. Every file goes
// into the folder the authority was made with.
struct VTestCertificateOptions {
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    // Seconds from now.
    long notBefore = -3600;
    long notAfter = 30L * 24 * 3600;
};

struct VTestIssuedCertificate {
    std::string certificatePEM;
    std::string keyPEM;
    // The certificate followed by its issuer's, as a server presents them.
    std::string chainPEM;
    std::string certificatePath;
    std::string keyPath;
    std::string chainPath;
    std::vector<unsigned char> certificateDER;
};

class VTestCertificateAuthority {
public:
    VTestCertificateAuthority(const std::string& folder, const std::string& commonName);
    ~VTestCertificateAuthority();
    VTestCertificateAuthority(const VTestCertificateAuthority&) = delete;
    VTestCertificateAuthority& operator=(const VTestCertificateAuthority&) = delete;

    const std::string& certificatePEM() const { return m_certificatePEM; }
    const std::string& certificatePath() const { return m_certificatePath; }
    const std::vector<unsigned char>& certificateDER() const { return m_certificateDER; }

    // A server certificate of the common name (empty for none), issued by
    // this authority; its files are named after fileName.
    VTestIssuedCertificate issue(const std::string& fileName, const std::string& commonName,
        const VTestCertificateOptions& options = {}) const;
    // A certificate that signs itself.
    VTestIssuedCertificate selfSigned(const std::string& fileName, const std::string& commonName,
        const VTestCertificateOptions& options = {}) const;

    // Writes the authority into the folder under its subject hash (the layout
    // of an anchor folder), creating the folder, and answers it.
    std::string writeAnchorFolder(const std::string& folder) const;

private:
    VTestIssuedCertificate make(const std::string& fileName, const std::string& commonName,
        const VTestCertificateOptions& options, bool bySelf) const;

    std::string m_folder;
    void* m_key = nullptr;
    void* m_certificate = nullptr;
    std::string m_certificatePEM;
    std::string m_certificatePath;
    std::vector<unsigned char> m_certificateDER;
};

// A fresh folder of that name inside the test binary's host root.
std::string makeTestFolder(const std::string& name);
// Makes the folder and every folder above it that is missing.
void makeTestFolders(const std::string& path);
// Writes the text to the file; false on failure.
bool writeTestFile(const std::string& path, const std::string& contents, int mode = 0644);
