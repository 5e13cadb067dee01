#pragma once

#include "host/Security/VHostTrust.h"
#include "testing/main/VTestCommand.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestNginx.h"
#include "testing/peers/VTestPeerProcess.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

// An update server for the updater's tests: nginx with TLS from a test CA
// (trusted through the host's anchor folder) and a plain-HTTP port, a
// package signed with a 2048-bit DSA key by openssl, and appcasts written
// by python's ElementTree. One per test suite.
class VUpdaterTestServer {
public:
    explicit VUpdaterTestServer(const std::string& name)
        : m_folder(makeTestFolder(name))
    {
        m_authority = std::make_unique<VTestCertificateAuthority>(m_folder, "Updater CA");
        VHostTrust::setAnchorFolder(m_authority->writeAnchorFolder(m_folder + "/anchors"));
        VTestCertificateOptions names;
        names.dnsNames = { "localhost" };
        VTestIssuedCertificate server = m_authority->issue("server", "localhost", names);
        makeTestFolders(m_folder + "/www");
        writeTestFile(m_folder + "/appcast.py", kAppcastWriter, 0644);
        run("cd " + m_folder + " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out params.pem"
            " && openssl genpkey -paramfile params.pem -out key.pem && openssl genpkey -paramfile params.pem -out other.pem"
            " && openssl pkey -in key.pem -pubout -out public.pem");
        for (int i = 0; i < 200000; ++i)
            m_package += char('A' + i % 51);
        writeTestFile(m_folder + "/www/Kantoro-2.0.zip", m_package, 0644);
        m_signature = signature(m_folder + "/www/Kantoro-2.0.zip", m_folder + "/key.pem");
        m_publicKey = readFile(m_folder + "/public.pem");

        m_plainPort = freeLoopbackPort();
        m_tlsPort = freeLoopbackPort();
        std::string config = nginxConfig(m_folder,
            "  access_log " + m_folder + "/access.log;\n  default_type text/plain;\n"
            "  types { text/html html; }\n  server {\n    listen 127.0.0.1:"
                + std::to_string(m_plainPort) + ";\n    listen 127.0.0.1:" + std::to_string(m_tlsPort)
                + " ssl;\n    ssl_certificate " + server.chainPath + ";\n    ssl_certificate_key " + server.keyPath
                + ";\n    root " + m_folder + "/www;\n  }\n");
        m_nginx = startNginx(m_folder, config);
        m_ready = m_nginx->waitForPort(m_plainPort, 20.0) && m_nginx->waitForPort(m_tlsPort, 20.0);
    }

    ~VUpdaterTestServer() { VHostTrust::setAnchorFolder(std::string()); }

    bool ready() const { return m_ready; }
    std::string log() const { return m_nginx->log(); }
    const std::string& folder() const { return m_folder; }
    const std::string& package() const { return m_package; }
    const std::string& packageSignature() const { return m_signature; }
    const std::string& publicKey() const { return m_publicKey; }

    std::string https(const std::string& path) const { return "https://localhost:" + std::to_string(m_tlsPort) + path; }
    std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_plainPort) + path; }

    // A file the server serves.
    bool put(const std::string& name, const std::string& contents) const
    {
        return writeTestFile(m_folder + "/www/" + name, contents, 0644);
    }

    // An appcast of one item in the second channel; "-" leaves a value out.
    bool writeAppcast(const std::string& name, const std::string& build, const std::string& url,
        const std::string& length, const std::string& signature, const std::string& notes = "-") const
    {
        std::string output;
        return runTestCommand({ testPython(), m_folder + "/appcast.py", m_folder + "/www/" + name, build, "2.0", url,
                                  length, signature, notes },
                   &output)
            == 0;
    }

    // The Base64 DSA signature of the file's SHA-1 digest, wrapped every 64
    // characters as openssl writes it, without the final line break.
    static std::string signature(const std::string& file, const std::string& key)
    {
        std::string text = run("openssl dgst -sha1 -binary " + file + " | openssl dgst -sha1 -sign " + key + " | openssl base64");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    static std::string readFile(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::stringstream contents;
        contents << file.rdbuf();
        return contents.str();
    }

    static std::string run(const std::string& command)
    {
        std::string output;
        runTestCommand({ "sh", "-c", command }, &output);
        return output;
    }

private:
    static constexpr const char* kAppcastWriter = R"PY(
import sys
import xml.etree.ElementTree as ET
path, build, short, url, length, signature, notes = sys.argv[1:8]
ET.register_namespace('sparkle', 'https://updates.kantoro.invalid/xml-namespaces/appcast')
rss = ET.Element('rss', version='2.0')
ET.SubElement(rss, 'channel')
channel = ET.SubElement(rss, 'channel')
ET.SubElement(channel, 'title').text = 'Updates'
item = ET.SubElement(channel, 'item')
ET.SubElement(item, 'title').text = 'Version ' + short
if notes != '-':
    ET.SubElement(item, 'sparkle:releaseNotesLink').text = notes
attributes = {'url': url, 'sparkle:version': build, 'sparkle:shortVersionString': short, 'length': length,
              'sparkle:dsaSignature': signature}
ET.SubElement(item, 'enclosure', {k: v for k, v in attributes.items() if v != '-'})
ET.ElementTree(rss).write(path, encoding='utf-8', xml_declaration=True)
)PY";

    std::string m_folder;
    std::unique_ptr<VTestCertificateAuthority> m_authority;
    std::unique_ptr<VTestPeerProcess> m_nginx;
    std::string m_package;
    std::string m_signature;
    std::string m_publicKey;
    int m_plainPort = 0;
    int m_tlsPort = 0;
    bool m_ready = false;
};
