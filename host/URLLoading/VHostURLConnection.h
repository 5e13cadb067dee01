#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One synchronous HTTP exchange with a fixed URL, as the system's URL loading
// offers it: made and given its header fields ahead of time, then sent with
// a method and a body. HTTPS servers are verified against the security
// module's anchors (the system's certificate folder unless tests set
// another) and must match the URL's host name. Redirects are not followed.
// One thread at a time.
class VHostURLConnection {
public:
    // Null when the URL is empty or the library cannot be set up.
    static std::unique_ptr<VHostURLConnection> create(const std::string& url);
    ~VHostURLConnection();
    VHostURLConnection(const VHostURLConnection&) = delete;
    VHostURLConnection& operator=(const VHostURLConnection&) = delete;

    // A header field sent with every request; CR and LF are refused (false).
    bool addHeader(const std::string& name, const std::string& value);
    // Seconds for the whole exchange; 30 unless set.
    void setTimeout(double seconds);

    // Sends the request with the body (not copied; its length becomes the
    // "Content-Length" field) and reads the response body into the buffer,
    // cut to its capacity and NUL-ended. 0 with the status out, or a negative
    // failure (-1 failed, -2 timed out, -1200 the server could not be
    // verified).
    int32_t send(const char* method, const void* body, size_t length, char* response, size_t capacity,
        size_t* responseLength, long* status);

    struct Native;

private:
    VHostURLConnection() = default;

    Native* m_native = nullptr;
};
