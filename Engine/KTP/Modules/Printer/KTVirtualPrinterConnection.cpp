/*
 * Feeds the driver's byte stream, one asynchronous read at a time, through a state machine that
 * turns it into log text or a print job for the server's listeners. readNext starts a read and
 * readCompleted hands its bytes to receive, which appends them to m_buffer, parses and compacts;
 * then the next read starts. A complete job moves the state to kDone, and the read after it, or
 * the end of the stream, leads to end, which cancels the socket and leaves the server's list.
 * m_mutex guards the state but is let go around fireJob and removeConnection.
 */
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterConnection.h"

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterServer.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VGUID.h"
#include "foundation/io/VInputStreamAsyncReader.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/text/VString.h"

#include <cstring>

namespace {

constexpr char kModule[] = "VirtualPrinterSR";
// Unread bytes move to the front of the buffer once this many have been
// taken, so a long stream neither grows the buffer without end nor moves it
// at every read.
constexpr uint64_t kCompactThreshold = 64 * 1024;

uint32_t readU32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

uint64_t readU64(const uint8_t* bytes) { return uint64_t(readU32(bytes)) | uint64_t(readU32(bytes + 4)) << 32; }

// A zero-terminated UTF-8 field; the whole field when it holds no zero. Null
// for bytes that are not UTF-8.
VSmartPtr<VString> fieldString(const uint8_t* bytes, uint64_t length)
{
    // A 42-byte field that begins with "Doc" and a zero gives a length of 3; one that begins with
    // a zero gives 0.
    const void* end = std::memchr(bytes, 0, length);
    uint64_t used = end ? uint64_t(static_cast<const uint8_t*>(end) - bytes) : length;
    return VString::stringWithBytes(bytes, used, kVStringEncodingUTF8);
}

// The tags are the format's letters read as a little-endian number: the bytes 58 50 53 00, "XPS",
// become 0x535058.
enum : uint32_t {
    kFormatXPS = 0x535058,
    kFormatXDF = 0x464458,
    kFormatPDF = 0x464450,
    kFormatPS = 0x5350,
};

}

KTVirtualPrinterConnection::KTVirtualPrinterConnection(
    const VSmartPtr<KTVirtualPrinterServer>& server, const VSmartPtr<VSocket>& socket)
    : m_server(server)
    , m_socket(socket)
    , m_buffer(VMutableData::data())
{
    // Without a server the limit stays 0, so a job with any payload is dropped at its header.
    if (m_server) {
        m_platformTag = m_server->driverPlatformTag();
        m_maxJobLength = m_server->maxJobLength();
    }
    if (m_socket) {
        m_stream = VSocketInputStream::create(m_socket);
        m_reader = newObject<VInputStreamAsyncReader>();
    }
}

KTVirtualPrinterConnection::~KTVirtualPrinterConnection()
{
    // A read in progress targets m_readBuffer and m_readCount, so it has to stop before they go
    // away.
    if (m_reader)
        m_reader->stop();
}

void KTVirtualPrinterConnection::start() { readNext(); }

void KTVirtualPrinterConnection::stop()
{
    VMutexLocker locker(m_mutex);
    if (m_reader)
        m_reader->stop();
    // A stopped connection reads no more and so never leaves the list
    // itself; it lets go of the server, which holds it until the next start.
    VSmartPtr<KTVirtualPrinterServer> server = m_server;
    // The local reference outlives the unlock below, so if it is the last one the server is
    // destroyed without the lock held. With m_server null and m_ended set, a later start reads
    // nothing.
    m_server = nullptr;
    m_ended = true;
    locker.unlock();
}

KTVirtualPrinterConnection::State KTVirtualPrinterConnection::state()
{
    VMutexLocker locker(m_mutex);
    return m_state;
}

void KTVirtualPrinterConnection::readNext()
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VRunLoop> runLoop = m_server ? m_server->runLoop() : nullptr;
    if (!m_reader || !runLoop || m_ended)
        return;
    // The reader gets pointers into this object, and one buffer serves each read in turn, so the
    // next read may start only after receive has taken the bytes of the last.
    m_reader->start(m_stream, runLoop, m_readBuffer, kReadLength, &m_readCount,
        vNetListener<int32_t>(this, &KTVirtualPrinterConnection::readCompleted));
}

