/*
 * Gives hub tests a shared TLS gateway, a connection driven by hand and short converters between
 * standard C++ and foundation types. KTGSHubSuite starts one gateway for a suite and clears it
 * before each test. Tests build its scripted answers with dict, kv and num, and read the requests
 * it recorded with headerOf and stdString. KTGSHarness holds one connection that takes its time
 * and its scheduling from the test.
 */
#pragma once

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/Security/VHostTrust.h"
#include "testing/hub/VTestHubGateway.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// One stand-in hub gateway over TLS for a whole suite, its authority among
// the anchors of the system's trust.
class KTGSHubSuite : public ::testing::Test {
public:
    // The order matters: the authority writes into the folder, the certificate comes from the
    // authority, and the gateway needs the certificate's files to start.
    static void SetUpTestSuite()
    {
        s_folder = std::make_unique<std::string>(makeTestFolder("hub-suite"));
        s_authority = std::make_unique<VTestCertificateAuthority>(*s_folder, "Hub Test CA");
        VTestCertificateOptions options;
        // Both names are needed, as tests reach the gateway by address and, for a second origin,
        // as localhost.
        options.dnsNames = { "localhost" };
        options.ipAddresses = { "127.0.0.1" };
        s_server = std::make_unique<VTestIssuedCertificate>(s_authority->issue("hub", "localhost", options));
        VHostTrust::setAnchorFolder(s_authority->writeAnchorFolder(*s_folder + "/anchors"));
        s_hub = std::make_unique<VTestHubGateway>(*s_folder, s_server->chainPath, s_server->keyPath);
        // Only stored here; SetUp asserts it, so every test of the suite fails with the gateway's
        // log if the start failed.
        s_ready = s_hub->waitReady();
    }

    static void TearDownTestSuite()
    {
        s_hub.reset();
        s_server.reset();
        s_authority.reset();
        VHostTrust::setAnchorFolder(std::string());
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << s_hub->log();
        // The gateway is shared, and tests compare exact request counts, so nothing may carry over
        // from the test before.
        ASSERT_TRUE(s_hub->clear());
    }

    static VTestHubGateway& hub() { return *s_hub; }

    static inline std::unique_ptr<std::string> s_folder;
    static inline std::unique_ptr<VTestCertificateAuthority> s_authority;
    static inline std::unique_ptr<VTestIssuedCertificate> s_server;
    static inline std::unique_ptr<VTestHubGateway> s_hub;
    static inline bool s_ready = false;
};

inline VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

inline std::string stdString(const VString* text)
{
    // Null gives an empty string, so callers cannot tell a missing value from an empty one.
    return text && text->UTF8String() ? std::string(text->UTF8String()) : std::string();
}

inline VSmartPtr<VNumber> num(int64_t value)
{
    return VNumber::numberWithLongLong(value);
}

// A dictionary of key and value pairs.
template <class... Pairs> VSmartPtr<VMutableDictionary> dict(Pairs... pairs)
{
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    (result->setObjectForKey(pairs.second, str(pairs.first)), ...);
    return result;
}

inline std::pair<std::string, VSmartPtr<VObject>> kv(const std::string& key, const VSmartPtr<VObject>& value)
{
    return { key, value };
}

// The value of the first header field of the name in a recorded request.
inline std::string headerOf(const VDictionary* record, const std::string& name)
{
    // A null record or one without headers leaves fields null; the loop is then skipped and the
    // result is empty.
    VSmartPtr<VArray> fields = record ? record->objectForKeyAsArray(VSTR("headers")) : nullptr;
    for (int64_t i = 0; fields && i < fields->count(); ++i) {
        VArray* pair = vCast<VArray>(fields->rawObjectAtIndex(i));
        if (!pair || pair->count() != 2)
            continue;
        std::string field = stdString(vCast<VString>(pair->rawObjectAtIndex(0)));
        // Header names are compared without regard to case, as HTTP defines them.
        if (strcasecmp(field.c_str(), name.c_str()) == 0)
            return stdString(vCast<VString>(pair->rawObjectAtIndex(1)));
    }
    return std::string();
}

#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/text/VURL.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"

#include <functional>
#include <vector>

// A private hub connection on the stand-in, with a clock and a scheduler the
// test turns by hand: scheduled tasks wait in a list until the test runs them.
struct KTGSHarness {
    struct Task {
        // Recorded for the test to inspect; runScheduled does not wait for it.
        double delay;
        std::function<void()> run;
    };

    VSmartPtr<KTGSConnection> connection = newObject<KTGSConnection>();
    // The connection reads this through the harness, so a test moves time on by assigning to it.
    double clock = 1000.0;
    std::vector<Task> scheduled;

    KTGSHarness()
    {
        // Sessions of earlier tests are gone.
        VHTTPCookieManager::sharedManager()->cookies()->removeAllObjects();
        connection->setClockForTesting([this] { return clock; });
        connection->setSchedulerForTesting([this](std::function<void()> task, double delay) {
            scheduled.push_back({ delay, std::move(task) });
        });
    }

    // The clock and scheduler given to the connection point into this harness, so it disconnects
    // while the members still exist.
    ~KTGSHarness() { connection->disconnect(); }

    int32_t configure(const std::string& url)
    {
        return connection->configure(VURL::URLWithString(str(url)), VSTR("com.velmor.ktagentmac"), VSTR("kta-m"),
            VSTR("1.5.15.22960/D"), 1, nullptr);
    }

    // Runs the oldest scheduled task.
    bool runScheduled()
    {
        if (scheduled.empty())
            return false;
        // Copied and taken off the list before it runs, since the task may schedule another one,
        // and growing the vector would invalidate a reference into it. The new task waits for a
        // later call.
        Task task = scheduled.front();
        scheduled.erase(scheduled.begin());
        task.run();
        return true;
    }
};
