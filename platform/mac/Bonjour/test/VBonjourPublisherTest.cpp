/*
 * Checks the Bonjour publisher end to end against a private Avahi daemon, against a system bus
 * that does not exist, and against a fake net service. The tests create their services on a loop
 * thread, attach an Outcomes listener before they call publish, and then poll that collector from
 * the test thread until the results are in. What went out on the network is read back with
 * avahi-browse and with a raw TXT query. Services are also dropped on the loop thread, so the last
 * reference must go before the loop stops.
 */
#include "platform/mac/Bonjour/VBonjourPublisher.h"
#include "platform/mac/Bonjour/VBonjourPublisherApple.h"

#include "host/Bonjour/fake/VHostNetServiceFake.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/peers/VTestAvahi.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

VSmartPtr<VData> bytes(const std::string& text)
{
    return VData::dataWithBytes(text.data(), text.size());
}

// The record of the direct listeners with both flags and no UID.
const std::string kTXT = std::string("\x08os=macOS\x05ktp=1\x08ktp_ft=1", 24);

std::string hexOf(const std::string& text)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // The unsigned type keeps bytes from 0x80 up from turning into negative indices. Each byte
    // gives two lower-case digits, so 0x08 becomes "08".
    for (unsigned char c : text) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// Collects the outcomes of services, by service.
class Outcomes : public VObject {
    V_OBJECT(Outcomes, VObject)
public:
    // May run while the test thread polls count, hence the mutex. The raw pointer is only a key
    // for resultOf and does not keep the service alive.
    void published(VSmartPtr<VBonjourPublisherService> service, VResult result)
    {
        std::lock_guard<std::mutex> guard(mutex);
        results.emplace_back(service.get(), result.m_code);
    }
    int count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return int(results.size());
    }
    // Returns the first result stored for the service, or 1 when there is none; the tests expect 0
    // or -1, so a missing outcome cannot pass for either.
    int resultOf(VBonjourPublisherService* service)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto& entry : results) {
            if (entry.first == service)
                return entry.second;
        }
        return 1;
    }
    std::mutex mutex;
    std::vector<std::pair<VBonjourPublisherService*, int>> results;
};

// avahi-browse's resolved lines of a type ("=;lo;IPv4;NAME;TYPE;local;HOST;ADDRESS;PORT;TXT").
std::vector<std::string> browse(const std::string& type)
{
    std::string output;
    runTestCommand({ "avahi-browse", "-rpt", type }, &output);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        // The last line may lack a newline: end is then npos, the rest of the output is taken and
        // the loop stops, since end + 1 would wrap to 0 and start over.
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.rfind("=;", 0) == 0)
            lines.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

class VBonjourPublisherAvahiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp at once, but TearDown still runs, which is why it checks
        // loop before using it.
        if (geteuid() != 0)
            GTEST_SKIP() << "a network of the test's own needs root";
        ASSERT_TRUE(VTestAvahi::enterPrivateNetwork());
        avahi = std::make_unique<VTestAvahi>(makeTestFolder("avahi"));
        ASSERT_TRUE(avahi->ready()) << avahi->log();
        loop = std::make_unique<VTestLoopThread>();
        outcomes = newObject<Outcomes>();
    }
    void TearDown() override
    {
        if (!loop)
            return;
        // The services go on their loop thread while it still runs; after the stop there would be
        // no thread to drop them on. The daemon goes last so that it outlives them.
        loop->runAndWait([this] { services.clear(); });
        (void)loop->stop();
        loop.reset();
        avahi.reset();
    }
    VBonjourPublisherService* publish(const std::string& type, const std::string& name, int port,
        const VSmartPtr<VData>& txt)
    {
        // Stays null when the ASSERT_TRUE in the lambda fails, because that leaves only the lambda
        // and not publish.
        VBonjourPublisherService* made = nullptr;
        loop->runAndWait([&] {
            VSmartPtr<VBonjourPublisher> publisher = VBonjourPublisher::findAvailable();
            ASSERT_TRUE(publisher);
            VSmartPtr<VBonjourPublisherService> service
                = publisher->createService(str(""), str(type), str(name), port, txt);
            service->scheduleInRunLoop(loop->loop());
            service->published.addMemberListener(outcomes.get(), &Outcomes::published);
            EXPECT_EQ(service->publish(), 0);
            services.push_back(service);
            // The caller gets a borrowed pointer; services holds the reference until release or
            // TearDown.
            made = service.get();
        });
        return made;
    }
    void release(VBonjourPublisherService* service)
    {
        loop->runAndWait([&] {
            for (auto it = services.begin(); it != services.end(); ++it) {
                if (it->get() == service) {
                    // Erasing invalidates the iterator, so the loop must end here.
                    services.erase(it);
                    break;
                }
            }
        });
    }

    std::unique_ptr<VTestAvahi> avahi;
    std::unique_ptr<VTestLoopThread> loop;
    VSmartPtr<Outcomes> outcomes;
    std::vector<VSmartPtr<VBonjourPublisherService>> services;
};

