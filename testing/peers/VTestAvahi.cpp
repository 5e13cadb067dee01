/*
 * Starts a private message bus and then a discovery daemon, each from a configuration written into
 * the folder. The order matters: the bus address goes into the environment first, the bus must
 * have made its socket before the daemon starts, and the daemon's log then tells when it is ready.
 * Destruction undoes this in reverse.
 */
#include "testing/peers/VTestAvahi.h"

#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/peers/VTestCertificates.h"

#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

VTestAvahi::VTestAvahi(const std::string& folder)
    : m_folder(folder)
{
    makeTestFolders(folder);
    std::string socket = folder + "/bus";
    m_busAddress = "unix:path=" + socket;
    std::ofstream(folder + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>system</type>\n  <listen>"
        << m_busAddress
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
           "    <allow send_type=\"method_call\"/>\n    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
    std::ofstream(folder + "/avahi-daemon.conf")
        << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\nratelimit-interval-usec=0\n"
           "[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-addresses=yes\n";
    // Remembers whether the variable was set at all, since an empty value and an unset one are
    // restored differently.
    const char* saved = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    m_hadBusAddress = saved != nullptr;
    if (saved)
        m_savedBusAddress = saved;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_busAddress.c_str(), 1);
    m_bus = std::make_unique<VTestPeerProcess>(
        std::vector<std::string> { "dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork", "--nopidfile" },
        folder + "/bus.log");
    struct stat info {};
    // If the socket file does not appear in time, no daemon is started: ready stays false and log
    // answers an empty string.
    if (!waitUntil([&] { return stat(socket.c_str(), &info) == 0; }, 20.0))
        return;
    // The daemon's pid file and socket live in its run folder: a private
    // mount gives each test's daemon its own.
    mkdir("/run/avahi-daemon", 0755);
    // The shell receives the configuration path as $0, so the path needs no quoting inside the
    // script. The exec puts the daemon in the shell's place, leaving no shell between it and its
    // starter.
    m_daemon = std::make_unique<VTestPeerProcess>(
        std::vector<std::string> { "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f \"$0\" --no-drop-root --no-chroot "
            "--no-rlimits",
            folder + "/avahi-daemon.conf" },
        folder + "/avahi.log");
    m_ready = waitUntil([&] { return log().find("Server startup complete") != std::string::npos; }, 30.0);
}

VTestAvahi::~VTestAvahi()
{
    // The daemon goes before the bus it is connected to.
    m_daemon.reset();
    m_bus.reset();
    if (m_hadBusAddress)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", m_savedBusAddress.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

std::string VTestAvahi::log() const
{
    return m_daemon ? m_daemon->log() : std::string();
}

bool VTestAvahi::enterPrivateNetwork()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    return runTestCommand({ "ip", "link", "set", "lo", "up" }) == 0;
}