void KTVirtualPrinterConnection::readCompleted(int32_t result)
{
    // end takes this connection off the server's list, which may drop the last other reference;
    // this one keeps the object alive until the method returns.
    VSmartPtr<KTVirtualPrinterConnection> protectedThis(this);
    VMutexLocker locker(m_mutex);
    if (result == kVResultEOF || m_state == kDone) {
        // An unfinished job goes with the connection, without a word.
        locker.unlock();
        end();
        return;
    }
    if (result < 0 || m_readCount == 0)
        return;
    // receive takes the lock itself, and deliverJob lets go of a single hold, so a hold kept here
    // would stay in force while the job's listeners run.
    uint64_t count = m_readCount;
    locker.unlock();
    if (!receive(m_readBuffer, count)) {
        end();
        return;
    }
    readNext();
}

void KTVirtualPrinterConnection::end()
{
    VSmartPtr<KTVirtualPrinterConnection> protectedThis(this);
    VMutexLocker locker(m_mutex);
    m_ended = true;
    if (m_reader)
        m_reader->stop();
    VSmartPtr<VSocket> socket = m_socket;
    locker.unlock();
    if (socket)
        socket->cancel();
    locker.relock();
    // Read afresh after the cancel, since stop may have cleared m_server in the meantime; then
    // there is no list to leave.
    VSmartPtr<KTVirtualPrinterServer> server = m_server;
    locker.unlock();
    if (server)
        server->removeConnection(this);
}

bool KTVirtualPrinterConnection::receive(const uint8_t* bytes, uint64_t length)
{
    VMutexLocker locker(m_mutex);
    if (m_state == kDone)
        return true;
    m_buffer->appendBytes(bytes, length);
    // deliverJob reads its payload in place from m_buffer, so compact may move the bytes only once
    // parse is done.
    bool keep = parse();
    compact();
    return keep;
}

void KTVirtualPrinterConnection::compact()
{
    if (m_position == m_buffer->length()) {
        m_buffer->setLength(0);
        m_position = 0;
    } else if (m_position >= kCompactThreshold && m_position * 2 >= m_buffer->length()) {
        // Twice the position must reach the length, so a move never copies more bytes than it
        // drops: with 70,000 taken of 100,000, 30,000 move; with 70,000 taken of 200,000, nothing
        // moves yet.
        m_buffer->deleteBytesInRange(0, m_position);
        m_position = 0;
    }
}

// A state that needs a set number of bytes takes nothing and returns true until they are there, so
// a field may be split over reads anywhere. m_position moves only by what available has confirmed
// and so never passes the buffer's end.
bool KTVirtualPrinterConnection::parse()
{
    for (;;) {
        switch (m_state) {
        case kHandshake: {
            if (available() < 8)
                return true;
            uint32_t version = readU32(front());
            uint32_t tag = readU32(front() + 4);
            m_position += 8;
            if (version == kDriverVersion && tag == m_platformTag) {
                m_state = kCommand;
                break;
            }
            // The state stays kHandshake, so the next eight bytes are tried as a new handshake.
            logMessage(kModule, nullptr, 1, "invalid ktvpd driver version.");
            if (m_server)
                m_server->fireError(int32_t(version), int32_t(kDriverVersion));
            break;
        }
        case kCommand: {
            if (available() < 4)
                return true;
            uint32_t command = readU32(front());
            m_position += 4;
            // An unknown command is skipped: the state stays and the next four bytes are read as a
            // command.
            if (command == kJobCommand) {
                logMessage(kModule, nullptr, 2, "job came.");
                m_state = kHeader;
            } else if (command == kLogCommand) {
                logMessage(kModule, nullptr, 2, "log came.");
                m_state = kLog;
            }
            break;
        }
        case kHeader: {
            if (available() < kHeaderLength)
                return true;
            std::memcpy(m_header, front(), kHeaderLength);
            m_position += kHeaderLength;
            m_payloadLength = readU32(m_header + 8);
            // Tested before the payload is awaited, so a length above the limit never reserves
            // memory.
            if (m_payloadLength > m_maxJobLength) {
                logMessage(kModule, nullptr, 1, "job of %u bytes is above the limit of %llu bytes, dropped",
                    unsigned(m_payloadLength), static_cast<unsigned long long>(m_maxJobLength));
                m_state = kDone;
                return false;
            }
            m_state = kPrinterName;
            break;
        }
        case kPrinterName: {
            if (available() < kPrinterNameLength)
                return true;
            std::memcpy(m_printerName, front(), kPrinterNameLength);
            m_position += kPrinterNameLength;
            m_state = kPayload;
            // The payload gathers in one block from here on.
            uint64_t wanted = m_buffer->length() + m_payloadLength;
            // If 1,400 bytes arrive at once, handshake, command, header and name take 638 and
            // leave 762 of the payload. For a payload of 10,000 a block of 10,762 is reserved and
            // the 762 are copied, which must happen before m_buffer and m_position change, as
            // front depends on both.
            if (available() < m_payloadLength && m_buffer->capacity() < wanted) {
                VSmartPtr<VMutableData> grown = VMutableData::dataWithCapacity(available() + m_payloadLength);
                grown->appendBytes(front(), available());
                m_buffer = grown;
                m_position = 0;
            }
            break;
        }
        case kPayload: {
            if (available() < m_payloadLength)
                return true;
            const uint8_t* payload = front();
            m_position += m_payloadLength;
            // Set before delivery because deliverJob lets go of the lock: a receive in that window
            // then leaves m_buffer alone.
            m_state = kDone;
            deliverJob(payload, m_payloadLength);
            return true;
        }
        case kLog: {
            // Log text carries no length, so what each receive brings goes out as one piece and
            // the state stays kLog.
            VSmartPtr<VString> text = VString::stringWithBytes(front(), available(), kVStringEncodingUTF8);
            m_position = m_buffer->length();
            if (m_server)
                m_server->fireLog(text);
            return true;
        }
        case kDone:
            return true;
        }
    }
}

