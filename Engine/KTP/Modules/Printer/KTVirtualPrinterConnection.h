#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class KTVirtualPrinterServer;
class VInputStream;
class VInputStreamAsyncReader;
class VSocket;

// One connection of the printer driver to the virtual-printer socket. It reads
// the driver's stream in pieces of at most 1,400 bytes on the server's run
// loop and parses it:
//   handshake  u32 version (2), u32 platform tag (the system's)
//   command    u32: 0x5050 "PP" a job, 0x474F4C "LOG" log text
//   job        486-byte header, 140-byte printer name, payload of the
//              header's length; then the connection is done
//   log text   every further byte, until the driver closes
// All integers are little-endian. The server's listeners hear of bad
// handshakes, log text and finished jobs on the run loop. A job longer than
// the server's limit ends the connection. The connection holds the server;
// the server's connection list holds the connection until it ends.
//
// Received bytes are kept in one buffer that is read from a moving position,
// so a large job is not copied once per read.
class KTVirtualPrinterConnection : public VObject {
    V_OBJECT(KTVirtualPrinterConnection, VObject)
public:
    static constexpr uint64_t kReadLength = 1400;
    static constexpr uint64_t kHeaderLength = 486;
    static constexpr uint64_t kPrinterNameLength = 140;
    static constexpr uint32_t kDriverVersion = 2;
    static constexpr uint32_t kJobCommand = 0x5050;
    static constexpr uint32_t kLogCommand = 0x474F4C;

    enum State { kHandshake, kCommand, kHeader, kPrinterName, kPayload, kLog, kDone };

    // A null socket makes a connection that only parses what receive is given.
    KTVirtualPrinterConnection(const VSmartPtr<KTVirtualPrinterServer>& server, const VSmartPtr<VSocket>& socket);
    ~KTVirtualPrinterConnection() override;

    // Starts the first read on the server's run loop.
    void start();
    // Stops reading; the connection stays listed.
    void stop();

    // Appends the bytes of one read and parses what it can. Answers false when
    // the connection must end (a job above the limit).
    bool receive(const uint8_t* bytes, uint64_t length);
    State state();

private:
    void readNext();
    void readCompleted(int32_t result);
    // Leaves the server's list, stops reading and closes the socket.
    void end();
    bool parse();
    void deliverJob(const uint8_t* payload, uint64_t length);
    uint64_t available() const { return m_buffer->length() - m_position; }
    const uint8_t* front() const { return m_buffer->bytes() + m_position; }
    void compact();

    VMutexInlineRec m_mutex;
    VSmartPtr<KTVirtualPrinterServer> m_server;
    VSmartPtr<VSocket> m_socket;
    VSmartPtr<VInputStream> m_stream;
    VSmartPtr<VInputStreamAsyncReader> m_reader;
    uint8_t m_readBuffer[kReadLength];
    uint64_t m_readCount = 0;
    VSmartPtr<VMutableData> m_buffer;
    uint64_t m_position = 0;
    State m_state = kHandshake;
    uint32_t m_platformTag = 0;
    uint64_t m_maxJobLength = 0;
    uint32_t m_payloadLength = 0;
    uint8_t m_header[kHeaderLength] = {};
    uint8_t m_printerName[kPrinterNameLength] = {};
    bool m_ended = false;
};
