#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One request of the system's URL loading, as the caller hands it over.
struct VHostURLRequest {
    using Fields = std::vector<std::pair<std::string, std::string>>;

    std::string url;
    std::string method = "GET";
    // Sent as given, in order; the system supplies "Host" itself.
    Fields headers;
    bool hasBody = false;
    std::vector<uint8_t> body;
    // Seconds without progress (connecting, sending or receiving) after
    // which the load fails with kErrorTimedOut; 60 when not above 0.
    double timeout = -1;
};

// An asynchronous load of the system's URL loading: one exchange with the
// URL, no redirect followed (a 3xx answer is reported like any other), the
// system's proxy settings applied and HTTPS servers verified against the
// security module's anchors with their host name checked.
//
// Every load runs on the loading thread of the process, which multiplexes
// all of them; the callbacks run on the main thread, through its queue, in
// this order: response once, data any number of times, then finished; or
// failed at any point instead. After cancel (main thread) nothing more is
// called. The response's header fields come as the server sent them.
class VHostURLLoad {
public:
    // The system's failure codes.
    enum : int32_t {
        kErrorUnknown = -1,
        kErrorTimedOut = -1001,
        kErrorCannotFindHost = -1003,
        kErrorCannotConnectToHost = -1004,
        kErrorNetworkConnectionLost = -1005,
        kErrorNotConnectedToInternet = -1009,
        kErrorBadServerResponse = -1011,
        kErrorSecureConnectionFailed = -1200,
        kErrorServerCertificateUntrusted = -1202,
    };
    // The most header fields of one response; more fail it as a bad response.
    static constexpr size_t kMaximumHeaderFields = 256;

    struct Callbacks {
        std::function<void(long status, const VHostURLRequest::Fields& fields)> response;
        std::function<void(const uint8_t* bytes, size_t length)> data;
        std::function<void()> finished;
        std::function<void(int32_t code)> failed;
    };

    // Starts the load; null when the request cannot be made (no URL, a field
    // with CR or LF, the library unavailable). Any thread.
    static std::shared_ptr<VHostURLLoad> start(const VHostURLRequest& request, Callbacks callbacks);
    ~VHostURLLoad();
    VHostURLLoad(const VHostURLLoad&) = delete;
    VHostURLLoad& operator=(const VHostURLLoad&) = delete;

    // Main thread: stops the load; no callback runs after it.
    void cancel();

    // Loads currently running on the loading thread.
    static size_t runningCount();

    struct State;

private:
    explicit VHostURLLoad(std::shared_ptr<State> state) : m_state(std::move(state)) { }
    std::shared_ptr<State> m_state;
};
