/*
 * Runs any number of HTTP loads at once on a single thread through a libcurl multi handle. start()
 * builds a shared state with a fully configured easy handle and queues it; the loading thread
 * takes it up, drives the transfer, enforces the idle time-out and posts each event to the main
 * thread. Two queues and a stop flag under a mutex carry requests to the thread, while the map of
 * running loads stays the thread's own. Cancelling sets a flag that suppresses events already
 * posted, then queues the removal of the handle.
 */
#include "host/URLLoading/VHostURLLoad.h"

#include "host/Foundation/VHostMainThread.h"
#include "host/Security/VHostTrust.h"
#include "host/SystemConfiguration/VHostProxySettings.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

// Shared by the VHostURLLoad, the loader's queues and map, and every event still waiting for the
// main thread; whichever lets go last frees it. The easy handle holds raw pointers into it, so the
// strings, body and header list must stay unchanged once the load is queued.
struct VHostURLLoad::State {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string method;
    std::vector<uint8_t> body;
    bool hasBody = false;
    std::string proxy;
    std::string anchors;
    double timeout = 60;
    Callbacks callbacks;
    // Set on the cancelling thread and read on both the loading and the main thread.
    std::atomic<bool> cancelled { false };

    // The loading thread's own.
    VHostURLRequest::Fields fields;
    // Makes the response event go out once, though both onData() and finish() ask for it.
    bool responsePosted = false;
    bool tooManyFields = false;
    double lastActivity = 0;
    curl_off_t transferred = 0;

    ~State()
    {
        // The handle goes first, since it still points to the header list and to the members
        // destroyed after this body.
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

namespace {

using StatePointer = std::shared_ptr<VHostURLLoad::State>;

double monotonicSeconds()
{
    // A steady clock keeps changes of the system time from expiring loads or prolonging them.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool globalReady()
{
    static std::once_flag once;
    static bool ready = false;
    // start() may be called from several threads at once; all of them wait here until the one
    // initialization is done.
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

std::string trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Delivers to the main thread unless the load was cancelled by then.
void post(const StatePointer& state, std::function<void(VHostURLLoad::State&)> call)
{
    // The flag is tested when the event runs, not when it is posted. As cancel() also belongs to
    // the main thread, nothing can slip in between the test and the call.
    VHostMainThread::perform([state, call = std::move(call)] {
        if (!state->cancelled.load())
            call(*state);
    });
}

void postResponse(const StatePointer& state)
{
    if (state->responsePosted)
        return;
    state->responsePosted = true;
    long status = 0;
    curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
    // The fields are copied, because the loading thread may go on changing its own list.
    post(state, [status, fields = state->fields](VHostURLLoad::State& target) {
        if (target.callbacks.response)
            target.callbacks.response(status, fields);
    });
}

int32_t systemCode(CURLcode code, long osErrno)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return VHostURLLoad::kErrorTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return VHostURLLoad::kErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
        // The system's error number tells a missing route from a host that refused or did not
        // answer.
        if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH)
            return VHostURLLoad::kErrorNotConnectedToInternet;
        return VHostURLLoad::kErrorCannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return VHostURLLoad::kErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        return VHostURLLoad::kErrorBadServerResponse;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return VHostURLLoad::kErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
        return VHostURLLoad::kErrorSecureConnectionFailed;
    default:
        return VHostURLLoad::kErrorUnknown;
    }
}

size_t onHeader(char* bytes, size_t size, size_t count, void* context)
{
    auto* state = static_cast<VHostURLLoad::State*>(context);
    size_t total = size * count;
    state->lastActivity = monotonicSeconds();
    // libcurl passes one header line per call, without a NUL at its end.
    std::string line(bytes, total);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response head: an interim one (100) or the final one.
        state->fields.clear();
        return total;
    }
    // The blank line that ends the head has no colon and is passed over here.
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return total;
    if (state->fields.size() >= VHostURLLoad::kMaximumHeaderFields) {
        state->tooManyFields = true;
        // A count other than the one given makes libcurl abort with a write error; the flag lets
        // finish() report a bad response instead. 256 fields are accepted and the 257th stops the
        // load.
        return 0;
    }
    // "Content-Type: text/html" with its CR LF becomes the pair "Content-Type" and "text/html".
    state->fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return total;
}

struct Loader;
Loader& loader();

size_t onData(char* bytes, size_t size, size_t count, void* context);

// The mutex guards adding, removing and stopping. The running map has no lock: it is used on the
// loading thread, libcurl's callbacks included, and by the destructor after the join. runningCount
// is its size, published for other threads.
struct Loader {
    std::mutex mutex;
    std::vector<StatePointer> adding;
    std::vector<StatePointer> removing;
    std::map<CURL*, StatePointer> running;
    std::atomic<size_t> runningCount { 0 };
    CURLM* multi = nullptr;
    std::thread thread;
    bool stopping = false;

