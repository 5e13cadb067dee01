#pragma once

#include "testing/viewer/VTestRemoteViewer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ktptest {

// The "FILE" channel of the test viewer, over an authenticated
// RemoteViewer (not owned, which must outlive it): the host's shares, and
// whole files and folder trees sent into a folder of the host (a receive
// session there) or fetched from the host into a local folder (a send
// session there). Both directions carry the same stream of item messages:
// the totals, then depth first one item per file, folder or link, a file's
// bytes in pieces, a level up after each folder's last item and the finish.
// The channel's fixed-width messages are coded here, apart from the
// product's coder. Blocking calls with deadlines on the caller's thread,
// one at a time; failures are kept by the viewer (RemoteViewer::failure).
//
// Nothing is overwritten on either side: an item whose name is already
// taken ends the transfer. What the host sends is built only inside the
// local folder: names with a slash, ".", ".." or nothing are refused, and so
// is a level up above the folder.
class ViewerFiles {
public:
    static constexpr int64_t kChannel = 17;
    // A piece of file data the viewer sends, as the host sends its own.
    static constexpr size_t kPieceLength = 65536;
    // A message from the host is at most this long.
    static constexpr int64_t kMaximumMessage = 8 << 20;
    // Folders nest at most this deep in what the viewer sends or builds.
    static constexpr int kMaximumDepth = 256;

    // Share flags of the host's list.
    static constexpr int32_t kShareReadable = 1;
    static constexpr int32_t kShareWritable = 2;
    static constexpr int32_t kShareHome = 16;

    struct Share {
        std::string name;
        // The path in normal form, which requests name.
        std::string path;
        int32_t flags = 0;
        std::string configuredPath;
    };

    // Totals of a transfer, as the host announces them and as the viewer
    // counts what it sends.
    struct Totals {
        int64_t bytes = 0;
        int64_t files = 0;
        int64_t folders = 0;
        int64_t links = 0;
    };

    explicit ViewerFiles(RemoteViewer& viewer);

    // Opens the channel and exchanges the hello for the host's capabilities,
    // which must list the sessions of both directions.
    bool open(double seconds = 30);
    bool isOpen() const { return m_open; }
    bool shares(std::vector<Share>* list, double seconds = 30);
    // Sends the local file or folder (with everything inside) into the
    // host's folder; true once the host answered the finish with success.
    bool send(const std::string& local, const std::string& remoteFolder, double seconds = 120);
    // Fetches the host's file or folder into the local folder, which must
    // exist; true once the host finished the session. A stall, when given,
    // runs once the request has left and before anything is read, as a
    // viewer that stops reading for a while (its time counts).
    bool fetch(const std::string& remote, const std::string& localFolder, double seconds = 120,
        const std::function<void()>& stall = nullptr);

    // The status and path of the last failure the host answered (0 and
    // empty when the last failure was not the host's answer).
    int64_t status() const { return m_status; }
    const std::string& statusPath() const { return m_statusPath; }
    // The totals of the last transfer: counted before a send, announced by
    // the host for a fetch.
    const Totals& totals() const { return m_totals; }

private:
    using Clock = std::chrono::steady_clock;

    struct Message {
        uint8_t type = 0;
        int64_t number = 0;
        Bytes fields;
    };

    bool sendMessage(uint8_t type, int64_t number, const Bytes& fields);
    bool nextMessage(Message* message, Clock::time_point deadline);
    // The next message of the number; a status there is the host's
    // failure unless it is 0.
    bool nextAnswer(int64_t number, Message* message, Clock::time_point deadline);
    bool hostFailed(const Message& status, const std::string& what);

    bool count(const std::string& path, int depth, Totals* totals);
    bool sendItem(const std::string& path, const std::string& name, int64_t number, int depth);

    RemoteViewer& m_viewer;
    bool m_open = false;
    int64_t m_nextNumber = 1;
    int64_t m_status = 0;
    std::string m_statusPath;
    Totals m_totals;
};

}
