#pragma once

#include "testing/viewer/VTestRemoteViewer.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ktptest {

// The "PRINTER" channel of the test viewer. The viewer offers printers of
// its own; the host then registers its virtual printer, and each document
// printed to it comes as a PDF job: a create request that the viewer answers
// with the job's id, the document in chunks, each answered before the next
// comes, and a close. Blocking calls with deadlines on the viewer's session,
// one caller at a time; no threads of its own.
class ViewerPrinter {
public:
    static constexpr int64_t kChannel = 12;

    struct Job {
        int32_t id = 0;
        std::string format;
        // Empty when the host sent no name.
        std::string name;
        Bytes document;
    };

    explicit ViewerPrinter(RemoteViewer& viewer, int64_t channel = kChannel);

    // Multichannel and the viewer's information for a session that opens
    // no video (openVideo does both).
    static bool startSession(RemoteViewer& viewer, double seconds = 30);
    // Opens the channel, trades capabilities and offers the printers (id,
    // name). Needs an authenticated session in multichannel.
    bool open(const std::vector<std::pair<int32_t, std::string>>& printers, double seconds = 30);
    // Waits for the next job and takes it to its close; the job's id is the
    // viewer's own count from 1.
    bool receiveJob(Job* job, double seconds = 60);

    // The host's error message, when one ended a call.
    int32_t errorCode() const { return m_errorCode; }
    const std::string& errorText() const { return m_errorText; }

private:
    bool next(Bytes* message, double seconds);

    RemoteViewer& m_viewer;
    int64_t m_channel;
    int32_t m_number = 0;
    int32_t m_lastJobID = 0;
    int32_t m_errorCode = 0;
    std::string m_errorText;
};

// The channel's messages as the viewer writes and reads them: each is
// [u8 type][int32 number] and its fields, all little-endian: int32, zigzag
// varints, and strings and data as a varint count and the bytes.
namespace printermessages {

constexpr uint8_t kClientCaps = 0;
constexpr uint8_t kServerCaps = 1;
constexpr uint8_t kDevices = 2;
constexpr uint8_t kDriverStatusRequest = 3;
constexpr uint8_t kDriverStatus = 4;
constexpr uint8_t kInstallDriver = 5;
constexpr uint8_t kInstallResult = 6;
constexpr uint8_t kCreateJob = 10;
constexpr uint8_t kCreateReply = 11;
constexpr uint8_t kJobData = 20;
constexpr uint8_t kWriteReply = 21;
constexpr uint8_t kCloseJob = 30;
constexpr uint8_t kCloseReply = 31;
constexpr uint8_t kError = 100;

Bytes clientCaps(int32_t number);
// One device record per printer: id, name and no data.
Bytes devices(int32_t number, const std::vector<std::pair<int32_t, std::string>>& printers);
Bytes driverStatusRequest(int32_t number);
Bytes createReply(int32_t number, int32_t status, int32_t jobID);
Bytes writeReply(int32_t number);
Bytes closeReply(int32_t number);

// A message of the host, its fields by type: the capability values (1), the
// status or result (4, 6: value), the format and name of a create request
// (10), the job, offset and chunk of job data (20), the job of a close (30),
// the code and text of an error (100).
struct HostMessage {
    uint8_t type = 0;
    int32_t number = 0;
    std::vector<int64_t> values;
    int64_t value = 0;
    bool hasFormat = false;
    bool hasName = false;
    std::string format;
    std::string name;
    int32_t jobID = 0;
    int64_t offset = 0;
    Bytes chunk;
    int32_t code = 0;
    std::string text;
};

// False on a message cut short, one with bytes after its last field, a
// count past what it holds, or a type the host does not send.
bool parse(const Bytes& message, HostMessage* parsed);

}

}