    Loader()
    {
        multi = curl_multi_init();
        if (multi)
            thread = std::thread([this] { run(); });
    }

    ~Loader()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        if (multi)
            curl_multi_wakeup(multi);
        // Only after the join may the map and the multi handle be touched from here.
        if (thread.joinable())
            thread.join();
        // Easy handles have to leave the multi handle before either is cleaned up. Loads still
        // running at this point get no further event.
        for (auto& entry : running)
            curl_multi_remove_handle(multi, entry.first);
        running.clear();
        if (multi)
            curl_multi_cleanup(multi);
    }

    void add(const StatePointer& state)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            adding.push_back(state);
        }
        // Ends a curl_multi_poll() in progress. If the thread is not polling yet, the next poll
        // returns at once, so a request queued just after the swap in run() does not wait.
        curl_multi_wakeup(multi);
    }

    void remove(const StatePointer& state)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            removing.push_back(state);
        }
        curl_multi_wakeup(multi);
    }

    void finish(const StatePointer& state, CURLcode code)
    {
        // Removal detaches the handle but does not free it, so its error number and peer address
        // can still be read below. The caller must hold its own reference, since the erase drops
        // the map's.
        curl_multi_remove_handle(multi, state->easy);
        running.erase(state->easy);
        runningCount = running.size();
        if (code == CURLE_OK) {
            // An answer without a body never reached onData(), so its response event is posted
            // here, ahead of the finished event.
            postResponse(state);
            post(state, [](VHostURLLoad::State& target) {
                if (target.callbacks.finished)
                    target.callbacks.finished();
            });
            return;
        }
        long osErrno = 0;
        curl_easy_getinfo(state->easy, CURLINFO_OS_ERRNO, &osErrno);
        // The flag comes first, because the abort made by onHeader() would otherwise map to the
        // unknown error.
        int32_t result = state->tooManyFields ? VHostURLLoad::kErrorBadServerResponse : systemCode(code, osErrno);
        // libcurl names an answer that is no HTTP an unsupported protocol;
        // once connected, that is the server's bad response.
        char* address = nullptr;
        // The address is empty when no connection was made, as for a URL whose scheme is not
        // allowed; that case keeps the unknown error.
        curl_easy_getinfo(state->easy, CURLINFO_PRIMARY_IP, &address);
        if (code == CURLE_UNSUPPORTED_PROTOCOL && address && *address)
            result = VHostURLLoad::kErrorBadServerResponse;
        // A load aborted because it was cancelled also comes through here, and post() drops its
        // event.
        fail(state, result);
    }

    void fail(const StatePointer& state, int32_t result)
    {
        post(state, [result](VHostURLLoad::State& target) {
            if (target.callbacks.failed)
                target.callbacks.failed(result);
        });
    }

    void run()
    {
        for (;;) {
            std::vector<StatePointer> toAdd;
            std::vector<StatePointer> toRemove;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping)
                    return;
                // Swapping empties the queues under the lock, so the libcurl calls below run
                // without holding up add() and remove().
                toAdd.swap(adding);
                toRemove.swap(removing);
            }
            for (StatePointer& state : toAdd) {
                // A load cancelled before it was taken up never enters the multi handle; its entry
                // in toRemove then finds nothing to erase.
                if (state->cancelled.load())
                    continue;
                // The idle time starts when the load is taken up, not when start() was called.
                state->lastActivity = monotonicSeconds();
                if (curl_multi_add_handle(multi, state->easy) != CURLM_OK) {
                    fail(state, VHostURLLoad::kErrorUnknown);
                    continue;
                }
                running[state->easy] = state;
            }
            for (StatePointer& state : toRemove) {
                if (running.erase(state->easy))
                    curl_multi_remove_handle(multi, state->easy);
            }
            runningCount = running.size();

            int active = 0;
            // Does what can be done without blocking; onHeader(), onData() and onProgress() run
            // inside this call.
            curl_multi_perform(multi, &active);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                auto found = running.find(message->easy_handle);
                if (found == running.end())
                    continue;
                // The copy keeps the state alive through finish(). The result is passed by value
                // because the message is no longer valid once the handle is removed.
                StatePointer state = found->second;
                finish(state, message->data.result);
            }

            // Loads that made no progress for their time-out fail as timed out.
            double now = monotonicSeconds();
            double nextDeadline = -1;
            // Expired loads are collected first, since erasing them inside the loop would
            // invalidate its iterator.
            std::vector<StatePointer> expired;
            for (auto& entry : running) {
                // With the last activity at 100 and a time-out of 60 the deadline is 160: at 160
                // the load expires, at 130 it is only a candidate for the next deadline.
                double deadline = entry.second->lastActivity + entry.second->timeout;
                if (deadline <= now)
                    expired.push_back(entry.second);
                else if (nextDeadline < 0 || deadline < nextDeadline)
                    nextDeadline = deadline;
            }
            for (StatePointer& state : expired) {
                curl_multi_remove_handle(multi, state->easy);
                running.erase(state->easy);
                fail(state, VHostURLLoad::kErrorTimedOut);
            }
            runningCount = running.size();

            long curlTimeout = -1;
            curl_multi_timeout(multi, &curlTimeout);
            // The wait is the shortest of one second, libcurl's own timer and the time to the
            // nearest deadline. A libcurl timer of -1 means it has none.
            int wait = 1000;
            if (curlTimeout >= 0 && curlTimeout < wait)
                wait = int(curlTimeout);
            if (nextDeadline >= 0) {
                // The extra millisecond makes up for the cut fraction, so the poll does not end
                // just before the deadline: 0.25 seconds left gives 251.
                int untilDeadline = int((nextDeadline - now) * 1000) + 1;
                if (untilDeadline < wait)
                    wait = untilDeadline;
            }
            curl_multi_poll(multi, nullptr, 0, wait, nullptr);
        }
    }
};

