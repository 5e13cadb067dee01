/*
 * Runs an HTTPS server, as a Python script in a process of its own, that records the POST requests
 * it gets. The two sides share only the folder: the script writes each request as a set of
 * numbered files, and requests reads them back into structures. A marker file written last tells
 * the reader that a request is complete.
 */
#include "testing/peers/VTestFormServer.h"

#include "testing/peers/VTestCertificates.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// HTTPServer handles one request at a time, so the counter needs no lock. The body is parsed as a
// mail message by putting its Content-Type header in front, which gives the parser the multipart
// boundary. The ".ready" file is written after the others are closed and before the reply is sent,
// so a client that has its answer can count on finding the whole record.
const char* kServerScript = R"PY(
import email.parser, email.policy, http.server, os, ssl, sys

folder, port, chain, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
count = [0]

class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        number = count[0]
        count[0] += 1
        base = os.path.join(folder, "request-%d" % number)
        with open(base + ".head", "w") as head:
            head.write(self.requestline + "\n")
            for name, value in self.headers.items():
                head.write("%s: %s\n" % (name, value))
        with open(base + ".body", "wb") as raw:
            raw.write(body)
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n" + body)
        if message.is_multipart():
            with open(base + ".fields", "w") as order:
                for index, part in enumerate(message.iter_parts()):
                    name = part.get_param("name", header="content-disposition")
                    order.write("%s\n" % name)
                    with open(base + ".field-%s" % name, "wb") as value:
                        value.write(part.get_payload(decode=True))
                    with open(base + ".type-%s" % name, "w") as kind:
                        kind.write(part.get("Content-Type", ""))
        with open(base + ".ready", "w") as ready:
            ready.write("1")
        reply = b"thanks"
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        sys.stderr.write((args[0] % args[1:]) + "\n")

server = http.server.HTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(chain, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY";

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, which is how a request that was not
    // multipart, and so has no ".fields" file, ends up with no fields.
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

}

VTestFormServer::VTestFormServer(const std::string& folder, const std::string& chainPath, const std::string& keyPath,
    int fixedPort)
    : m_folder(folder)
{
    makeTestFolders(folder);
    std::string script = folder + "/form_server.py";
    if (!writeTestFile(script, kServerScript))
        return;
    // A positive fixedPort is used as given; otherwise a free one is picked here and passed to the
    // script.
    int port = fixedPort > 0 ? fixedPort : freeLoopbackPort();
    m_process = std::make_unique<VTestPeerProcess>(
        std::vector<std::string> { "/usr/bin/python3", script, folder, std::to_string(port), chainPath, keyPath },
        folder + "/server.log");
    // The port is published only once the server can be reached on it.
    if (m_process->started() && m_process->waitForPort(port))
        m_port = port;
}

VTestFormServer::~VTestFormServer() = default;

std::string VTestFormServer::log() const
{
    return m_process ? m_process->log() : "";
}

std::vector<VTestFormServer::Request> VTestFormServer::requests() const
{
    std::vector<Request> result;
    // Numbers run from 0 without gaps, so the first missing marker ends the list: with markers for
    // 0 and 1, two requests are answered, and one still being written is left for a later call.
    for (int number = 0;; ++number) {
        std::string base = m_folder + "/request-" + std::to_string(number);
        if (!exists(base + ".ready"))
            break;
        Request request;
        std::istringstream head(readFile(base + ".head"));
        std::getline(head, request.requestLine);
        for (std::string line; std::getline(head, line);) {
            // Splits at the first ": " only, so a value may contain another. A repeated header
            // keeps its last value.
            size_t colon = line.find(": ");
            if (colon != std::string::npos)
                request.headers[line.substr(0, colon)] = line.substr(colon + 2);
        }
        request.body = readFile(base + ".body");
        std::istringstream order(readFile(base + ".fields"));
        for (std::string name; std::getline(order, name);) {
            // The order keeps each occurrence of a name. Their contents share one file, which the
            // script overwrites, so a repeated field shows its last value.
            request.fieldOrder.push_back(name);
            request.fields[name] = readFile(base + ".field-" + name);
            request.fieldContentTypes[name] = readFile(base + ".type-" + name);
        }
        result.push_back(request);
    }
    return result;
}
