// The time a brokered set-up takes from start to an established stream on
// both sides, between two computers each behind a port-preserving NAT in
// network namespaces of their own, beside libnice's ICE agents with coturn
// as their STUN server between the same namespaces.
//
// The topology: "host" (10.1.0.2) behind "hnat" and "viewer" (10.2.0.2)
// behind "vnat"; each NAT's outside link to "inet" is a pair of tap devices
// joined through vde switches and a wirefilter that delays each direction
// by a quarter of kRoundTripMs, so that a round trip between the two
// computers takes kRoundTripMs. "inet" runs the stand-in tunnel service
// with two UDP servers and turnserver on 192.0.2.1. libnice's offer and
// answer travel through the stand-in too, as its tunnel-server messages,
// so both sides pay for the meeting place; their time ends when both
// components have a working pair (connected), and the time to ready (every
// other pair checked or given up) is its counter. Beside them, ours alone: the
// relay when every datagram between the NATs is dropped, and TCP to an entry
// point with both computers behind "hnat", which lets no UDP out (that
// variant's direct path between the two has no added delay).
//
// Needs root, iproute2, nftables, vde2, python3 with websockets and
// coturn (scripts/install-deps); reports an error otherwise. Everything it
// makes is removed at exit. KT_BENCH_HYPER_PHASES=1 prints libnice's phases
// per iteration.

#include "foundation/base/VSelector.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "service/hyper/KTHyperConnection.h"
#include "service/hyper/KTHyperSettings.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nice/agent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// Builds a small internet out of network namespaces and times how long two endpoints in it need to
// reach each other. A topology is made on first use and shared by the benchmarks that need it; it
// gives out the namespace names and the service's ports. For our side, each iteration makes two
// endpoints, each on a run loop whose thread has entered its namespace, and polls them until both
// report a mode. For libnice, each iteration runs two agent threads that swap descriptions through
// the tunnel service and record time stamps from callbacks. In both cases the slower side decides
// the time.
extern char** environ;