Loader& loader()
{
    // Made on first use, which also starts the thread, and destroyed when the process exits.
    static Loader instance;
    return instance;
}

size_t onData(char* bytes, size_t size, size_t count, void* context)
{
    auto* raw = static_cast<VHostURLLoad::State*>(context);
    size_t total = size * count;
    raw->lastActivity = monotonicSeconds();
    // The callback gets a raw pointer, while posting needs shared ownership, so the reference is
    // fetched from the map. This runs on the loading thread, hence no lock.
    auto found = loader().running.find(raw->easy);
    if (found == loader().running.end())
        return total;
    StatePointer state = found->second;
    // The first piece of the body shows that the final head is complete, so the response goes out
    // before any data.
    postResponse(state);
    if (total > 0) {
        // The bytes are copied because libcurl's buffer is valid only during this call.
        post(state, [chunk = std::vector<uint8_t>(bytes, bytes + total)](VHostURLLoad::State& target) {
            if (target.callbacks.data)
                target.callbacks.data(chunk.data(), chunk.size());
        });
    }
    return total;
}

int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto* state = static_cast<VHostURLLoad::State*>(context);
    // Bytes going either way count as progress against the time-out.
    curl_off_t transferred = downloaded + uploaded;
    // libcurl also calls this while nothing moves, so only a changed total may push the deadline
    // back.
    if (transferred != state->transferred) {
        state->transferred = transferred;
        state->lastActivity = monotonicSeconds();
    }
    // A value other than 0 makes libcurl abort the transfer, which can stop a cancelled load
    // before its removal is taken from the queue.
    return state->cancelled.load() ? 1 : 0;
}

// The system's proxy for the URL's scheme, as a URL libcurl takes; empty for
// a direct connection.
std::string systemProxyFor(const std::string& url)
{
    std::map<std::string, std::string> settings = VHostProxySettings::copySystemProxySettings();
    auto value = [&](const std::string& key) {
        auto found = settings.find(key);
        return found == settings.end() ? std::string() : found->second;
    };
    auto make = [&](const std::string& kind, const std::string& scheme) -> std::string {
        if (value(kind + "Enable") != "1" || value(kind + "Proxy").empty())
            return std::string();
        std::string port = value(kind + "Port");
        return scheme + "://" + value(kind + "Proxy") + (port.empty() ? std::string() : ":" + port);
    };
    bool secure = url.compare(0, 8, "https://") == 0;
    // Both kinds are spoken to over plain HTTP: the setting says which URLs the proxy serves, not
    // how it is reached.
    std::string proxy = secure ? make("HTTPS", "http") : make("HTTP", "http");
    // SOCKS serves either scheme, but only where no proxy of the URL's own kind is set. "socks5h"
    // leaves resolving the host name to the proxy.
    if (proxy.empty())
        proxy = make("SOCKS", "socks5h");
    return proxy;
}

}

