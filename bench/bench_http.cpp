// The HTTP client against libcurl (one easy handle, keep-alive), both
// talking to the same nginx that the benchmark starts on loopback:
// requests per second for a 1 KiB file, and throughput for 10 MiB plain, 10
// MiB of text gzipped by nginx with chunked coding, and 10 MiB over TLS. Our
// client runs each exchange on a worker thread, as it always does; one pair
// runs it on the calling thread instead, to show what the hand-over costs.

#include "foundation/base/VObject.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionManager.h"
#include "foundation/modules/HTTPProto/VHTTPSimpleConnection.h"
#include "foundation/text/VURL.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Measures whole GET exchanges against one nginx process that both clients share. The first
// benchmark to ask for a URL builds the server, with its files, certificate and configuration in a
// temporary folder, and it lives until the process exits. Each measured loop then fetches one URL
// again and again, and a fetch returns the number of body bytes it delivered, with 0 standing for
// failure. Our side makes a new connection object per fetch, while the libcurl side keeps one
// handle for its whole loop. The byte totals become the throughput and the iteration counts the
// request rate.
extern char** environ;

namespace {

// Leaves the port at 0 in the bind, which makes the kernel pick an unused one, then reads the
// choice back with getsockname. The socket is closed again so that nginx can bind the same number
// itself.
int freePort()
{
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    close(descriptor);
    return ntohs(address.sin_port);
}

// Probes a port by completing a TCP connection and closing it at once. For the TLS port this shows
// that nginx listens there, without any handshake.
bool accepts(int port)
{
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(descriptor);
    return ok;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the whole
// file is on disk before the function returns.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// nginx with a self-signed certificate, serving the three files; stopped at
// exit.
struct Nginx {
    // Holds everything the server reads or writes, so the destructor can clean up by removing this
    // one folder.
    std::string folder;
    int plainPort = 0;
    int tlsPort = 0;
    // Stays -1 until the spawn fills it in. The destructor tests for a positive number first,
    // because kill with -1 would signal every process it may reach.
    pid_t pid = -1;

    Nginx()
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/bench-http-XXXXXX";
        folder = mkdtemp(pattern);
        std::string www = folder + "/www";
        mkdir(www.c_str(), 0755);
        std::string small(1024, 'x');
        writeFile(www + "/1k.bin", small);
        // The fixed seed gives the same files on each run, which keeps results comparable between
        // runs.
        std::mt19937 random(5);
        std::string big(10u << 20, '\0');
        for (char& c : big)
            c = char(random());
        writeFile(www + "/10m.bin", big);
        // Lines that differ in one random number compress well without being identical. The loop
        // stops up to one line past 10 MiB and the resize cuts the text to exactly 10485760 bytes,
        // so the last line may be incomplete.
        std::string text;
        while (text.size() < (10u << 20))
            text += "2026-12-19 line " + std::to_string(random() % 100000) + " session accepted from 127.0.0.1\n";
        text.resize(10u << 20);
        writeFile(www + "/10m.txt", text);
        // The key has no passphrase (-nodes), so nginx can load it without a prompt.
        std::string certificate = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                                  "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout "
            + folder + "/key.pem -out " + folder + "/cert.pem 2>/dev/null";
        if (system(certificate.c_str()) != 0)
            fprintf(stderr, "openssl failed\n");
        plainPort = freePort();
        tlsPort = freePort();
        // With daemon and master process off, the spawned process is the server itself, so pid is
        // the one to signal and wait for. The temporary paths point into the folder so that no
        // system directory has to be writable. The high keepalive_requests keeps nginx from
        // closing a connection in mid-run. Only .txt maps to text/plain and gets gzipped; .bin
        // falls back to octet-stream and goes out as it is.
        std::string config = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + folder
            + "/nginx.pid;\nerror_log " + folder + "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
            + "  access_log off;\n  client_body_temp_path " + folder + "/body;\n  proxy_temp_path " + folder
            + "/proxy;\n  fastcgi_temp_path " + folder + "/fcgi;\n  uwsgi_temp_path " + folder + "/uwsgi;\n"
            + "  scgi_temp_path " + folder + "/scgi;\n  default_type application/octet-stream;\n"
            + "  keepalive_requests 1000000;\n  sendfile on;\n"
            + "  server {\n    listen 127.0.0.1:" + std::to_string(plainPort) + ";\n    listen 127.0.0.1:"
            + std::to_string(tlsPort) + " ssl;\n    ssl_certificate " + folder + "/cert.pem;\n"
            + "    ssl_certificate_key " + folder + "/key.pem;\n    root " + www + ";\n"
            + "    gzip on;\n    gzip_types text/plain;\n    types { text/plain txt; }\n  }\n}\n";
        writeFile(folder + "/nginx.conf", config);
        std::string errorLog = folder + "/error.log";
        std::string configPath = folder + "/nginx.conf";
        // The pointers refer to errorLog and configPath, which must live until the spawn. The -e
        // option sends errors from before the configuration is read to the same log.
        const char* argv[] = { "nginx", "-e", errorLog.c_str(), "-c", configPath.c_str(), nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnp(&pid, "nginx", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Polls every 5 ms until both ports accept, for at most 10 seconds. If the server never
        // comes up, the constructor still returns and the benchmarks report failed requests.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(accepts(plainPort) && accepts(tlsPort)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    ~Nginx()
    {
        if (pid > 0) {
            // Waiting after the signal reaps the process and makes sure nginx has ended before its
            // folder is removed.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::string remove = "rm -rf " + folder;
        (void)!system(remove.c_str());
    }

    std::string url(bool tls, const char* path) const
    {
        return std::string(tls ? "https://localhost:" : "http://localhost:") + std::to_string(tls ? tlsPort : plainPort)
            + path;
    }
};

Nginx& nginx()
{
    // Built on the first call and then reused. Callers ask for their URL before the measured loop,
    // so the start-up is not timed.
    static Nginx server;
    return server;
}

class ByteCounter : public VObject {
    V_OBJECT(ByteCounter, VObject)
public:
    // Adds up lengths without keeping the data, so the cost of storing a body stays out of the
    // measurement.
    void onData(VHTTPSimpleConnection*, VSmartPtr<VData> data) { bytes += data->length(); }
    void onFailed(VHTTPSimpleConnection*, VSmartPtr<VError>) { failed = true; }
    uint64_t bytes = 0;
    bool failed = false;
};

uint64_t fetchOurs(const std::string& url, bool onCaller)
{
    VSmartPtr<VHTTPRequest> request
        = VHTTPRequest::requestWithURL(VURL::URLWithString(VString::stringWithCString(url.c_str())), nullptr);
    VSmartPtr<VHTTPSimpleConnection> connection = VHTTPSimpleConnection::initWithRequest(request, true);
    // The certificate is self-signed and would fail verification. The libcurl handle turns its
    // checks off for the same reason.
    connection->setVerifiesServerCertificate(false);
    VSmartPtr<ByteCounter> counter = newObject<ByteCounter>();
    // Both listeners are in place before the exchange begins, so the first bytes and an early
    // failure are counted too.
    connection->dataReceived().addMemberListener(counter.get(), &ByteCounter::onData);
    connection->failed().addMemberListener(counter.get(), &ByteCounter::onFailed);
    if (onCaller) {
        (void)connection->runSynchronously();
    } else {
        connection->start();
        (void)connection->waitUntilFinished(-1);
    }
    // A failure gives 0 even when part of the body had arrived, so a broken transfer cannot pass
    // for a short one.
    return counter->failed ? 0 : counter->bytes;
}

// libcurl treats any return value other than the size it handed over as a write error and aborts
// the transfer.
size_t countBytes(char*, size_t size, size_t count, void* total)
{
    *static_cast<uint64_t*>(total) += size * count;
    return size * count;
}

struct Curl {
    CURL* handle;
    uint64_t total = 0;
    Curl()
    {
        handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &countBytes);
        // The handle keeps a pointer to this member, so the object must stay at its address while
        // the handle is in use.
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &total);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
        // Makes libcurl ask for gzip and decode it, so the total counts decoded bytes: 10 MiB for
        // the text file, not its compressed size.
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    ~Curl() { curl_easy_cleanup(handle); }
    uint64_t fetch(const std::string& url)
    {
        total = 0;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        return curl_easy_perform(handle) == CURLE_OK ? total : 0;
    }
};

void ours(benchmark::State& state, bool tls, const char* path, bool onCaller = false)
{
    std::string url = nginx().url(tls, path);
    uint64_t total = 0;
    for (auto _ : state) {
        uint64_t got = fetchOurs(url, onCaller);
        if (!got) {
            state.SkipWithError("request failed");
            break;
        }
        total += got;
    }
    // Empties the shared manager so that connections kept from this benchmark are not carried into
    // the next one.
    VHTTPConnectionManager::sharedManager()->removeAllEntries();
    state.SetBytesProcessed(int64_t(total));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void libcurl(benchmark::State& state, bool tls, const char* path)
{
    std::string url = nginx().url(tls, path);
    // Made outside the loop, so the connection opened by the first fetch can serve the later ones.
    Curl curl;
    uint64_t total = 0;
    for (auto _ : state) {
        uint64_t got = curl.fetch(url);
        if (!got) {
            state.SkipWithError("request failed");
            break;
        }
        total += got;
    }
    state.SetBytesProcessed(int64_t(total));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

}

// Real time is used because our exchange runs on a worker thread, whose work the calling thread's
// CPU time would miss. A minimum of one second averages over many short requests.
BENCHMARK_CAPTURE(ours, small, false, "/1k.bin")->Name("HTTP1KiB:ours")->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(libcurl, small, false, "/1k.bin")->Name("HTTP1KiB:libcurl")->UseRealTime()->MinTime(1.0);
// The same exchange on the calling thread: what the thread per exchange
// costs.
BENCHMARK_CAPTURE(ours, smallOnCaller, false, "/1k.bin", true)
    ->Name("HTTP1KiBOnCaller:ours")->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(libcurl, smallOnCaller, false, "/1k.bin")
    ->Name("HTTP1KiBOnCaller:libcurl")->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(ours, big, false, "/10m.bin")->Name("HTTP10MiB:ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libcurl, big, false, "/10m.bin")
    ->Name("HTTP10MiB:libcurl")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, gzip, false, "/10m.txt")
    ->Name("HTTP10MiBGzipChunked:ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libcurl, gzip, false, "/10m.txt")
    ->Name("HTTP10MiBGzipChunked:libcurl")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, tls, true, "/10m.bin")->Name("HTTPS10MiB:ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libcurl, tls, true, "/10m.bin")
    ->Name("HTTPS10MiB:libcurl")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, tlsSmall, true, "/1k.bin")->Name("HTTPS1KiB:ours")->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(libcurl, tlsSmall, true, "/1k.bin")->Name("HTTPS1KiB:libcurl")->UseRealTime()->MinTime(1.0);