namespace {

// A packet between the two computers crosses two delayed links each way, four crossings per round
// trip. Each link therefore delays by 20 / 4 = 5 ms.
constexpr int kRoundTripMs = 20;
// Set on the loopback device of the "inet" namespace, so both NATs reach the service at the same
// address whichever link they come in by.
const char* kService = "192.0.2.1";

// MARK: - Processes and namespaces

pid_t spawn(const std::vector<std::string>& arguments, const std::string& output = "/dev/null")
{
    // The pointers refer to the caller's strings, which live until the spawn returns.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error is duplicated from descriptor 1 after that has been opened on the output
    // file, so both streams end up in it. In the opposite order, errors would go to the
    // benchmark's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawnp reports failure by its return value and leaves pid unspecified, so it is set
    // back to -1 for callers that test for a positive number.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// True only when the program started, ended by itself and returned 0. A program killed by a signal
// counts as failed.
bool run(const std::vector<std::string>& arguments)
{
    pid_t pid = spawn(arguments);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The condition is tested before the clock, so something already true succeeds even with a limit
// of 0. It is polled every 2 ms, so a time taken after this returns can be late by about that
// much.
bool waitFor(const std::function<bool()>& condition, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A daemon writes its pid file after creating it, so an empty or partial file
// reads as 0 until the number is there.
pid_t readPid(const std::string& path)
{
    std::ifstream file(path);
    long pid = 0;
    std::string rest;
    // The getline succeeds only if something follows the number, normally the newline. A
    // half-written "12" of "1234\n" thus reads as 0 instead of as a wrong process. The range test
    // keeps 0, 1, negative and oversized values away from kill.
    if (!(file >> pid) || !std::getline(file, rest) || pid <= 1 || pid > 4194304)
        return 0;
    return static_cast<pid_t>(pid);
}

// setns moves only the calling thread. It must therefore run on the thread that will open the
// sockets, and before it does so; threads created afterwards by that thread inherit the namespace.
bool enterNamespace(const std::string& name)
{
    int descriptor = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    bool entered = setns(descriptor, CLONE_NEWNET) == 0;
    close(descriptor);
    return entered;
}

// Rules for one NAT: connections leaving by the outside device get its address, and new ones from
// outside addressed to the NAT itself are dropped. Without the drop, a peer's early datagram would
// be answered with an ICMP error, and its tracking entry could occupy the port that the inner
// computer's own datagram needs. The leading flush makes loading them a replacement, not an
// addition.
std::string nftMasquerade(const char* outside)
{
    return "flush ruleset\ntable ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n  oifname \""
        + std::string(outside) + "\" masquerade\n }\n}\ntable ip guard {\n chain in {\n"
        + "  type filter hook input priority 0;\n  iifname \"" + outside + "\" ct state new drop\n }\n}\n";
}

class Topology {
public:
    // oneNAT: the viewer sits behind "hnat" too (10.3.0.2, no "vnat"), and
    // "hnat" lets no UDP out, so discovery fails and the entry points remain.
    explicit Topology(bool oneNAT)
        : m_oneNAT(oneNAT)
    {
        // The process number keeps concurrent runs apart, and the "o" keeps the two topologies of
        // one process apart. Process 4321 gets "kthb4321h" for the host of the first and
        // "kthb4321oh" for the host of the second.
        std::string tag = "kthb" + std::to_string(getpid()) + (oneNAT ? "o" : "");
        m_host = tag + "h";
        m_hostNAT = tag + "hn";
        m_internet = tag + "i";
        m_viewerNAT = tag + "vn";
        m_viewer = tag + "v";
        char folder[] = "/tmp/kt-bench-hyper-XXXXXX";
        m_folder = mkdtemp(folder) ? folder : "";
        // The order matters: nothing is built without root or without a folder. In those two cases
        // failure stays empty, since no command was tried.
        ready = geteuid() == 0 && !m_folder.empty() && build();
    }
    ~Topology()
    {
        // Only a real child's number: 0 would signal our own process group and -1 every process.
        for (pid_t pid : m_pids)
            if (pid > 1)
                kill(pid, SIGTERM);
        // Only the two directly spawned services can be waited for. The switches and wirefilters
        // put themselves in the background and are no longer children of this process.
        for (pid_t pid : m_children) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        // Runs for all five names even after a partial build. Deleting a namespace that was never
        // made just fails, and the result is ignored.
        for (const std::string& name : { m_host, m_hostNAT, m_internet, m_viewerNAT, m_viewer })
            run({ "ip", "netns", "del", name });
        if (!m_folder.empty())
            run({ "rm", "-rf", m_folder });
    }

    bool ready = false;
    // Collects each command that failed inside a namespace, so the benchmark's error message can
    // show where the build stopped.
    std::string failure;
    const std::string& host() const { return m_host; }
    const std::string& viewer() const { return m_viewer; }
    int tcpPort = 0;
    int udpPorts[2] = { 0, 0 };

    // Replaces whatever rules "inet" had, so an empty string simply clears them.
    bool setInternetRules(const std::string& rules)
    {
        return nft(m_internet, "flush ruleset\n" + rules);
    }
    // One tunnel whose entries are the service's TCP port and its two UDP ports. The ports are
    // known only after a successful build, so ready must be checked first.
    VSmartPtr<VArray> tunnels() const
    {
        VSmartPtr<VMutableArray> entries = VMutableArray::array();
        entries->addObject(VString::stringWithFormat(VSTR("tcp://%s:%d"), kService, tcpPort));
        entries->addObject(VString::stringWithFormat(VSTR("udp://%s:%d"), kService, udpPorts[0]));
        entries->addObject(VString::stringWithFormat(VSTR("udp://%s:%d"), kService, udpPorts[1]));
        VSmartPtr<VMutableArray> list = VMutableArray::array();
        list->addObject(VMutableDictionary::dictionaryWithObject(entries, VSTR("entries")));
        return list;
    }

private:
    // Prefixes the command with "ip netns exec" and the namespace. On failure the full command
    // line is added to failure, and the false result ends the caller's && chain.
    bool in(const std::string& space, std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), { "ip", "netns", "exec", space });
        if (run(arguments))
            return true;
        for (const std::string& argument : arguments)
            failure += argument + " ";
        failure += "failed\n";
        return false;
    }
    // The same file is rewritten for each call. The temporary stream closes at the end of its
    // statement, so nft reads complete rules, and it has finished before the next call overwrites
    // them.
    bool nft(const std::string& space, const std::string& rules)
    {
        std::string path = m_folder + "/rules.nft";
        std::ofstream(path) << rules;
        return in(space, { "nft", "-f", path });
    }
    // The pair is created from a, with the second end placed straight into b. Both ends must be up
    // before routes through them can be added.
    bool veth(const std::string& a, const char* aName, const std::string& b, const char* bName)
    {
        return in(a, { "ip", "link", "add", aName, "type", "veth", "peer", "name", bName, "netns", b })
            && in(a, { "ip", "link", "set", aName, "up" }) && in(b, { "ip", "link", "set", bName, "up" });
    }
    // A delayed link: a tap device on each side, each owned by a vde switch
    // in its namespace, and a wirefilter between the switches.
    bool delayedLink(const std::string& a, const char* aName, const std::string& b, const char* bName)
    {
        // The device names double as socket paths in the folder, so they must be unique within a
        // topology.
        std::string aSwitch = m_folder + "/" + aName;
        std::string bSwitch = m_folder + "/" + bName;
        for (auto [space, name, path] : { std::make_tuple(a, aName, aSwitch), std::make_tuple(b, bName, bSwitch) }) {
            if (!in(space, { "vde_switch", "-s", path, "-t", name, "-d", "-p", path + ".pid" }))
                return false;
            pid_t pid = 0;
            // The switch goes into the background, so its number is known only from the pid file.
            // It is recorded at once, which lets the destructor stop it even when a later step
            // fails.
            if (!waitFor([&] { return (pid = readPid(path + ".pid")) > 0; }, 5))
                return false;
            m_pids.push_back(pid);
            if (!in(space, { "ip", "link", "set", name, "up" }))
                return false;
        }
        // wirefilter needs no namespace of its own: it finds both switches through their socket
        // paths, and the file system is shared. A delay given without a direction applies both
        // ways.
        std::string filterPid = m_folder + "/" + aName + "-filter.pid";
        if (!run({ "wirefilter", "--daemon", "--pidfile", filterPid, "-v", aSwitch + ":" + bSwitch, "-d",
                std::to_string(kRoundTripMs / 4) }))
            return false;
        pid_t pid = 0;
        if (!waitFor([&] { return (pid = readPid(filterPid)) > 0; }, 5))
            return false;
        m_pids.push_back(pid);
        return true;
    }
    bool address(const std::string& space, const char* device, const char* cidr)
    {
        return in(space, { "ip", "addr", "add", cidr, "dev", device });
    }
    bool route(const std::string& space, const char* via)
    {
        return in(space, { "ip", "route", "add", "default", "via", via });
    }
    bool build()
    {
        for (const std::string& name : { m_host, m_hostNAT, m_internet, m_viewerNAT, m_viewer }) {
            if (m_oneNAT && name == m_viewerNAT)
                continue;
            // IPv6 is turned off so that both implementations have only the IPv4 paths laid out
            // here to try. Forwarding is turned on everywhere, though only the NATs and "inet"
            // pass packets on.
            if (!run({ "ip", "netns", "add", name }) || !in(name, { "ip", "link", "set", "lo", "up" })
                || !in(name, { "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1" })
                || !in(name, { "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1" })
                || !in(name, { "sysctl", "-q", "-w", "net.ipv4.ip_forward=1" }))
                return false;
        }
        // Steps run from left to right and stop at the first failure. A default route needs an
        // address on the gateway's subnet first, so each address call comes before the route call
        // of its namespace.
        bool built = veth(m_host, "h0", m_hostNAT, "hn0") && address(m_host, "h0", "10.1.0.2/24")
            && route(m_host, "10.1.0.1") && address(m_hostNAT, "hn0", "10.1.0.1/24")
            && delayedLink(m_hostNAT, "hn1", m_internet, "i0") && address(m_hostNAT, "hn1", "203.0.113.1/24")
            && route(m_hostNAT, "203.0.113.254") && address(m_internet, "i0", "203.0.113.254/24")
            && address(m_internet, "lo", "192.0.2.1/32");
        if (built && m_oneNAT) {
            // The forward rule matches UDP leaving by hn1 only. Datagrams between the two inner
            // networks, hn0 and hn2, still pass, and so does all TCP.
            built = veth(m_hostNAT, "hn2", m_viewer, "v0") && address(m_hostNAT, "hn2", "10.3.0.1/24")
                && address(m_viewer, "v0", "10.3.0.2/24") && route(m_viewer, "10.3.0.1")
                && nft(m_hostNAT,
                    nftMasquerade("hn1")
                        + "table ip drops {\n chain forward {\n  type filter hook forward priority 0;\n"
                          "  oifname \"hn1\" meta l4proto udp drop\n }\n}\n");
        } else if (built) {
            built = veth(m_viewer, "v0", m_viewerNAT, "vn0") && address(m_viewer, "v0", "10.2.0.2/24")
                && route(m_viewer, "10.2.0.1") && address(m_viewerNAT, "vn0", "10.2.0.1/24")
                && delayedLink(m_viewerNAT, "vn1", m_internet, "i1")
                && address(m_viewerNAT, "vn1", "198.51.100.1/24") && route(m_viewerNAT, "198.51.100.254")
                && address(m_internet, "i1", "198.51.100.254/24") && nft(m_hostNAT, nftMasquerade("hn1"))
                && nft(m_viewerNAT, nftMasquerade("vn1"));
        }
        if (!built)
            return false;
        std::string state = m_folder + "/tunnel";
        run({ "mkdir", "-p", state });
        // "ip netns exec" replaces itself with the program it starts, so the number returned here
        // is that of the service and can be signalled directly.
        pid_t service = spawn({ "ip", "netns", "exec", m_internet, "/usr/bin/python3",
                                  std::string(KT_SOURCE_DIR) + "/testing/peers/tunnel-service.py", state, "--host",
                                  kService, "--udp", "2" },
            m_folder + "/tunnel.log");
        pid_t stun = spawn({ "ip", "netns", "exec", m_internet, "turnserver", "-n", "--listening-ip", kService,
                               "--listening-port", "3478", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                               "--log-file", "stdout", "--pidfile", m_folder + "/turnserver.pid" },
            m_folder + "/turnserver.log");
        if (service <= 0 || stun <= 0)
            return false;
        // Both services go into both lists: m_pids to be signalled and m_children to be waited
        // for.
        m_pids.push_back(service);
        m_pids.push_back(stun);
        m_children = { service, stun };
        std::string ports = state + "/ports.plist";
        // The service chooses its own ports and tells them through this file, so its appearance
        // also shows that the service has come up.
        if (!waitFor([&] { return access(ports.c_str(), F_OK) == 0; }, 20)) {
            failure += "no ports from the tunnel service\n";
            return false;
        }
        std::ifstream file(ports, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        VSmartPtr<VObject> root = VPropertyList::propertyListWithBytes(bytes.data(), bytes.size());
        VDictionary* dictionary = vCast<VDictionary>(root.get());
        VSmartPtr<VArray> udp = dictionary ? dictionary->objectForKeyAsArray(VSTR("udp")) : nullptr;
        // The loop below reads two UDP ports, so a list with fewer ends the build here.
        if (!dictionary || !udp || udp->count() < 2)
            return false;
        tcpPort = int(dictionary->integerForKey(VSTR("tcp")));
        for (int i = 0; i < 2; ++i)
            udpPorts[i] = int(vCast<VNumber>(udp->rawObjectAtIndex(i))->longValue());
        // turnserver answers once its listener is up.
        return waitFor([&] { return access((m_folder + "/turnserver.pid").c_str(), F_OK) == 0; }, 10);
    }

    bool m_oneNAT = false;
    std::string m_host;
    std::string m_hostNAT;
    std::string m_internet;
    std::string m_viewerNAT;
    std::string m_viewer;
    std::string m_folder;
    // Everything to be stopped at the end, including the background daemons known only by their
    // pid files.
    std::vector<pid_t> m_pids;
    std::vector<pid_t> m_children;
};

Topology& topology(bool oneNAT = false)
{
    // Made on first use and removed at exit; the set-up's log lines stay out
    // of the timings.
    static bool quiet = [] {
        // Silences the logger once, before either topology is made, and it stays silent for the
        // rest of the process.
        VLogger::sharedLogger()->setStdErrOutput(nullptr);
        return true;
    }();
    (void)quiet;
    if (oneNAT) {
        // The second topology is made only when a benchmark asks for it, so a run that leaves the
        // TCP case out never pays for it.
        static Topology behindOne(true);
        return behindOne;
    }
    static Topology shared(false);
    return shared;
}

// MARK: - Ours

class Task : public VObject {
    V_OBJECT(Task, VObject)
public:
    explicit Task(std::function<void()> function)
        : m_function(std::move(function))
    {
    }
    ~Task() override = default;
    // The parameter keeps the task alive during the call. onLoop may wake up and drop its own
    // reference while this function is still returning.
    void run(VSmartPtr<Task>) { m_function(); }

private:
    std::function<void()> m_function;
};

// One side of the set-up on a run loop of its own, inside a namespace.
class Side : public VObject {
    V_OBJECT(Side, VObject)
public:
    Side(const std::string& space, const VSmartPtr<VArray>& tunnels, const std::string& token, bool viewer,
        bool localTCP)
        : m_loop(VRunLoop::create())
    {
        // The thread captures a reference of its own, so the loop exists for as long as run is
        // executing on it.
        VSmartPtr<VRunLoop> loop = m_loop;
        m_thread = std::thread([loop] { (void)loop->run(); });
        // The namespace is entered on the loop's thread, since setns affects no other. The
        // connection is created there too and later started there.
        onLoop([&] {
            entered = enterNamespace(space);
            VSmartPtr<KTHyperSettings> settings = newObject<KTHyperSettings>();
            // Both sides must hold the same key, so it is a constant and not generated for each
            // side.
            const uint8_t key[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
            settings->cryptKey = VData::dataWithBytes(key, sizeof key);
            settings->localTCPEnabled = localTCP;
            // The viewer names the machine it wants to reach. The agent side passes null as the
            // target and is found under the name "M-SRV".
            m_connection = newObject<KTHyperConnection>(VString::stringWithCString(token.c_str()), tunnels,
                VSTR("hub-session"), viewer ? VSTR("VIEWER-1") : VSTR("M-SRV"), viewer ? VSTR("M-SRV") : nullptr,
                settings, nullptr);
            m_connection->establishedSignal().addMemberListener(this, &Side::onEstablished);
            m_connection->failedSignal().addMemberListener(this, &Side::onFailed);
        });
    }
    ~Side() override
    {
        // The connection is dropped on its own thread while the loop still runs. With the loop
        // stopped first, onLoop would wait forever for a task that nobody executes.
        onLoop([&] { dropConnection(); });
        m_loop->stop();
        m_thread.join();
    }
    bool start()
    {
        bool started = false;
        // Returns once start has been accepted, not once the connection is up. The outcome arrives
        // later through onEstablished or onFailed.
        onLoop([&] { started = m_connection->start(m_loop).m_code == 0; });
        return started;
    }
    // Stays 0 until the streams exist, so nonzero doubles as the sign of success. The value is
    // atomic because the benchmark thread polls it while the loop's thread sets it.
    int32_t mode() const { return m_mode.load(); }
    bool failed() const { return m_failed.load(); }

    bool entered = false;

private:
    // Runs the function on the loop's thread and waits for it.
    void onLoop(std::function<void()> function)
    {
        // The lock, the condition and the flag live on the caller's stack, so this function must
        // not return before the task is done. It must not be called from the loop's own thread
        // either, which would then wait for itself.
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        VSmartPtr<Task> task = newObject<Task>([&] {
            function();
            // Notifying while the lock is held keeps the waiter from returning, and destroying the
            // condition variable, before notify_all has finished with it.
            std::lock_guard<std::mutex> locker(lock);
            done = true;
            finished.notify_all();
        });
        m_loop->performSelector(VSelectorWithTarget::create(task.get(), &Task::run, task), false);
        std::unique_lock<std::mutex> locker(lock);
        finished.wait(locker, [&] { return done; });
    }
    // The streams are kept as an owner keeps them: dropping them closes the
    // connection, which would cut the other side's set-up short.
    void onEstablished(KTHyperConnection* connection, VSmartPtr<VInputStream> input, VSmartPtr<VOutputStream> output)
    {
        m_input = input;
        m_output = output;
        // Set after the streams are stored, so whoever sees a nonzero mode knows that this side
        // already holds them.
        m_mode = connection->mode();
    }
    void onFailed(KTHyperConnection*, int32_t) { m_failed = true; }
    void dropConnection()
    {
        if (!m_connection)
            return;
        // The listeners go first, so that closing the connection cannot call back into a side that
        // is being destroyed.
        m_connection->establishedSignal().removeTarget(this);
        m_connection->failedSignal().removeTarget(this);
        m_connection = nullptr;
        m_input = nullptr;
        m_output = nullptr;
    }

    VSmartPtr<VRunLoop> m_loop;
    std::thread m_thread;
    VSmartPtr<KTHyperConnection> m_connection;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VOutputStream> m_output;
    std::atomic<int32_t> m_mode { 0 };
    std::atomic<bool> m_failed { false };
};

// Shared by our set-ups and libnice's, so each set-up in the process meets under a number not used
// before.
int g_tokens = 0;

// Start to established on both sides, in seconds; negative when the set-up
// failed or took another mode.
double ourSetup(Topology& net, int32_t expectedMode)
{
    std::string token = "tok-bench-" + std::to_string(++g_tokens);
    // Entry points only where the mode is TCP's.
    bool localTCP = expectedMode == 1;
    // Both sides are built before the clock starts, so creating threads and entering namespaces is
    // not part of the time.
    VSmartPtr<Side> agent = newObject<Side>(net.host(), net.tunnels(), token, false, localTCP);
    VSmartPtr<Side> viewer = newObject<Side>(net.viewer(), net.tunnels(), token, true, localTCP);
    if (!agent->entered || !viewer->entered) {
        fprintf(stderr, "could not enter the namespaces\n");
        return -1;
    }
    auto begin = std::chrono::steady_clock::now();
    if (!agent->start() || !viewer->start()) {
        fprintf(stderr, "could not start\n");
        return -1;
    }
    // Ends as soon as both sides have a mode or either has failed, so a failure does not use up
    // the 60 seconds.
    bool ended = waitFor([&] {
        return (agent->mode() && viewer->mode()) || agent->failed() || viewer->failed();
    }, 60);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The mode tells which path was taken: 2 for the direct one, 3 for the relay and 1 for TCP. If
    // 2 is expected and the relay took over, both report 3 and the run counts as failed, so the
    // time of a fallback is never recorded as that of the direct path.
    if (!ended || agent->mode() != expectedMode || viewer->mode() != expectedMode) {
        fprintf(stderr, "ended %d, modes %d and %d, failed %d and %d\n", int(ended), agent->mode(), viewer->mode(),
            int(agent->failed()), int(viewer->failed()));
        return -1;
    }
    return seconds;
}

void setupOurs(benchmark::State& state, int32_t mode, const std::string& internetRules, bool oneNAT = false)
{
    Topology& net = topology(oneNAT);
    if (!net.ready) {
        state.SkipWithError(("needs root and the namespace tools: " + net.failure).c_str());
        return;
    }
    // Set before the loop and cleared after it, because the topology is shared and rules left
    // behind would change the benchmarks that follow.
    net.setInternetRules(internetRules);
    double total = 0;
    for (auto _ : state) {
        double seconds = ourSetup(net, mode);
        if (seconds < 0) {
            state.SkipWithError("the set-up did not reach its mode");
            break;
        }
        total += seconds;
        state.SetIterationTime(seconds);
    }
    net.setInternetRules("");
    // The mean time expressed in round trips: 10 set-ups taking 0.5 s in all average 0.05 s, which
    // at 20 ms gives 2.5. The test avoids dividing by zero when no iteration completed.
    if (state.iterations() > 0)
        state.counters["round_trips"] = total / double(state.iterations()) / (kRoundTripMs / 1000.0);
}

void HyperSetupVUDP(benchmark::State& state)
{
    setupOurs(state, 2, "");
}

// Every datagram between the two NATs dropped: the hello fails after its
// limit and the relay carries the session.
void HyperSetupRelay(benchmark::State& state)
{
    // The rule sits in the forward chain of "inet", so it catches datagrams passing through
    // between the NATs. Those addressed to the service itself take the input path and still
    // arrive, which leaves discovery and the relay working.
    setupOurs(state, 3,
        "table ip drops {\n chain forward {\n  type filter hook forward priority 0;\n"
        "  meta l4proto udp drop\n }\n}\n");
}

// Both behind one NAT with UDP dropped on its way out: both sides first
// wait out discovery's limit, then the viewer connects to the entry point.
void HyperSetupTCP(benchmark::State& state)
{
    // Needs no extra rules in "inet", since the second topology already blocks UDP at its single
    // NAT.
    setupOurs(state, 1, "", true);
}

// MARK: - libnice

// A blocking tunnel-server stream for the ICE agents' offer and answer.
class Signal {
public:
    // Connects, introduces itself and blocks until the service sends "peerinfo"; ok is true only
    // after that. The socket belongs to the calling thread's namespace, so enterNamespace must
    // have been called on it before.
    Signal(int port, const std::string& token, bool viewer)
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, kService, &address.sin_addr);
        if (connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        VSmartPtr<VMutableDictionary> info = message("request", "clientinfo");
        info->setObjectForKey(VString::stringWithCString(token.c_str()), VSTR("token"));
        info->setObjectForKey(viewer ? VSTR("VIEWER-1") : VSTR("M-SRV"), VSTR("machineuid"));
        if (viewer)
            info->setObjectForKey(VSTR("M-SRV"), VSTR("targetmachineuid"));
        ok = send(info.get()) && readUntil("peerinfo");
    }
    ~Signal()
    {
        if (m_socket >= 0)
            close(m_socket);
    }
    // Wraps the text in a list of one string, which is the form receiveText takes apart on the
    // other side.
    bool sendText(const std::string& text, bool request)
    {
        VSmartPtr<VMutableDictionary> body = message(request ? "request" : "response", "candidates");
        body->setObjectForKey(VArray::arrayWithObject(VString::stringWithCString(text.c_str()).get()),
            VSTR("candidates"));
        return send(body.get());
    }
    // A closed stream, a missing list and an entry of another type all give an empty string, so
    // the caller has one case to test.
    std::string receiveText()
    {
        VSmartPtr<VDictionary> body = readUntil("candidates");
        VSmartPtr<VArray> list = body ? body->objectForKeyAsArray(VSTR("candidates")) : nullptr;
        VString* text = list && list->count() ? vCast<VString>(list->rawObjectAtIndex(0)) : nullptr;
        return text ? std::string(text->UTF8String()) : std::string();
    }

    bool ok = false;

private:
    static VSmartPtr<VMutableDictionary> message(const char* type, const char* name)
    {
        VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
        dictionary->setObjectForKey(VString::stringWithCString(type), VSTR("type"));
        dictionary->setObjectForKey(VString::stringWithCString(name), VSTR("message"));
        return dictionary;
    }
    // Repeats until the full length has been moved, since a stream may take or deliver less per
    // call. A closed peer (0) and an error both end it with false. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a signal that would end the process.
    bool all(void* bytes, size_t length, bool write)
    {
        char* at = static_cast<char*>(bytes);
        while (length > 0) {
            ssize_t n = write ? ::send(m_socket, at, length, MSG_NOSIGNAL) : recv(m_socket, at, length, 0);
            if (n <= 0)
                return false;
            at += n;
            length -= size_t(n);
        }
        return true;
    }
    // A message is four length bytes, lowest first, followed by the property list. A body of 300
    // bytes (0x012C) is announced as 2C 01 00 00.
    bool send(const VDictionary* dictionary)
    {
        VSmartPtr<VMutableData> body = VPropertyListWriter::dataWithPropertyList(dictionary);
        uint32_t length = uint32_t(body->length());
        uint8_t head[4] = { uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24) };
        return all(head, 4, true) && all(const_cast<uint8_t*>(body->bytes()), body->length(), true);
    }
    // Reads message after message and drops those with another name, so the service may send other
    // things in between. It blocks for as long as the stream stays open without the wanted
    // message.
    VSmartPtr<VDictionary> readUntil(const char* name)
    {
        for (;;) {
            uint8_t head[4];
            if (!all(head, 4, false))
                return nullptr;
            uint32_t length = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16
                | uint32_t(head[3]) << 24;
            // Refuses bodies over 1 MiB before allocating, so a stream that has lost its framing
            // ends here instead of asking for up to 4 GiB.
            if (length > (1u << 20))
                return nullptr;
            std::string body(length, '\0');
            if (!all(body.data(), length, false))
                return nullptr;
            VSmartPtr<VObject> root = VPropertyList::propertyListWithBytes(body.data(), length);
            VDictionary* dictionary = vCast<VDictionary>(root.get());
            VSmartPtr<VString> got = dictionary ? dictionary->objectForKeyAsString(VSTR("message")) : nullptr;
            if (got && got->compareCString(name) == 0)
                return VSmartPtr<VDictionary>(dictionary);
        }
    }

    int m_socket = -1;
};

// What one agent's threads share: the callbacks set flags and times on the main loop's thread, the
// agent's own thread waits on changed, and the benchmark reads the results after joining.
struct IceSide {
    std::mutex lock;
    std::condition_variable changed;
    bool gathered = false;
    bool ready = false;
    bool failed = false;
    bool connected = false;
    std::chrono::steady_clock::time_point connectedAt;
    std::chrono::steady_clock::time_point readyAt;
    std::chrono::steady_clock::time_point gatheredAt;
    std::chrono::steady_clock::time_point answeredAt;
};

void onGathered(NiceAgent*, guint, gpointer data)
{
    IceSide* side = static_cast<IceSide*>(data);
    // The flag changes under the lock, so iceAgent cannot miss the notification between testing
    // the flag and going to sleep.
    std::lock_guard<std::mutex> locker(side->lock);
    side->gatheredAt = std::chrono::steady_clock::now();
    side->gathered = true;
    side->changed.notify_all();
}

void onState(NiceAgent*, guint, guint, guint state, gpointer data)
{
    IceSide* side = static_cast<IceSide*>(data);
    std::lock_guard<std::mutex> locker(side->lock);
    // Ready counts as working too, so connectedAt is set even if the connected state was never
    // reported by itself.
    bool working = state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY;
    if (!side->connected && working)
        side->connectedAt = std::chrono::steady_clock::now();
    // The flags only ever go from false to true, and each time is taken on the first change. A
    // component that changes state again keeps its first times.
    side->connected = side->connected || working;
    if (!side->ready && state == NICE_COMPONENT_STATE_READY)
        side->readyAt = std::chrono::steady_clock::now();
    side->ready = side->ready || state == NICE_COMPONENT_STATE_READY;
    side->failed = side->failed || state == NICE_COMPONENT_STATE_FAILED;
    side->changed.notify_all();
}

// Attached so that the agent reads its sockets from the main context. No payload is sent here, so
// there is nothing to handle.
void onReceive(NiceAgent*, guint, guint, guint, gchar*, gpointer) { }

// One ICE agent in its namespace: gathers with the STUN server, sends its
// description (the controlled side answers after it has the offer), and
// runs until the component is ready.
void iceAgent(const std::string& space, int port, const std::string& token, bool viewer, bool aggressive,
    bool quickChecks, IceSide* side)
{
    if (!enterNamespace(space)) {
        side->failed = true;
        return;
    }
    // A context of its own keeps the two agents of an iteration apart. The pump thread is created
    // after the namespace was entered and so inherits it, which the agent's network work on that
    // thread depends on.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread pump([loop] { g_main_loop_run(loop); });
    NiceAgent* agent = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245,
        aggressive ? NICE_AGENT_OPTION_NONE : NICE_AGENT_OPTION_REGULAR_NOMINATION);
    // The viewer controls and the other side is controlled, so the two never have to settle a role
    // conflict. Port mapping and TCP candidates are off, which leaves the UDP candidates that
    // compare with our direct path.
    g_object_set(agent, "stun-server", kService, "stun-server-port", 3478, "controlling-mode", viewer ? TRUE : FALSE,
        "upnp", FALSE, "ice-tcp", FALSE, NULL);
    // The first retransmission of a check after one round trip instead of
    // the agent's default 200 ms.
    if (quickChecks)
        g_object_set(agent, "stun-initial-timeout", guint(kRoundTripMs), NULL);
    // Connected before gathering begins, so neither signal can fire unnoticed.
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(onGathered), side);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(onState), side);
    guint stream = nice_agent_add_stream(agent, 1);
    nice_agent_attach_recv(agent, stream, 1, context, onReceive, nullptr);
    Signal signal(port, token, viewer);
    // Gathering starts only after the constructor above has met the other side through the
    // service. If that failed, nothing is gathered and the wait below ends at once.
    bool gathering = signal.ok && nice_agent_gather_candidates(agent, stream);
    {
        std::unique_lock<std::mutex> locker(side->lock);
        side->changed.wait_for(locker, std::chrono::seconds(20), [&] { return side->gathered || !gathering; });
    }
    std::string remote;
    if (gathering && side->gathered) {
        gchar* description = nice_agent_generate_local_sdp(agent);
        std::string own = description ? description : "";
        g_free(description);
        // The two sides act in opposite order. The viewer sends its offer before it listens, and
        // the other side answers after reading it, so they never both wait for the other to speak.
        if (viewer) {
            signal.sendText(own, true);
            remote = signal.receiveText();
        } else {
            remote = signal.receiveText();
            signal.sendText(own, false);
        }
    }
    side->answeredAt = std::chrono::steady_clock::now();
    // The parser returns the number of remote candidates it added, so 0 is as useless as an error:
    // there would be nothing to check against.
    if (remote.empty() || nice_agent_parse_remote_sdp(agent, remote.c_str()) <= 0) {
        std::lock_guard<std::mutex> locker(side->lock);
        side->failed = true;
    } else {
        std::unique_lock<std::mutex> locker(side->lock);
        // If neither state comes within 30 seconds, both flags stay false and the benchmark treats
        // the missing ready as a failure.
        side->changed.wait_for(locker, std::chrono::seconds(30), [&] { return side->ready || side->failed; });
    }
    // The loop is stopped and its thread joined before anything is released, so no callback can
    // run on a freed agent or on a side that the caller has already left behind.
    g_main_loop_quit(loop);
    pump.join();
    g_object_unref(agent);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