// Expects the lock to be held exactly once. The header fields used here adjoin from 18 on: name
// for 42 bytes, description at 60 for 402, format tag at 462, identifier at 466 for 16, and the
// value at 482, ending at 486.
void KTVirtualPrinterConnection::deliverJob(const uint8_t* payload, uint64_t length)
{
    uint32_t formatTag = readU32(m_header + 462);
    VSmartPtr<VMutableDictionary> data = VMutableDictionary::dictionary();
    VSmartPtr<VString> format;
    switch (formatTag) {
    case kFormatXPS:
        format = VString::stringWithCString("XPS");
        data->setObjectForKey(VData::dataWithBytes(payload, length), VString::stringWithCString("XPS"));
        break;
    case kFormatXDF: {
        format = VString::stringWithCString("XPS+PDF");
        // u64 n, n bytes XPS, u64 m, m bytes PDF, all inside the payload.
        uint64_t xpsLength = length >= 8 ? readU64(payload) : ~uint64_t(0);
        uint64_t rest = length >= 8 ? length - 8 : 0;
        // The tests run in this order so that each subtraction stays above zero and the second
        // length is read only when it lies inside the payload. With 30 bytes and an XPS part of
        // 10, rest is 22, the PDF length sits at 18 and may be at most 4, and the PDF starts at
        // 26.
        if (xpsLength > rest || rest - xpsLength < 8 || readU64(payload + 8 + xpsLength) > rest - xpsLength - 8) {
            logMessage(kModule, nullptr, 1, "XPS+PDF job whose parts overrun its %llu bytes, dropped",
                static_cast<unsigned long long>(length));
            return;
        }
        uint64_t pdfLength = readU64(payload + 8 + xpsLength);
        data->setObjectForKey(VData::dataWithBytes(payload + 8, xpsLength), VString::stringWithCString("XPS"));
        data->setObjectForKey(
            VData::dataWithBytes(payload + 16 + xpsLength, pdfLength), VString::stringWithCString("PDF"));
        break;
    }
    case kFormatPDF:
        format = VString::stringWithCString("PDF");
        data->setObjectForKey(VData::dataWithBytes(payload, length), VString::stringWithCString("PDF"));
        break;
    case kFormatPS:
        format = VString::stringWithCString("PS");
        data->setObjectForKey(VData::dataWithBytes(payload, length), VString::stringWithCString("PS"));
        break;
    default:
        // An unknown tag still makes a job, with an empty dictionary, so the listeners hear of it.
        format = VString::stringWithCString("UNDEFINED");
        break;
    }
    VSmartPtr<VString> description = fieldString(m_header + 60, 402);
    VSmartPtr<KTVirtualPrinterJob> job = newObject<KTVirtualPrinterJob>(VSmartPtr<VDictionary>(data.get()),
        readU32(m_header), VGUID::GUIDWithHalves(readU64(m_header + 466), readU64(m_header + 474)), format,
        description, fieldString(m_header + 18, 42), readU32(m_header + 482), m_header[17] != 0);
    VSmartPtr<VString> printerName = fieldString(m_printerName, kPrinterNameLength);
    logMessage(kModule, nullptr, 2, "job successfully accepted: %s.",
        description && description->UTF8String() ? description->UTF8String() : "");
    // The listeners run without the connection's lock: they may take their
    // own locks and send.
    VSmartPtr<KTVirtualPrinterServer> server = m_server;
    // The locker in receive still counts on its hold, so the lock must be taken again before
    // returning.
    m_mutex.unlock();
    if (server)
        server->fireJob(printerName, job);
    m_mutex.lock();
}

