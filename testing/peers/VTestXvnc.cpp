/*
 * Starts an Xvnc server and keeps it only once it accepts connections. The constructor does the
 * work: it settles the options that hold for every try, then looks for an unclaimed display
 * number, starts the server there and waits for its port. A server that passes moves into
 * m_process, which is what started() looks at. After a failure m_process stays null and m_lastLog
 * holds the reason or the log of the last server that failed.
 */
#include "testing/peers/VTestXvnc.h"

#include "host/base/VHostSettings.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// The password file's form: the password's first eight bytes (zero-padded)
// enciphered with DES under the fixed key of VNC password files, which in
// the usual bit order is e8 4a d6 60 c4 72 1a e0. Single DES is triple DES
// with one key three times.
bool writePasswordFile(const std::string& path, const std::string& password)
{
    static const unsigned char key[8] = { 0xe8, 0x4a, 0xd6, 0x60, 0xc4, 0x72, 0x1a, 0xe0 };
    unsigned char keys[24];
    // keys[8] and keys[16] repeat key[0]. The encrypt and decrypt steps under the same key cancel
    // out, which leaves one DES encryption.
    for (int i = 0; i < 24; ++i)
        keys[i] = key[i % 8];
    unsigned char plain[8] = {};
    // A password of three characters leaves five zero bytes; of one with ten characters the last
    // two are dropped.
    memcpy(plain, password.data(), std::min<size_t>(8, password.size()));
    unsigned char cipher[16];
    int length = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // With padding off, the one full block comes out of the update as exactly 8 bytes, so no final
    // call is needed.
    bool ok = context && EVP_EncryptInit_ex(context, EVP_des_ede3_ecb(), nullptr, keys, nullptr) == 1
        && EVP_CIPHER_CTX_set_padding(context, 0) == 1 && EVP_EncryptUpdate(context, cipher, &length, plain, 8) == 1
        && length == 8;
    EVP_CIPHER_CTX_free(context);
    if (!ok)
        return false;
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return false;
    ok = write(descriptor, cipher, 8) == 8;
    // close stands first so that the descriptor is released after a short write too.
    return close(descriptor) == 0 && ok;
}

}

VTestXvnc::VTestXvnc(int width, int height, const std::string& desktop, const std::string& password)
    : m_width(width)
    , m_height(height)
{
    std::string folder = hostPath("/tmp/xvnc");
    mkdir(hostPath("/tmp").c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    std::vector<std::string> options;
    if (!desktop.empty())
        options = { "-desktop", desktop };
    if (password.empty()) {
        options.insert(options.end(), { "-SecurityTypes", "None" });
    } else {
        std::string passwordFile = folder + "/passwd-" + std::to_string(getpid());
        if (!writePasswordFile(passwordFile, password)) {
            m_lastLog = "cannot write the password file " + passwordFile;
            return;
        }
        options.insert(options.end(), { "-SecurityTypes", "VncAuth,None", "-PasswordFile", passwordFile });
    }
    // Process 1234 starts at 1000 + 13574 % 900 = 1074 and goes on to 1091 if that fails; the
    // numbers stay within 1000 to 1899.
    for (int attempt = 0; attempt < 20 && !m_process; ++attempt) {
        // Numbers apart from the private Xvfb servers' range, so that the two
        // never race for one.
        int number = 1000 + int((getpid() * 11 + attempt * 17) % 900);
        // Either file marks the display as taken, whether its server still runs or left the file
        // behind.
        struct stat info;
        if (stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &info) == 0
            || stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &info) == 0)
            continue;
        int port = freeLoopbackPort();
        std::string logPath = folder + "/Xvnc-" + std::to_string(number) + ".log";
        std::vector<std::string> arguments { "Xvnc", ":" + std::to_string(number), "-rfbport", std::to_string(port),
            "-localhost", "-interface", "127.0.0.1", "-geometry", std::to_string(width) + "x" + std::to_string(height),
            "-depth", "24", "-nolisten", "tcp", "-AlwaysShared", "-MaxDisconnectionTime",
            std::to_string(kIdleSeconds) };
        arguments.insert(arguments.end(), options.begin(), options.end());
        auto process = std::make_unique<VTestPeerProcess>(arguments, logPath);
        // The wait ends early when the server exits, so the full 20 seconds go only to one that
        // runs without accepting. The log is copied because the process object goes at the end of
        // this try.
        if (!process->started() || !process->waitForPort(port, 20.0)) {
            m_lastLog = process->log();
            continue;
        }
        m_port = port;
        m_process = std::move(process);
    }
}

VTestXvnc::~VTestXvnc() = default;
