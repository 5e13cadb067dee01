/*
 * Plays the viewer's end of the printer channel: it writes the viewer's messages, reads the host's
 * and takes a print job from its create request to its close. Incoming bytes pass through next(),
 * which strips the length prefix, and then parse(), which fills a HostMessage for open() and
 * receiveJob() to act on. Messages the viewer starts take their number from m_number, while
 * answers repeat the number of the message they answer. The order is startSession() or its
 * equivalent, then open(), then receiveJob() once per job. Failures are recorded on the shared
 * RemoteViewer, and a host error also stays in m_errorCode and m_errorText.
 */
#include "testing/viewer/VTestViewerPrinter.h"

#include "testing/ktp/VTestKTPViewer.h"

#include <chrono>

namespace ktptest {

namespace {

// Longer messages than this are refused before anything is allocated: a
// chunk of job data is at most 256 KiB.
constexpr int64_t kMaxMessage = 4 << 20;
// Bounds a whole job's document at 536,870,912 bytes. kMaxMessage limits one message only, so
// without this a long run of valid chunks could grow the document without end.
constexpr size_t kMaxDocument = size_t(512) << 20;
constexpr size_t kMaxCapabilities = 1024;

// The five bytes that begin every message: head(kDevices, 1) gives 02 01 00 00 00.
Bytes head(uint8_t type, int32_t number) { return concat({ Bytes { type }, u32le(uint32_t(number)) }); }

// A forward-only cursor over one message. It holds a reference, so the message must outlive it.
// Each read checks the bytes left before it takes them, and parse() gives up at the first read
// that fails, so the position after a failure doesn't matter.
class Reader {
public:
    explicit Reader(const Bytes& bytes)
        : m_bytes(bytes)
    {
    }
    bool u8(uint8_t* value)
    {
        if (m_position >= m_bytes.size())
            return false;
        *value = m_bytes[m_position++];
        return true;
    }
    bool int32(int32_t* value)
    {
        // The position must not pass the end, or this unsigned subtraction would wrap to a huge
        // number and let the read through.
        if (m_bytes.size() - m_position < 4)
            return false;
        *value = int32_t(readU32le(m_bytes.data() + m_position));
        m_position += 4;
        return true;
    }
    bool varint(int64_t* value) { return readVarint(m_bytes, &m_position, value); }
    bool raw(int64_t count, Bytes* value)
    {
        // Compares the count with what is left instead of adding it to the position, a sum that a
        // huge count could overflow. A count of 0 succeeds and gives empty bytes.
        if (count < 0 || uint64_t(count) > m_bytes.size() - m_position)
            return false;
        value->assign(m_bytes.begin() + long(m_position), m_bytes.begin() + long(m_position + size_t(count)));
        m_position += size_t(count);
        return true;
    }
    bool string(std::string* value)
    {
        int64_t count = 0;
        Bytes bytes;
        // The count is checked by raw() before anything is copied, so a string that claims more
        // than the message holds fails and leaves the value as it was.
        if (!varint(&count) || !raw(count, &bytes))
            return false;
        value->assign(bytes.begin(), bytes.end());
        return true;
    }
    size_t left() const { return m_bytes.size() - m_position; }

private:
    const Bytes& m_bytes;
    size_t m_position = 0;
};

}

namespace printermessages {

Bytes clientCaps(int32_t number) { return head(kClientCaps, number); }

Bytes devices(int32_t number, const std::vector<std::pair<int32_t, std::string>>& printers)
{
    Bytes message = concat({ head(kDevices, number), u32le(uint32_t(printers.size())) });
    // Printer (7, "A") becomes 07 00 00 00, then 02 (the zigzag form of length 1), 41, and 00 for
    // the empty data. The printer count before the records is a fixed four bytes, not a varint.
    for (const auto& [id, name] : printers)
        message = concat({ message, u32le(uint32_t(id)), varint(int64_t(name.size())), text(name), varint(0) });
    return message;
}

Bytes driverStatusRequest(int32_t number) { return head(kDriverStatusRequest, number); }

// The number is that of the create request being answered, and the job id is the one the host must
// then quote in its data and close messages. receiveJob() sends status 0 to accept.
Bytes createReply(int32_t number, int32_t status, int32_t jobID)
{
    return concat({ head(kCreateReply, number), u32le(uint32_t(status)), u32le(uint32_t(jobID)) });
}

// The reply's one field is required but carries nothing.
Bytes writeReply(int32_t number) { return concat({ head(kWriteReply, number), u32le(0) }); }

Bytes closeReply(int32_t number) { return head(kCloseReply, number); }

// Reads the type and number, then the fields that type calls for. It writes into the caller's
// struct as it goes and resets nothing, so pass a fresh HostMessage, and don't use its fields
// after false.
bool parse(const Bytes& message, HostMessage* parsed)
{
    Reader reader(message);
    if (!reader.u8(&parsed->type) || !reader.int32(&parsed->number))
        return false;
    switch (parsed->type) {
    case kServerCaps: {
        int64_t count = 0;
        // Every value takes a byte at least.
        if (!reader.varint(&count) || count < 0 || uint64_t(count) > reader.left() || uint64_t(count) > kMaxCapabilities)
            return false;
        // The count is already held to the bytes left and to 1024, so this allocates at most 8 KiB
        // whatever the message claims.
        parsed->values.resize(size_t(count));
        for (int64_t& value : parsed->values) {
            if (!reader.varint(&value))
                return false;
        }
        break;
    }
    case kDriverStatus:
    case kInstallResult:
        if (!reader.varint(&parsed->value))
            return false;
        break;
    case kCreateJob: {
        int64_t flags = 0;
        if (!reader.varint(&flags))
            return false;
        // Bit 0 announces a format and bit 1 a name, and the strings follow in that order. Flags 3
        // reads both, 2 reads only the name, and 0 reads none.
        parsed->hasFormat = flags & 1;
        parsed->hasName = flags & 2;
        if ((parsed->hasFormat && !reader.string(&parsed->format)) || (parsed->hasName && !reader.string(&parsed->name)))
            return false;
        break;
    }
    case kJobData: {
        int64_t length = 0;
        // A negative offset is refused here, which lets receiveJob() cast it to unsigned and
        // compare it with the document's size.
        if (!reader.int32(&parsed->jobID) || !reader.varint(&parsed->offset) || parsed->offset < 0
            || !reader.varint(&length) || !reader.raw(length, &parsed->chunk))
            return false;
        break;
    }
    case kCloseJob:
        if (!reader.int32(&parsed->jobID))
            return false;
        break;
    case kError:
        if (!reader.int32(&parsed->code) || !reader.string(&parsed->text))
            return false;
        break;
    default:
        return false;
    }
    // Leftover bytes mean the fields were not laid out as assumed, so the message is refused
    // rather than half understood.
    return reader.left() == 0;
}

}

using namespace printermessages;

ViewerPrinter::ViewerPrinter(RemoteViewer& viewer, int64_t channel)
    : m_viewer(viewer)
    , m_channel(channel)
{
}

// Takes one message off the channel: a zigzag varint length, then that many bytes. The prefix is
// read byte by byte because its own length is known only when a byte without the high bit arrives.
bool ViewerPrinter::next(Bytes* message, double seconds)
{
    Viewer* session = m_viewer.session();
    if (!session)
        return m_viewer.fail("not connected");
    uint64_t raw = 0;
    for (int shift = 0;; shift += 7) {
        Bytes byte;
        // Shifts run 0, 7, up to 63, so a prefix has ten bytes at most; an eleventh would shift
        // past the 64 bits of raw.
        if (shift > 63 || !session->receiveChannelBytes(m_channel, 1, &byte, seconds))
            return m_viewer.fail("the printer channel ended");
        raw |= uint64_t(byte[0] & 0x7f) << shift;
        if (!(byte[0] & 0x80))
            break;
    }
    // Undoes the zigzag: raw 10 gives 5 ^ 0 = 5, and raw 9 gives 4 ^ -1 = -5. Negative and zero
    // lengths are then refused, as a message has at least its type and number.
    int64_t length = int64_t(raw >> 1) ^ -int64_t(raw & 1);
    if (length <= 0 || length > kMaxMessage)
        return m_viewer.fail("a printer message of " + std::to_string(length) + " bytes");
    message->clear();
    if (!session->receiveChannelBytes(m_channel, size_t(length), message, seconds))
        return m_viewer.fail("the printer channel ended inside a message");
    return true;
}

bool ViewerPrinter::startSession(RemoteViewer& viewer, double seconds)
{
    Viewer* session = viewer.session();
    if (!session)
        return viewer.fail("not connected");
    if (!session->sendRecord(10, {}))
        return viewer.fail("cannot send");
    // The switch comes after record 10 and before record 40, so record 40 is the first one sent in
    // multiplexed mode.
    session->setMultiplexed(true);
    Record record;
    if (!session->sendRecord(40,
            concat({ Viewer::string("Linux"), Viewer::string("1.0.0"), Viewer::numberList({}), Viewer::string(""),
                Viewer::numberList({ 62 }) })))
        return viewer.fail("cannot send");
    return viewer.nextRecord(41, &record, seconds);
}

bool ViewerPrinter::open(const std::vector<std::pair<int32_t, std::string>>& printers, double seconds)
{
    auto start = std::chrono::steady_clock::now();
    if (!m_viewer.session())
        return m_viewer.fail("not connected");
    if (!m_viewer.openChannel(m_channel, "PRINTER", seconds))
        return false;
    if (!m_viewer.sendMessage(m_channel, clientCaps(m_number++)))
        return m_viewer.fail("cannot send");
    // Waits for the host's capabilities before offering printers, passing over other well-formed
    // messages. The clock started before the channel was opened, and messages passed over don't
    // restart it.
    for (;;) {
        Bytes message;
        HostMessage parsed;
        if (!next(&message, seconds - secondsSince(start)))
            return false;
        if (!parse(message, &parsed))
            return m_viewer.fail("a malformed printer message");
        if (parsed.type == kError) {
            m_errorCode = parsed.code;
            m_errorText = parsed.text;
            return m_viewer.fail("the printer channel failed: " + std::to_string(parsed.code) + " " + parsed.text);
        }
        if (parsed.type == kServerCaps)
            break;
    }
    return m_viewer.sendMessage(m_channel, devices(m_number++, printers)) || m_viewer.fail("cannot send");
}

// Follows one job through create, data and close, answering each step. On false the job may hold a
// part of the document, so use it only after true.
bool ViewerPrinter::receiveJob(Job* job, double seconds)
{
    auto start = std::chrono::steady_clock::now();
    bool created = false;
    *job = Job();
    for (;;) {
        Bytes message;
        HostMessage parsed;
        if (!next(&message, seconds - secondsSince(start)))
            return false;
        if (!parse(message, &parsed))
            return m_viewer.fail("a malformed printer message");
        switch (parsed.type) {
        case kError:
            m_errorCode = parsed.code;
            m_errorText = parsed.text;
            return m_viewer.fail("the printer channel failed: " + std::to_string(parsed.code) + " " + parsed.text);
        case kCreateJob:
            // One job at a time: the host sends a job's data only once its
            // create request is answered.
            if (created)
                return m_viewer.fail("a second job before the first closed");
            created = true;
            // Counted up before use, so the first job gets 1, and the count goes on across calls.
            job->id = ++m_lastJobID;
            job->format = parsed.hasFormat ? parsed.format : "";
            job->name = parsed.hasName ? parsed.name : "";
            if (!m_viewer.sendMessage(m_channel, createReply(parsed.number, 0, job->id)))
                return m_viewer.fail("cannot send");
            break;
        case kJobData:
            if (!created || parsed.jobID != job->id)
                return m_viewer.fail("data of job " + std::to_string(parsed.jobID) + ", not of the job created");
            // Chunks must join up exactly: after chunks of 100 and 50 bytes the next must say
            // offset 150. A gap, a repeat or a swapped pair ends the call.
            if (uint64_t(parsed.offset) != job->document.size())
                return m_viewer.fail("a chunk at " + std::to_string(parsed.offset) + " after "
                    + std::to_string(job->document.size()) + " bytes");
            // The document never exceeds kMaxDocument, so the subtraction cannot wrap, as a sum of
            // both sizes might.
            if (parsed.chunk.size() > kMaxDocument - job->document.size())
                return m_viewer.fail("a document of more than " + std::to_string(kMaxDocument) + " bytes");
            job->document.insert(job->document.end(), parsed.chunk.begin(), parsed.chunk.end());
            if (!m_viewer.sendMessage(m_channel, writeReply(parsed.number)))
                return m_viewer.fail("cannot send");
            break;
        case kCloseJob:
            if (!created || parsed.jobID != job->id)
                return m_viewer.fail("a close of job " + std::to_string(parsed.jobID) + ", not of the job created");
            // Returns as soon as the close is answered, leaving whatever follows on the channel
            // for the next call.
            return m_viewer.sendMessage(m_channel, closeReply(parsed.number)) || m_viewer.fail("cannot send");
        // Capabilities, driver status and install results may arrive between a job's messages;
        // they are read off and need no answer here.
        default:
            break;
        }
    }
}

}
