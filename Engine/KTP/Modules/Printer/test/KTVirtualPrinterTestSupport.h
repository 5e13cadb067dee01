/*
 * Lets a test play the driver's side of the virtual-printer socket and record what the server
 * makes of it. A test opens the host's /tmp, attaches a Listener to the server, connects with
 * connectDriver and sends byte blocks with writeAll. The blocks come from handshake, command and
 * DriverJob, and concat joins them in sending order, the handshake ahead of any job. Listener
 * callbacks store what they get under one mutex for the test to look at afterwards.
 */
#pragma once

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterJob.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterServer.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace printertest {

using Bytes = std::vector<uint8_t>;

inline void appendU32(Bytes& bytes, uint32_t value)
{
    // Lowest byte first, whatever the host's order: 0x5050 becomes 50 50 00 00.
    for (int i = 0; i < 4; ++i)
        bytes.push_back(uint8_t(value >> (8 * i)));
}

inline Bytes handshake(uint32_t version = 2, uint32_t tag = 0x58534F)
{
    Bytes bytes;
    appendU32(bytes, version);
    appendU32(bytes, tag);
    return bytes;
}

inline Bytes command(uint32_t value)
{
    Bytes bytes;
    appendU32(bytes, value);
    return bytes;
}

// A job as the driver writes it after the handshake: command, header,
// printer name, payload.
struct DriverJob {
    // The defaults describe a complete job, so a test sets just the fields it is about.
    uint32_t number = 17;
    uint32_t formatTag = 0x464450;
    std::string name = "Quarterly report";
    std::string jobDescription = "3 pages";
    std::string printer = "Kantoro_Printer";
    Bytes payload;
    // When set, the name field is filled to its end without a zero byte.
    bool fullName = false;

    // A declared length of -1 is the payload's.
    Bytes bytes(int64_t declaredLength = -1) const
    {
        // The fixed part is 4 bytes of command, 486 of header and 140 of printer name, so the
        // payload starts at byte 630 of the job. The header fields are copied in host byte order,
        // which matches appendU32 on a little-endian machine.
        Bytes out = command(0x5050);
        Bytes header(486, 0);
        // A declared length of zero or more goes into the header as given while the whole payload
        // is still sent, so a test can make the two disagree: a payload of 10 bytes with 4
        // declared still sends 10.
        uint32_t length = declaredLength < 0 ? uint32_t(payload.size()) : uint32_t(declaredLength);
        std::memcpy(&header[0], &number, 4);
        std::memcpy(&header[8], &length, 4);
        header[17] = 1;
        // The name field is 42 bytes, 18 to 59. A normal name is cut at 41 so that byte 59 stays
        // zero; the full name fills all 42 and runs straight into the description at byte 60.
        if (fullName)
            std::memset(&header[18], 'n', 42);
        else
            std::memcpy(&header[18], name.data(), std::min<size_t>(name.size(), 41));
        // The description field is 402 bytes, 60 to 461, and its last byte is kept zero in the
        // same way.
        std::memcpy(&header[60], jobDescription.data(), std::min<size_t>(jobDescription.size(), 401));
        std::memcpy(&header[462], &formatTag, 4);
        uint64_t first = 0x0123456789ABCDEFull, second = 0xFEDCBA9876543210ull;
        std::memcpy(&header[466], &first, 8);
        std::memcpy(&header[474], &second, 8);
        uint32_t value = 7;
        std::memcpy(&header[482], &value, 4);
        out.insert(out.end(), header.begin(), header.end());
        Bytes printerField(140, 0);
        // At most 139 of the 140 bytes are filled, so the printer name stays zero-terminated.
        std::memcpy(printerField.data(), printer.data(), std::min<size_t>(printer.size(), 139));
        out.insert(out.end(), printerField.begin(), printerField.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
};

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// What a virtual-printer server's listeners heard.
class Listener : public VObject {
    V_OBJECT(Listener, VObject)
public:
    void job(VSmartPtr<VString> printerName, VSmartPtr<KTVirtualPrinterJob> job)
    {
        std::lock_guard<std::mutex> lock(mutex);
        printers.push_back(printerName ? printerName->UTF8String() : "(null)");
        jobs.push_back(job);
        // Raised after both lists have grown, so a test may wait on the count without the mutex
        // and find the job there. Reading the lists themselves still needs the mutex.
        ++jobCount;
    }
    void log(VSmartPtr<VString> text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        logs.push_back(text ? text->UTF8String() : "(null)");
    }
    void error(int32_t version, int32_t expected)
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back({ version, expected });
    }
    void attach(KTVirtualPrinterServer* server)
    {
        server->addJobListener(this, &Listener::job);
        server->addLogListener(this, &Listener::log);
        server->addErrorListener(this, &Listener::error);
    }

    std::mutex mutex;
    std::vector<std::string> printers;
    std::vector<VSmartPtr<KTVirtualPrinterJob>> jobs;
    std::vector<std::string> logs;
    std::vector<std::pair<int32_t, int32_t>> errors;
    std::atomic<int> jobCount { 0 };
};

// The host root and its /tmp reachable by the printing system's user.
inline void openHostTmp()
{
    chmod(VHostSettings::root().c_str(), 0755);
    // An existing folder makes this fail harmlessly. The mode given here is subject to the umask,
    // so the chmod that follows sets it exactly, for a new folder as for an old one.
    mkdir(hostPath("/tmp").c_str(), 0755);
    chmod(hostPath("/tmp").c_str(), 0755);
}

// A driver connection of this process to the virtual-printer socket; -1 on
// failure.
inline int connectDriver()
{
    int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = hostPath("/tmp/sktvp");
    // The address was zeroed and one byte is held back, so the path stays terminated. The caller
    // owns the returned descriptor and closes it.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

inline bool writeAll(int descriptor, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A stream socket may take part of the data: if 600 of 1000 bytes go out, the next round
        // sends the last 400 from offset 600. MSG_NOSIGNAL turns a closed peer into an error
        // result, where SIGPIPE would end the test process.
        ssize_t n = send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

}
