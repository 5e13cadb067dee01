/*
 * Builds a private network namespace with the ip tool, takes the network report from inside it and
 * has a script compare the result with the same namespace. The report runs on a thread of its own
 * that enters the namespace, while the machine root points to a directory holding the test's
 * resolv.conf. The report then travels as a property list file to the script, which answers with
 * one word. The test needs root and is skipped without it.
 */
#include "platform/mac/SystemReport/VNetworkReportMac.h"

#include "foundation/containers/VArray.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/tunnel/VTestNetworkNamespace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace {
const std::string kFixtures = KT_REPORT_FIXTURES;
}

// The network area on the real back-end inside a private namespace: a veth
// pair, a tun with IPv4, a default route and the test's resolv.conf, against
// what iproute2 reports of the same namespace.
TEST(NetworkNamespaceReportTest, AgreesWithIproute2)
{
    if (!VTestNetworkNamespace::available())
        GTEST_SKIP() << "needs root";
    VTestNetworkNamespace ns("report");
    ASSERT_TRUE(ns.made());
    const std::string& name = ns.name();
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "netns", "exec", name, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"},
        {"ip", "netns", "exec", name, "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"},
        {"ip", "-n", name, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
        {"ip", "-n", name, "addr", "add", "10.77.0.2/24", "brd", "+", "dev", "veth0"},
        {"ip", "-n", name, "addr", "add", "10.77.1.2/16", "brd", "+", "dev", "veth0"},
        {"ip", "-n", name, "addr", "add", "10.77.0.1/24", "brd", "+", "dev", "veth1"},
        {"ip", "-n", name, "link", "set", "veth0", "up"},
        {"ip", "-n", name, "link", "set", "veth1", "up"},
        {"ip", "-n", name, "tuntap", "add", "dev", "tun7", "mode", "tun"},
        {"ip", "-n", name, "addr", "add", "10.88.0.1/30", "dev", "tun7"},
        {"ip", "-n", name, "route", "add", "default", "via", "10.77.0.1", "dev", "veth0"},
        // Some traffic, so that the byte counters are not all 0.
        {"ip", "netns", "exec", name, testPython(), "-c",
            "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
            "[s.sendto(b'x' * 100, ('10.77.0.1', 9)) for _ in range(3)]"},
    };
    // Element 4 is the verb or program, such as "add" or "sysctl", and so hints at the step that
    // failed.
    for (const auto& command : setup)
        ASSERT_EQ(runTestCommand(command), 0) << command[4];

    std::string previousRoot = VHostSettings::machineRoot();
    std::string machine = hostPath("/tmp/netns-machine");
    mkdir(hostPath("/tmp").c_str(), 0700);
    mkdir(machine.c_str(), 0755);
    mkdir((machine + "/etc").c_str(), 0755);
    // The comment and search lines check that the parser picks out the nameserver lines; the two
    // addresses must match those passed to the script below.
    std::ofstream(machine + "/etc/resolv.conf") << "# the test's\nnameserver 10.77.0.53\nnameserver 10.77.0.54\nsearch kt.test\n";
    VHostSettings::setMachineRootForTesting(machine);

    VSmartPtr<VObject> report;
    bool entered = false;
    // On Linux a thread can change its network namespace by itself. Entering on a short-lived
    // thread leaves the test's main thread where it was.
    std::thread reader([&] {
        entered = ns.enterOnThisThread();
        if (entered)
            report = VNetworkReportMac().report();
    });
    // The join must come before entered and report are read, since the thread writes both.
    reader.join();
    // Restored before the assertions, because a failed ASSERT returns from the test at once.
    VHostSettings::setMachineRootForTesting(previousRoot);
    ASSERT_TRUE(entered);
    VSmartPtr<VArray> services = report.cast<VArray>();
    ASSERT_TRUE(services);
    EXPECT_EQ(services->count(), 2);
    std::string file = hostPath("/tmp/network.plist");
    ASSERT_EQ(VPropertyListWriter::writeToFile(services.get(), VString::stringWithUTF8String(file.c_str())), 0);
    std::string output;
    // The exit status is not used: the verdict is the printed text, and any other output appears
    // in the failure message.
    runTestCommand({testPython(), kFixtures + "/check-network.py", file, name, "10.77.0.53,10.77.0.54"}, &output);
    EXPECT_EQ(output, "same");
}
