/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files, beside a few
 * helpers for test files and folders. The authority signs itself once in its constructor and keeps
 * its key and certificate until destruction; issued and self-signed certificates share one path
 * through make, which differs only in issuer, signing key and one extension. Callers get copies as
 * text and bytes, so nothing they hold depends on OpenSSL objects.
 */
#include "testing/peers/VTestCertificates.h"

#include "host/base/VHostSettings.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string drain(BIO* bio)
{
    // The bytes belong to the BIO, so they are copied out before the caller frees it.
    char* bytes = nullptr;
    long length = BIO_get_mem_data(bio, &bytes);
    return std::string(bytes, size_t(length));
}

std::string pemOfCertificate(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    std::string text = drain(bio);
    BIO_free(bio);
    return text;
}

std::string pemOfKey(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::string text = drain(bio);
    BIO_free(bio);
    return text;
}

std::vector<unsigned char> derOfCertificate(X509* certificate)
{
    // The first call only measures. The second writes and moves the pointer it is given past the
    // end, hence the separate cursor.
    int length = i2d_X509(certificate, nullptr);
    std::vector<unsigned char> bytes(size_t(length > 0 ? length : 0));
    unsigned char* cursor = bytes.data();
    i2d_X509(certificate, &cursor);
    return bytes;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context names both certificates, because "hash" reads the subject's key and "keyid"
    // reads the issuer's extensions.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    // An extension that OpenSSL cannot build from the value is left out without an error to the
    // caller.
    if (extension) {
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
}

X509* newCertificate(EVP_PKEY* key, const std::string& commonName, long notBefore, long notAfter)
{
    X509* certificate = X509_new();
    // Versions count from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(certificate, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    // Clears the top bit so that the serial fits in 16 bytes as a positive DER integer: a first
    // byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    // Both times are offsets in seconds from now; -3600 gives a certificate that has been valid
    // for an hour.
    X509_gmtime_adj(X509_getm_notBefore(certificate), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate), notAfter);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
    if (!commonName.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    return certificate;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    // Answering 0 even when the removal fails keeps the walk going.
    remove(path);
    return 0;
}

}

bool writeTestFile(const std::string& path, const std::string& contents, int mode)
{
    // Removing the old file first means a new one is created, so an earlier file's mode or a link
    // at the path does not carry over.
    unlink(path.c_str());
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (descriptor < 0)
        return false;
    bool ok = write(descriptor, contents.data(), contents.size()) == ssize_t(contents.size());
    // The mode given to open is cut down by the umask; this sets it exactly.
    fchmod(descriptor, mode_t(mode));
    close(descriptor);
    return ok;
}

void makeTestFolders(const std::string& path)
{
    // The search starts at 1 to skip the leading slash. For "/a/b/c" the loop makes "/a" and
    // "/a/b", and the call after it makes "/a/b/c". A folder that exists just makes mkdir fail,
    // which is ignored.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

std::string makeTestFolder(const std::string& name)
{
    std::string folder = VHostSettings::root() + "/" + name;
    // Depth first, so a folder is empty when its turn comes, and links are removed rather than
    // followed.
    nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    mkdir(folder.c_str(), 0700);
    return folder;
}

VTestCertificateAuthority::VTestCertificateAuthority(const std::string& folder, const std::string& commonName)
    : m_folder(folder)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = newCertificate(key, commonName, -3600, 365L * 24 * 3600);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Issued certificates copy this identifier into their authority key identifier, so the
    // authority must have it before make runs.
    addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    // The signature covers the names and extensions, so signing comes after all of them.
    X509_sign(certificate, key, EVP_sha256());
    m_key = key;
    m_certificate = certificate;
    m_certificatePEM = pemOfCertificate(certificate);
    m_certificateDER = derOfCertificate(certificate);
    m_certificatePath = folder + "/ca.pem";
    writeTestFile(m_certificatePath, m_certificatePEM);
}

VTestCertificateAuthority::~VTestCertificateAuthority()
{
    X509_free(static_cast<X509*>(m_certificate));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

VTestIssuedCertificate VTestCertificateAuthority::issue(const std::string& fileName, const std::string& commonName,
    const VTestCertificateOptions& options) const
{
    return make(fileName, commonName, options, false);
}

VTestIssuedCertificate VTestCertificateAuthority::selfSigned(const std::string& fileName,
    const std::string& commonName, const VTestCertificateOptions& options) const
{
    return make(fileName, commonName, options, true);
}

VTestIssuedCertificate VTestCertificateAuthority::make(const std::string& fileName, const std::string& commonName,
    const VTestCertificateOptions& options, bool bySelf) const
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* issuer = static_cast<X509*>(m_certificate);
    X509* certificate = newCertificate(key, commonName, options.notBefore, options.notAfter);
    X509_set_issuer_name(certificate, bySelf ? X509_get_subject_name(certificate) : X509_get_subject_name(issuer));
    X509* extensionIssuer = bySelf ? certificate : issuer;
    addExtension(certificate, extensionIssuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, extensionIssuer, NID_ext_key_usage, "serverAuth");
    // A self-signed certificate is given no subject key identifier here, so it would have nothing
    // to copy.
    if (!bySelf)
        addExtension(certificate, extensionIssuer, NID_authority_key_identifier, "keyid:always");
    std::string names;
    for (const std::string& name : options.dnsNames)
        names += (names.empty() ? "DNS:" : ",DNS:") + name;
    for (const std::string& address : options.ipAddresses)
        names += (names.empty() ? "IP:" : ",IP:") + address;
    if (!names.empty())
        addExtension(certificate, extensionIssuer, NID_subject_alt_name, names);
    // The new key signs its own certificate; otherwise the authority's key does, matching the
    // issuer name set above.
    X509_sign(certificate, bySelf ? key : static_cast<EVP_PKEY*>(m_key), EVP_sha256());

    VTestIssuedCertificate issued;
    issued.certificatePEM = pemOfCertificate(certificate);
    issued.keyPEM = pemOfKey(key);
    issued.chainPEM = issued.certificatePEM + (bySelf ? std::string() : m_certificatePEM);
    issued.certificateDER = derOfCertificate(certificate);
    issued.certificatePath = m_folder + "/" + fileName + ".pem";
    issued.keyPath = m_folder + "/" + fileName + ".key";
    issued.chainPath = m_folder + "/" + fileName + "-chain.pem";
    writeTestFile(issued.certificatePath, issued.certificatePEM);
    writeTestFile(issued.keyPath, issued.keyPEM, 0600);
    writeTestFile(issued.chainPath, issued.chainPEM);
    X509_free(certificate);
    EVP_PKEY_free(key);
    // Empties this thread's OpenSSL error queue, so that later TLS calls do not report an error
    // left from here.
    ERR_clear_error();
    return issued;
}

std::string VTestCertificateAuthority::writeAnchorFolder(const std::string& folder) const
{
    mkdir(folder.c_str(), 0700);
    char name[16];
    // OpenSSL looks up anchors in a folder by this name: eight hex digits and a counter. A hash of
    // 0x1a2b gives "00001a2b.0", whose ten characters fit the buffer.
    snprintf(name, sizeof(name), "%08lx.0", X509_subject_name_hash(static_cast<X509*>(m_certificate)));
    writeTestFile(folder + "/" + name, m_certificatePEM);
    return folder;
}