TEST_F(VBonjourPublisherAvahiTest, AnnouncesTypePortAndExactTXTAndWithdraws)
{
    VBonjourPublisherService* service = publish("_zira._tcp.", "", 5850, bytes(kTXT));
    ASSERT_TRUE(waitUntil([&] { return outcomes->count() == 1; }, 30.0)) << avahi->log();
    EXPECT_EQ(outcomes->resultOf(service), 0);
    std::string name;
    // The registered name is read on the loop thread that runs the service and copied into name
    // for use on this thread.
    loop->runAndWait([&] {
        VSmartPtr<VString> registered = static_cast<VBonjourPublisherServiceApple*>(service)->registeredName();
        name = registered ? registered->UTF8String() : "";
        EXPECT_STREQ(service->serviceType()->UTF8String(), "_zira._tcp.");
    });
    ASSERT_FALSE(name.empty());
    std::vector<std::string> lines = browse("_zira._tcp");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(";5850;"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"os=macOS\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"ktp_ft=1\""), std::string::npos) << lines[0];

    std::string rdata;
    // The browse checks look for single strings; this query compares the raw record, length bytes
    // included. kTXT is 24 bytes (1 + 8, 1 + 5, 1 + 8), so 48 hex digits and a newline are
    // expected.
    ASSERT_EQ(runTestCommand({ testPython(), KT_BONJOUR_TXT_QUERY, name + "._zira._tcp.local." }, &rdata), 0);
    EXPECT_EQ(rdata, hexOf(kTXT) + "\n");

    release(service);
    // Dropping the service is what withdraws it. The entry may take a moment to go, so the browse
    // is repeated for up to 20 seconds.
    EXPECT_TRUE(waitUntil([&] { return browse("_zira._tcp").empty(); }, 20.0));
}

TEST_F(VBonjourPublisherAvahiTest, LongUIDRecordAndRecordlessServices)
{
    const std::string uid(36, 'A');
    // The length byte counts "uid=" and the 36 characters, 4 + 36 = 40. With these 41 bytes and
    // the 24 of kTXT the record is 65 bytes long.
    const std::string record = std::string(1, char(40)) + "uid=" + uid + kTXT;
    VBonjourPublisherService* withUID = publish("_kantoroagent._tcp.", "Agent", 5850, bytes(record));
    VBonjourPublisherService* bare = publish("_zira._udp.", "Bare", 5851, nullptr);
    ASSERT_TRUE(waitUntil([&] { return outcomes->count() == 2; }, 30.0)) << avahi->log();
    EXPECT_EQ(outcomes->resultOf(withUID), 0);
    EXPECT_EQ(outcomes->resultOf(bare), 0);
    std::string rdata;
    ASSERT_EQ(runTestCommand({ testPython(), KT_BONJOUR_TXT_QUERY, "Agent._kantoroagent._tcp.local." }, &rdata), 0);
    EXPECT_EQ(rdata, hexOf(record) + "\n");
    std::vector<std::string> lines = browse("_zira._udp");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(";Bare;_zira._udp;"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(";5851;"), std::string::npos) << lines[0];
}

