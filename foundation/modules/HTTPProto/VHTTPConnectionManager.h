#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/threads/VMutex.h"

class VSocket;
class VString;

// One open network connection of the HTTP client: the endpoint it was opened
// to, the URL scheme and the proxy it was opened with (which together are
// its key in the pool), its two streams (the TLS streams when it is
// secured), whether requests on it go to an HTTP proxy (and so name the
// absolute URL) and when it was last used. The entry owns its streams:
// releasing the last reference closes the connection. An entry is used by
// one exchange at a time and takes no lock.
class VHTTPConnectionEntry : public VObject {
    V_OBJECT(VHTTPConnectionEntry, VObject)
public:
    VHTTPConnectionEntry(const VSmartPtr<VHostEndpoint>& endpoint, const VSmartPtr<VString>& scheme,
        const VSmartPtr<VProxyInfo>& proxy, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, bool viaHTTPProxy);
    ~VHTTPConnectionEntry() override;

    static VSmartPtr<VHTTPConnectionEntry> create(const VSmartPtr<VHostEndpoint>& endpoint,
        const VSmartPtr<VString>& scheme, const VSmartPtr<VProxyInfo>& proxy, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, bool viaHTTPProxy);

    // Seconds of the monotonic clock: idle times are durations.
    static double now();

    void touch() { m_lastUse = now(); }
    void setLastUse(double seconds) { m_lastUse = seconds; }
    double lastUse() const { return m_lastUse; }
    VSmartPtr<VHostEndpoint> endpoint() const { return m_endpoint; }
    VSmartPtr<VString> scheme() const { return m_scheme; }
    VSmartPtr<VProxyInfo> proxy() const { return m_proxy; }
    VSmartPtr<VInputStream> inputStream() const { return m_input; }
    VSmartPtr<VOutputStream> outputStream() const { return m_output; }
    bool viaHTTPProxy() const { return m_viaHTTPProxy; }
    // The socket under the input stream, or null when it has none.
    VSmartPtr<VSocket> socketInfo() const;

    // Whether the entry may carry a request to the endpoint for the scheme
    // through the proxy (null for none).
    bool matches(const VSmartPtr<VHostEndpoint>& endpoint, const VSmartPtr<VString>& scheme,
        const VSmartPtr<VProxyInfo>& proxy) const;

private:
    VSmartPtr<VHostEndpoint> m_endpoint;
    VSmartPtr<VString> m_scheme;
    VSmartPtr<VProxyInfo> m_proxy;
    double m_lastUse;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VOutputStream> m_output;
    bool m_viaHTTPProxy;
};

// The keep-alive pool of the HTTP client: connections whose exchange ended
// cleanly wait here, oldest return first, for the next exchange with the
// same key. An entry idle for kMaxIdleSeconds or more is closed when an
// exchange asks for its key. Parked connections are not watched: one that
// the server closed is found dead by the exchange that takes it.
//
// One shared pool per process (the class-registry singleton). Both
// operations hold the pool's recursive mutex, so an entry goes to one
// exchange only; they are called from the exchanges' worker threads.
class VHTTPConnectionManager : public VObject {
    V_OBJECT(VHTTPConnectionManager, VObject)
public:
    static constexpr double kMaxIdleSeconds = 60.0;
    using NowFunction = double (*)();

    VHTTPConnectionManager();
    ~VHTTPConnectionManager() override;

    static VSmartPtr<VHTTPConnectionManager> sharedManager();

    // Removes and answers a usable entry for the key, or null.
    VSmartPtr<VHTTPConnectionEntry> takeEntry(const VSmartPtr<VHostEndpoint>& endpoint,
        const VSmartPtr<VString>& scheme, const VSmartPtr<VProxyInfo>& proxy);
    // Stamps the entry's last use and parks it.
    void returnEntry(const VSmartPtr<VHTTPConnectionEntry>& entry);
    int64_t count();
    // Closes every parked connection.
    void removeAllEntries();

    // The clock of idle times (VHTTPConnectionEntry::now unless set); tests
    // replace it so that a minute passes at once.
    void setTimeSource(NowFunction now);

private:
    VMutexInlineRec m_mutex;
    VSmartPtr<VMutableArray> m_entries;
    NowFunction m_now;
};