// Regular nomination (the agent's default) or aggressive nomination, the
// latter also with checks retransmitted after one round trip.
void HyperSetupLibnice(benchmark::State& state, bool aggressive, bool quickChecks)
{
    Topology& net = topology();
    if (!net.ready) {
        state.SkipWithError(("needs root and the namespace tools: " + net.failure).c_str());
        return;
    }
    double total = 0;
    double ready = 0;
    for (auto _ : state) {
        std::string token = "tok-ice-" + std::to_string(++g_tokens);
        IceSide agent;
        IceSide viewer;
        // The clock starts before the threads do, so this time includes entering the namespace,
        // creating the agent and meeting through the service.
        auto begin = std::chrono::steady_clock::now();
        // Both sides live on this stack frame and the threads hold plain pointers to them, so the
        // joins must come before the iteration ends. They also make the results readable without
        // the lock.
        std::thread a(iceAgent, net.host(), net.tcpPort, token, false, aggressive, quickChecks, &agent);
        std::thread v(iceAgent, net.viewer(), net.tcpPort, token, true, aggressive, quickChecks, &viewer);
        a.join();
        v.join();
        if (!agent.ready || agent.failed || !viewer.ready || viewer.failed) {
            state.SkipWithError("the ICE agents did not become ready");
            break;
        }
        // Each side's time ends when its component had a working pair
        // (connected), the first moment it could carry the session; ready
        // comes once every other pair has been checked or given up.
        auto since = [&](std::chrono::steady_clock::time_point at) {
            return std::chrono::duration<double>(at - begin).count();
        };
        // The set-up is over when the slower side can carry data: 90 ms on one side and 110 ms on
        // the other count as 110 ms.
        double seconds = std::max(since(agent.connectedAt), since(viewer.connectedAt));
        ready += std::max(since(agent.readyAt), since(viewer.readyAt));
        if (getenv("KT_BENCH_HYPER_PHASES"))
            fprintf(stderr, "gathered %.0f/%.0f ms, described %.0f/%.0f ms, connected %.0f/%.0f ms, ready %.0f/%.0f ms\n",
                since(agent.gatheredAt) * 1000, since(viewer.gatheredAt) * 1000, since(agent.answeredAt) * 1000,
                since(viewer.answeredAt) * 1000, since(agent.connectedAt) * 1000, since(viewer.connectedAt) * 1000,
                since(agent.readyAt) * 1000, since(viewer.readyAt) * 1000);
        total += seconds;
        state.SetIterationTime(seconds);
    }
    if (state.iterations() > 0) {
        state.counters["round_trips"] = total / double(state.iterations()) / (kRoundTripMs / 1000.0);
        state.counters["ready_ms"] = ready / double(state.iterations()) * 1000;
    }
}

}

// Manual time is used because the benchmark thread mostly sleeps while other threads do the work,
// and because building and removing the endpoints should not count.
BENCHMARK(HyperSetupVUDP)->Name("HyperSetup:Ours")->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HyperSetupLibnice, regular, false, false)
    ->Name("HyperSetup:libnice-regular")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HyperSetupLibnice, aggressive, true, false)
    ->Name("HyperSetup:libnice-aggressive")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
// The two flags are aggressive and quickChecks, in that order, so this variant differs from the
// one above only in its first retransmission time.
BENCHMARK_CAPTURE(HyperSetupLibnice, quick, true, true)
    ->Name("HyperSetup:libnice-quick")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
// Run once, since each set-up first has to wait out a time limit before it falls back.
BENCHMARK(HyperSetupRelay)
    ->Name("HyperSetupRelay:Ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(HyperSetupTCP)->Name("HyperSetupTCP:Ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