std::shared_ptr<VHostURLLoad> VHostURLLoad::start(const VHostURLRequest& request, Callbacks callbacks)
{
    if (request.url.empty() || !globalReady())
        return nullptr;
    // The method becomes part of the request line, where a space or line break would start
    // something new.
    if (request.url.find_first_of("\r\n") != std::string::npos
        || request.method.find_first_of("\r\n ") != std::string::npos)
        return nullptr;
    auto state = std::make_shared<State>();
    state->easy = curl_easy_init();
    if (!state->easy)
        return nullptr;
    // Returning from inside this loop is enough on a bad field: the state frees the handle and the
    // list built so far.
    for (const auto& field : request.headers) {
        if (field.first.empty() || field.first.find_first_of("\r\n:") != std::string::npos
            || field.second.find_first_of("\r\n") != std::string::npos)
            return nullptr;
        // An empty value needs the ";" form, or libcurl drops the field.
        std::string line = field.second.empty() ? field.first + ";" : field.first + ": " + field.second;
        curl_slist* list = curl_slist_append(state->headers, line.c_str());
        if (!list)
            return nullptr;
        state->headers = list;
    }
    // libcurl would otherwise hold larger bodies back for a 100 answer.
    state->headers = curl_slist_append(state->headers, "Expect:");
    state->url = request.url;
    state->method = request.method;
    state->hasBody = request.hasBody;
    // libcurl does not copy the body, so the state keeps its own and the caller's request may go
    // away after start().
    state->body = request.body;
    state->timeout = request.timeout > 0 ? request.timeout : 60;
    state->callbacks = std::move(callbacks);
    // The settings are read anew for each load; a later change does not affect one already
    // started.
    state->proxy = systemProxyFor(request.url);
    state->anchors = VHostTrust::anchorFolder();

    CURL* easy = state->easy;
    curl_easy_setopt(easy, CURLOPT_URL, state->url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CAPATH, state->anchors.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Set even when it is empty, which makes libcurl connect directly instead of reading proxy
    // variables by itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, state->proxy.c_str());
    // Keeps a proxy's answer to CONNECT out of onHeader(), so its fields are not taken for the
    // server's.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->headers);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (state->method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (state->method == "HEAD") {
        // Tells libcurl that no body follows; with only the method's name changed it would wait
        // for one.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, state->body.empty() ? "" : (const char*)state->body.data());
        // The explicit size lets the body contain NUL bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(state->body.size()));
        // Replaces only the word in the request line: a PUT is sent just as a POST would be.
        if (state->method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, state->method.c_str());
        if (!state->hasBody) {
            // A POST without a body has no "Content-Type" of its own.
            state->headers = curl_slist_append(state->headers, "Content-Type:");
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->headers);
        }
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    // A raw pointer is enough, because the running map holds the state for as long as the handle
    // is in the multi handle.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
    // Progress reports are off by default, and onProgress() would not be called without this.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, state.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, state.get());

    Loader& shared = loader();
    if (!shared.multi)
        return nullptr;
    // This must come last: the loading thread may start using the handle at once.
    shared.add(state);
    return std::shared_ptr<VHostURLLoad>(new VHostURLLoad(state));
}

VHostURLLoad::~VHostURLLoad()
{
    // Letting go of the last pointer cancels the load, so the caller has to keep it until the
    // finished or failed event.
    cancel();
}

void VHostURLLoad::cancel()
{
    // The flag is set before the removal is queued, which silences events already posted. A second
    // call, such as the destructor's after an explicit cancel, stops here.
    if (m_state->cancelled.exchange(true))
        return;
    // For a load that has already ended this does nothing, as the map no longer has it.
    loader().remove(m_state);
}

size_t VHostURLLoad::runningCount()
{
    // Loads still waiting in the queue are not counted until the thread takes them up.
    return loader().runningCount.load();
}