TEST_F(VBonjourPublisherAvahiTest, NameCollisionTakesTheAlternativeName)
{
    VBonjourPublisherService* first = publish("_zira._tcp.", "Same", 5850, bytes(kTXT));
    // The first service must own the name before the second asks for it, or it would be open which
    // of them gets renamed.
    ASSERT_TRUE(waitUntil([&] { return outcomes->count() == 1; }, 30.0));
    VBonjourPublisherService* second = publish("_zira._tcp.", "Same", 5900, bytes(kTXT));
    ASSERT_TRUE(waitUntil([&] { return outcomes->count() == 2; }, 30.0));
    EXPECT_EQ(outcomes->resultOf(first), 0);
    EXPECT_EQ(outcomes->resultOf(second), 0);
    std::string renamed;
    loop->runAndWait([&] {
        renamed = static_cast<VBonjourPublisherServiceApple*>(second)->registeredName()->UTF8String();
    });
    EXPECT_EQ(renamed, "Same #2");
    EXPECT_TRUE(waitUntil([&] { return browse("_zira._tcp").size() == 2; }, 20.0));
}

TEST(VBonjourPublisherTest, NoDaemonReachesEveryListenerOnceWithFailure)
{
    std::string folder = makeTestFolder("nobus");
    // Nothing listens at this path, so connecting to the bus fails. It is set before the loop
    // thread starts, so that the publisher created there finds it.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder + "/none").c_str(), 1);
    VTestLoopThread loop;
    VSmartPtr<Outcomes> first = newObject<Outcomes>();
    VSmartPtr<Outcomes> second = newObject<Outcomes>();
    VSmartPtr<VBonjourPublisherService> service;
    loop.runAndWait([&] {
        VSmartPtr<VBonjourPublisher> publisher = VBonjourPublisher::findAvailable();
        ASSERT_TRUE(publisher);
        EXPECT_TRUE(vCast<VBonjourPublisherApple>(publisher.get()));
        service = publisher->createService(str(""), str("_zira._tcp."), str(""), 5850, bytes(kTXT));
        service->scheduleInRunLoop(loop.loop());
        service->published.addMemberListener(first.get(), &Outcomes::published);
        service->published.addMemberListener(second.get(), &Outcomes::published);
        // publish returns 0 even here; the failure arrives through the listeners as -1.
        EXPECT_EQ(service->publish(), 0);
        // Never inside publish.
        EXPECT_EQ(first->count(), 0);
    });
    ASSERT_TRUE(waitUntil([&] { return first->count() == 1 && second->count() == 1; }));
    // An empty round trip gives the loop a chance to run a second delivery, which the count check
    // below would then catch.
    loop.runAndWait([&] { });
    EXPECT_EQ(first->resultOf(service.get()), -1);
    EXPECT_EQ(second->resultOf(service.get()), -1);
    EXPECT_EQ(first->count(), 1);
    loop.runAndWait([&] { service = nullptr; });
    (void)loop.stop();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(VBonjourPublisherTest, FakeRecordsAndRefuses)
{
    VHostNetServiceFake::install();
    // The refusal is set up before any service exists. The refused service still gets 0 from
    // publish and shows the refusal only as -1 in its outcome.
    VHostNetServiceFake::refuseType("_zira._udp.");
    VTestLoopThread loop;
    VSmartPtr<Outcomes> outcomes = newObject<Outcomes>();
    VSmartPtr<VBonjourPublisherService> tcp;
    VSmartPtr<VBonjourPublisherService> udp;
    loop.runAndWait([&] {
        VSmartPtr<VBonjourPublisher> publisher = VBonjourPublisher::findAvailable();
        tcp = publisher->createService(str(""), str("_zira._tcp."), str(""), 5850, bytes(kTXT));
        udp = publisher->createService(str(""), str("_zira._udp."), str(""), 5850, nullptr);
        for (auto* service : { tcp.get(), udp.get() }) {
            service->scheduleInRunLoop(loop.loop());
            service->published.addMemberListener(outcomes.get(), &Outcomes::published);
            EXPECT_EQ(service->publish(), 0);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return outcomes->count() == 2; }));
    EXPECT_EQ(outcomes->resultOf(tcp.get()), 0);
    EXPECT_EQ(outcomes->resultOf(udp.get()), -1);
    std::vector<VHostNetServiceFake::Record> records = VHostNetServiceFake::published();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, "_zira._tcp.");
    EXPECT_EQ(records[0].port, 5850);
    EXPECT_EQ(std::string(records[0].txtRecord.begin(), records[0].txtRecord.end()), kTXT);
    loop.runAndWait([&] {
        tcp = nullptr;
        udp = nullptr;
    });
    EXPECT_TRUE(VHostNetServiceFake::published().empty());
    (void)loop.stop();
    VHostNetServiceFake::uninstall();
}

}
