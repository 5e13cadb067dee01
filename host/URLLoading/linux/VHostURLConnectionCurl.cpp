/*
 * Performs a blocking HTTP exchange on a libcurl easy handle that lives as long as the connection
 * object. The URL, header list, time-out and anchor folder are collected beforehand; send() then
 * configures the handle from them, runs it and turns libcurl's result into a small set of codes.
 * While it runs, the write callback fills the caller's buffer through pointers kept in the native
 * state, so two sends on one connection must not overlap.
 */
#include "host/URLLoading/VHostURLConnection.h"

#include "host/Security/VHostTrust.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

struct VHostURLConnection::Native {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string anchors;
    long timeoutMilliseconds = 30000;
    char* response = nullptr;
    size_t capacity = 0;
    size_t length = 0;
};

namespace {

size_t collect(char* bytes, size_t size, size_t count, void* context)
{
    auto* native = static_cast<VHostURLConnection::Native*>(context);
    size_t total = size * count;
    if (native->capacity > 0) {
        // One byte is held back for the NUL. With a capacity of 8 and two chunks of 5 bytes, the
        // first is stored whole, the second finds room for 2, and the NUL lands at index 7.
        size_t room = native->capacity - 1 - native->length;
        size_t take = total < room ? total : room;
        memcpy(native->response + native->length, bytes, take);
        native->length += take;
        native->response[native->length] = 0;
    }
    // The full size is returned even when bytes were cut, because libcurl takes any other number
    // as a write error and ends the transfer.
    return total;
}

bool globalReady()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

}

std::unique_ptr<VHostURLConnection> VHostURLConnection::create(const std::string& url)
{
    if (url.empty() || !globalReady())
        return nullptr;
    std::unique_ptr<VHostURLConnection> connection(new VHostURLConnection);
    connection->m_native = new Native;
    connection->m_native->easy = curl_easy_init();
    // The destructor frees the native state on this path; it copes with a handle that was never
    // made.
    if (!connection->m_native->easy)
        return nullptr;
    connection->m_native->url = url;
    // The folder is read once here, so a later change of anchors does not reach this connection.
    connection->m_native->anchors = VHostTrust::anchorFolder();
    return connection;
}

VHostURLConnection::~VHostURLConnection()
{
    if (!m_native)
        return;
    if (m_native->easy)
        curl_easy_cleanup(m_native->easy);
    curl_slist_free_all(m_native->headers);
    delete m_native;
}

bool VHostURLConnection::addHeader(const std::string& name, const std::string& value)
{
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return false;
    // On failure libcurl returns null and leaves the old list alone, so m_native->headers is
    // replaced only after the check.
    curl_slist* list = curl_slist_append(m_native->headers, (name + ": " + value).c_str());
    if (!list)
        return false;
    m_native->headers = list;
    return true;
}

void VHostURLConnection::setTimeout(double seconds)
{
    // Fractions of a millisecond are cut off: 2.5 gives 2500. libcurl takes 0 as no limit.
    m_native->timeoutMilliseconds = long(seconds * 1000);
}

int32_t VHostURLConnection::send(const char* method, const void* body, size_t length, char* response,
    size_t capacity, size_t* responseLength, long* status)
{
    CURL* easy = m_native->easy;
    // The reset clears every option but keeps open connections for reuse, so all options have to
    // be set again on each send.
    curl_easy_reset(easy);
    m_native->response = response;
    m_native->capacity = capacity;
    m_native->length = 0;
    if (response && capacity)
        response[0] = 0;
    curl_easy_setopt(easy, CURLOPT_URL, m_native->url.c_str());
    // Keeps libcurl from using signals for time-outs, which would not suit a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, m_native->timeoutMilliseconds);
    curl_easy_setopt(easy, CURLOPT_CAPATH, m_native->anchors.c_str());
    // Clears libcurl's built-in certificate bundle, leaving the anchor folder as the source.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_native->headers);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    if (body) {
        // libcurl keeps only the pointer; the body has to stay valid until curl_easy_perform()
        // returns.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(length));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, m_native);
    CURLcode code = curl_easy_perform(easy);
    // Set on failure too, so the caller can see how much arrived before it.
    if (responseLength)
        *responseLength = m_native->length;
    if (code == CURLE_OPERATION_TIMEDOUT)
        return -2;
    if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE)
        return -1200;
    // An HTTP error such as 404 is still CURLE_OK here and is reported through the status, which
    // is written on success alone.
    if (code != CURLE_OK)
        return -1;
    long responseCode = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);
    if (status)
        *status = responseCode;
    return 0;
}
