/*
 * Plays the viewer's side of a session over TCP: it signs in through a key exchange, opens the
 * video, input and clipboard channels, and decodes frames into pixels. A test calls connect or
 * adopt, then one of the authenticating methods, then openVideo, and after that openInput or
 * openClipboard, which need the display openVideo found. Set-up travels in numbered records
 * awaited by nextRecord; channel traffic is a byte stream of length-prefixed messages made of
 * tagged fields, sent by sendMessage and read by nextMessage. Failures go through fail, which
 * keeps the first reason for the test to show.
 */
#include "testing/viewer/VTestRemoteViewer.h"

#include "testing/codecs/KTPVVSTestDecoder.h"
#include "testing/ktp/VTestKTPCrypt.h"
#include "testing/ktp/VTestKTPViewer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace ktptest {

namespace {

// Channel numbers are this side's choice: openChannel sends the number together with the channel's
// name, and the server has to answer with the same number.
constexpr int64_t kVideoChannel = 3;
// nextRecord takes this type as a refusal, whichever record it is waiting for.
constexpr int64_t kRecordError = 101;
// The video channel's messages this viewer speaks.
constexpr int64_t kClientHello = 0;
constexpr int64_t kServerInfo = 1;
constexpr int64_t kClientInfo = 2;
constexpr int64_t kDisplayInfo = 3;
constexpr int64_t kStartVideo = 4;
constexpr int64_t kMediaType = 6;
constexpr int64_t kFrameData = 7;
constexpr int64_t kFrameAck = 8;
constexpr int64_t kVideoError = 9;
constexpr int64_t kFrameMarker = 14;
constexpr int64_t kCodecVVS = 1;
// The input channel's messages this viewer speaks.
constexpr int64_t kInputChannel = 4;
constexpr int64_t kInputClientCaps = 0;
constexpr int64_t kInputServerCaps = 1;
constexpr int64_t kInputMouse = 2;
constexpr int64_t kInputUnicode = 4;
constexpr int64_t kInputSetDisplay = 7;
// The clipboard channel's messages this viewer speaks.
constexpr int64_t kClipboardChannel = 5;
constexpr int64_t kClipboardClientCaps = 0;
constexpr int64_t kClipboardServerCaps = 1;
constexpr int64_t kClipboardPromises = 2;
constexpr int64_t kClipboardDataRequest = 3;
constexpr int64_t kClipboardData = 4;
constexpr int64_t kClipboardStatus = 5;
constexpr const char* kPlainTextType = "public.utf8-plain-text";
// Longer messages than this are refused before anything is allocated.
constexpr int64_t kMaxVideoMessage = 64 << 20;
// Bounds what the decoder is asked to hold: a square of this side at four bytes a pixel is already
// 1 GiB.
constexpr int32_t kMaxSide = 16384;
constexpr size_t kSessionTokenLength = 64;

// The order x, y, width, height is also the one openVideo reads back, where fields 2 and 3 of the
// display's bounds are its size.
Bytes rect(int64_t x, int64_t y, int64_t width, int64_t height)
{
    return concat({ tagged::varintField(0, x), tagged::varintField(1, y), tagged::varintField(2, width),
        tagged::varintField(3, height) });
}

}

// The steady clock does not jump when the system time is set, so the deadlines built on it hold.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

namespace tagged {

// The first match wins, and null means the field is absent. The pointer reaches into the vector
// and lasts only while that is alive and unchanged. The kind is not compared, so the caller reads
// the member that fits the kind it expects.
const Field* find(const std::vector<Field>& fields, int64_t number)
{
    for (const Field& field : fields) {
        if (field.number == number)
            return &field;
    }
    return nullptr;
}

// A field starts with a tag of its number times eight plus its kind. Kind 0 is an integer, so
// field 3 has the tag 24, which parse splits again into 24 >> 3 = 3 and 24 & 7 = 0.
Bytes varintField(int64_t field, int64_t value) { return concat({ varint(field * 8), varint(value) }); }

// The value's bytes are copied in the machine's own order, and parse copies them back the same
// way. Field 2 gets the tag 2 * 8 + 2 = 18.
Bytes doubleField(int64_t field, double value)
{
    Bytes bytes(8);
    memcpy(bytes.data(), &value, 8);
    return concat({ varint(field * 8 + 2), bytes });
}

Bytes floatField(int64_t field, float value)
{
    Bytes bytes(4);
    memcpy(bytes.data(), &value, 4);
    return concat({ varint(field * 8 + 1), bytes });
}

Bytes textField(int64_t field, const std::string& value)
{
    return concat({ varint(field * 8 + 4), varint(int64_t(value.size())), text(value) });
}

// The inner record is opaque to parse, which hands it over as bytes; whoever needs its fields
// calls parse again on those.
Bytes nestedField(int64_t field, const Bytes& record)
{
    return concat({ varint(field * 8 + 6), varint(int64_t(record.size())), record });
}

// Splits a record into its fields without descending into nested ones. It appends to the vector,
// and on a malformed record the fields read so far stay there, so the result counts only when this
// answers true.
bool parse(const Bytes& record, std::vector<Field>* fields)
{
    size_t position = 0;
    while (position < record.size()) {
        int64_t tag = 0;
        if (!readVarint(record, &position, &tag) || tag < 0)
            return false;
        Field field;
        field.number = tag >> 3;
        field.kind = int(tag & 7);
        switch (field.kind) {
        case 0:
            if (!readVarint(record, &position, &field.integer))
                return false;
            break;
        case 1: {
            float value = 0;
            // Comparing against what is left keeps the copy inside the record when it is cut off
            // in the middle of a value.
            if (record.size() - position < 4)
                return false;
            memcpy(&value, record.data() + position, 4);
            field.real = value;
            position += 4;
            break;
        }
        case 2:
            if (record.size() - position < 8)
                return false;
            memcpy(&field.real, record.data() + position, 8);
            position += 8;
            break;
        case 3:
        case 4:
        case 6: {
            int64_t length = 0;
            // The length is checked against the bytes left rather than added to the position
            // first, since a huge length could wrap the sum around and pass.
            if (!readVarint(record, &position, &length) || length < 0 || uint64_t(length) > record.size() - position)
                return false;
            field.bytes.assign(record.begin() + long(position), record.begin() + long(position + size_t(length)));
            position += size_t(length);
            break;
        }
        // This kind is complete with its tag, so nothing more is read for it.
        case 5:
            break;
        default:
            return false;
        }
        fields->push_back(std::move(field));
    }
    return true;
}

}

namespace videomessages {

// Field 0 holds the message's type and comes first, the same rule nextMessage holds the server's
// messages to.
Bytes clientHello() { return concat({ tagged::varintField(0, kClientHello), tagged::varintField(1, 0) }); }

// Names VVS as the codec, the one that receiveFrame has a decoder for.
Bytes clientInfo()
{
    return concat({ tagged::varintField(0, kClientInfo), tagged::varintField(1, kCodecVVS), tagged::varintField(2, 0),
        tagged::varintField(3, 0), tagged::varintField(4, 1920), tagged::varintField(5, 1080),
        tagged::varintField(7, 0) });
}

// The rectangle in field 2 starts at 0,0, and the size in field 3 repeats its width and height.
// Callers pass the same size to the decoder, so the three have to change together.
Bytes startVideo(uint32_t display, int32_t width, int32_t height, int64_t mode)
{
    return concat({ tagged::varintField(0, kStartVideo), tagged::varintField(1, display),
        tagged::nestedField(2, rect(0, 0, width, height)),
        tagged::nestedField(3, concat({ tagged::varintField(0, width), tagged::varintField(1, height) })),
        tagged::varintField(4, mode) });
}

// Names no frame, so one of these answers one frame message.
Bytes frameAck()
{
    return concat({ tagged::varintField(0, kFrameAck), tagged::doubleField(1, 0), tagged::doubleField(2, 0),
        tagged::doubleField(3, 0) });
}

}

namespace clipboardmessages {

Bytes clientCaps(bool autoSync)
{
    return concat({ tagged::varintField(0, kClipboardClientCaps), tagged::textField(1, "autoSyncAvailable"),
        tagged::varintField(2, autoSync ? 1 : 0) });
}

// A clipboard record is a run of pairs: the type's name as text in field 0, then its contents as
// bytes in field 1. Promises and requests only name types, so the contents here are the tag 1 * 8
// + 3 = 11 followed by the length 0.
Bytes typesOnly(int64_t message, int64_t transaction, const std::vector<std::string>& types)
{
    Bytes record;
    for (const std::string& type : types)
        record = concat({ record, tagged::textField(0, type), concat({ varint(1 * 8 + 3), varint(0) }) });
    return concat({ tagged::varintField(0, message), tagged::varintField(1, transaction),
        tagged::nestedField(2, record) });
}

Bytes dataRequest(int64_t transaction, const std::vector<std::string>& types)
{
    return typesOnly(kClipboardDataRequest, transaction, types);
}

Bytes promises(int64_t transaction, const std::vector<std::string>& types)
{
    return typesOnly(kClipboardPromises, transaction, types);
}

// The same pairs as in typesOnly, with the real contents after their length. The transaction
// number ties them to the request they answer.
Bytes data(int64_t transaction, const std::vector<std::pair<std::string, std::string>>& types)
{
    Bytes record;
    for (const auto& [type, contents] : types)
        record = concat({ record, tagged::textField(0, type),
            concat({ varint(1 * 8 + 3), varint(int64_t(contents.size())), text(contents) }) });
    return concat({ tagged::varintField(0, kClipboardData), tagged::varintField(1, transaction),
        tagged::nestedField(2, record) });
}

// Pairs belong together by order alone: a type opens an entry and the contents that follow fill
// the latest one. A type without contents keeps an empty string, while contents ahead of the first
// type, or a field of another number or kind, refuse the whole record.
bool parseClipboard(const Bytes& record, std::vector<std::pair<std::string, std::string>>* types)
{
    std::vector<tagged::Field> fields;
    if (!tagged::parse(record, &fields))
        return false;
    for (const tagged::Field& field : fields) {
        if (field.number == 0 && field.kind == 4)
            types->emplace_back(std::string(field.bytes.begin(), field.bytes.end()), "");
        else if (field.number == 1 && field.kind == 3 && !types->empty())
            types->back().second.assign(field.bytes.begin(), field.bytes.end());
        else
            return false;
    }
    return true;
}

}

RemoteViewer::RemoteViewer() = default;

RemoteViewer::~RemoteViewer() { close(); }

// The first reason is kept because the innermost step reports first and knows most; a caller's
// broader message after it changes nothing. The false it returns lets callers report and leave in
// one statement.
bool RemoteViewer::fail(const std::string& why)
{
    if (m_failure.empty())
        m_failure = why;
    return false;
}

// Replaces the reason already kept. The clipboard methods use it after a timeout, where
// nextMessage has noted only that a channel was quiet, to say what was being waited for.
bool RemoteViewer::failInstead(const std::string& why)
{
    m_failure = why;
    return false;
}

// The viewer object goes before the descriptor it works on. The flags are reset because a new
// connection needs its own hello and multichannel set-up, while a session token stays and can be
// given to resumeSession after connecting again.
void RemoteViewer::close()
{
    m_viewer.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_helloDone = false;
    m_multichannel = false;
}

bool RemoteViewer::connect(const std::string& address, int port, double seconds)
{
    close();
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    // The port is checked as a full int, because the cast above would turn 65616 into 80.
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1)
        return fail("bad address " + address + ":" + std::to_string(port));
    // A non-blocking socket makes connect return at once with EINPROGRESS, so that poll below can
    // bound the wait by the caller's seconds.
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return fail("no socket");
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS)
        return fail(std::string("connect: ") + strerror(errno));
    pollfd entry = { m_fd, POLLOUT, 0 };
    int error = 0;
    socklen_t length = sizeof error;
    // A socket becomes writable when the connection fails as well as when it succeeds, so SO_ERROR
    // decides. If poll runs out first, error is still 0 and the message says "timed out".
    if (poll(&entry, 1, int(seconds * 1000)) != 1 || getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0
        || error != 0)
        return fail(std::string("connect: ") + (error ? strerror(error) : "timed out"));
    int on = 1;
    // Small messages such as a click then leave at once instead of waiting for earlier data to be
    // acknowledged.
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_viewer = std::make_unique<Viewer>(m_fd);
    m_address = address;
    m_port = port;
    return true;
}

// Takes over a stream that is already connected; from here on close() closes the descriptor. The
// previous connection ends even when the new descriptor is refused.
bool RemoteViewer::adopt(int descriptor)
{
    close();
    if (descriptor < 0)
        return fail("no stream to adopt");
    m_fd = descriptor;
    m_viewer = std::make_unique<Viewer>(m_fd);
    return true;
}

// Waits for one type of record and drops others on the way: while waiting for 12, an arriving 61
// is lost. An error record ends the wait at once with the server's code and text. Each receive
// gets only the time left, so the whole wait stays near the given seconds. The caller makes sure
// that m_viewer exists.
bool RemoteViewer::nextRecord(int64_t type, Record* record, double seconds)
{
    auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < seconds) {
        if (!m_viewer->receiveRecord(record, seconds - secondsSince(start)))
            return fail("no record " + std::to_string(type) + " from the server");
        if (record->type == type)
            return true;
        if (record->type == kRecordError) {
            m_errorText.clear();
            if (!Viewer::parseError(record->body, &m_errorCode, &m_errorText))
                return fail("a malformed error record");
            return fail("the server refused: " + std::to_string(m_errorCode) + " " + m_errorText);
        }
    }
    return fail("no record " + std::to_string(type) + " in time");
}

bool RemoteViewer::authenticate(const std::string& accessCode, double seconds)
{
    if (!authenticateWith(5, Bytes(accessCode.begin(), accessCode.end()), seconds))
        return false;
    // Kept only once the whole sign-in has worked, so a refused code does not replace a good one.
    m_accessCode = accessCode;
    return true;
}

bool RemoteViewer::resumeSession(const Bytes& token, double seconds)
{
    return authenticateWith(9, token, seconds);
}

bool RemoteViewer::enterUnauthenticated(double seconds) { return authenticateWith(0, {}, seconds); }

bool RemoteViewer::authenticateAsUser(const std::string& login, const std::string& password, double seconds)
{
    // The login travels beside the password in the same encrypted answer, so the server gets both
    // or neither.
    return authenticateWith(6, Bytes(password.begin(), password.end()), seconds, true, Bytes(login.begin(), login.end()));
}

bool RemoteViewer::askTheUser(uint8_t method, double seconds)
{
    // There is no secret and no login to send. Method 8 goes with the file transfer intent; other
    // methods ask for remote control.
    return authenticateWith(method, {}, seconds, true, {}, method == 8 ? 'f' : 'e');
}

// The hello is made once per connection. authenticateWith calls this itself, so a test may call it
// beforehand to look at the stage in between, and the second call just answers true.
bool RemoteViewer::hello()
{
    if (!m_viewer)
        return fail("not connected");
    if (m_helloDone)
        return true;
    if (!m_viewer->hello(1, 4, 0))
        return fail("the hello was not answered");
    m_helloDone = true;
    return true;
}

bool RemoteViewer::authenticateInTheClear(const std::string& accessCode, double seconds)
{
    return authenticateWith(5, Bytes(accessCode.begin(), accessCode.end()), seconds, false);
}

// The sign-in is a fixed row of questions, each of which waits for its answer: 11 and 12 for the
// intent, 13 and 14 for the method and the server's challenge, 17 and 16 for the secret and the
// result, 18 and 19 for encryption. A step sent out of turn would leave nextRecord waiting for a
// type that does not come.
bool RemoteViewer::authenticateWith(uint8_t method, const Bytes& secret, double seconds, bool encrypt,
    const Bytes& login, uint8_t intent)
{
    if (!hello())
        return false;
    Record record;
    // The intent: remote control ('e') or file transfer ('f').
    if (!m_viewer->sendRecord(11, concat({ varint(1), Bytes { intent } })) || !nextRecord(12, &record, seconds))
        return false;
    // The method (none, the access code, or the token of an earlier
    // session) and its secret through the key exchange.
    ViewerDH exchange;
    if (!m_viewer->sendRecord(13, Bytes { method }) || !nextRecord(14, &record, seconds))
        return false;
    if (!exchange.readChallenge(record.body))
        return fail("an unknown key exchange group");
    // Stored before the server has judged the secret, so it is there after a refusal too.
    m_exchangeKey = exchange.key();
    if (!m_viewer->sendRecord(17, exchange.secondAnswer(login, secret)) || !nextRecord(16, &record, seconds))
        return false;
    // The result, then the session's token for a later return.
    if (record.body.size() >= 4) {
        // The result is a signed number with its lowest byte first: F8 FF FF FF is -8.
        int32_t result = int32_t(uint32_t(record.body[0]) | uint32_t(record.body[1]) << 8
            | uint32_t(record.body[2]) << 16 | uint32_t(record.body[3]) << 24);
        if (result != 0) {
            m_errorCode = result;
            // -8 and -11 tell a ban from a service that is only busy.
            const char* meaning = result == -8 ? " (banned)" : result == -11 ? " (busy, try again later)" : "";
            return fail("the server refused: " + std::to_string(result) + meaning);
        }
    }
    // The layout is four bytes of result, one byte that is 1 when a token follows, and 64 bytes of
    // token, so a body with a token has at least 69 bytes. Without one, m_sessionToken keeps its
    // earlier value.
    if (record.body.size() >= 4 + 1 + kSessionTokenLength && record.body[4] == 1)
        m_sessionToken.assign(record.body.begin() + 5, record.body.begin() + 5 + kSessionTokenLength);
    // Records after this point then stay unencrypted in both directions.
    if (!encrypt)
        return true;
    // The start of encryption, answered in the clear.
    if (!m_viewer->sendRecord(18, Bytes { 1 }) || !nextRecord(19, &record, seconds))
        return false;
    // When the test has set this function, it takes over the encryption and the record ciphers
    // below are not installed.
    if (m_transportEncryption)
        return m_transportEncryption() || fail("the transport's encryption did not start");
    // A session key set beforehand takes the place of the one from the exchange.
    Bytes key = m_sessionKey.empty() ? exchange.key() : m_sessionKey;
    // Each direction has its own cipher, because a stream cipher's state moves on with the bytes
    // it handles. The viewer gets plain pointers, so both objects have to stay alive as long as it
    // uses them. They are installed only now, since record 19 still came unencrypted.
    m_out = std::make_unique<RecordStreamCipher>(key, true);
    m_in = std::make_unique<RecordStreamCipher>(key, false);
    m_viewer->setEncryption(m_out.get(), m_in.get());
    return true;
}

// A channel is a stream of bytes without message borders, so the length goes in front; nextMessage
// reads the server's messages by the same rule.
bool RemoteViewer::sendMessage(int64_t channel, const Bytes& message)
{
    return m_viewer->sendPacket(0, channel, concat({ varint(int64_t(message.size())), message }));
}

bool RemoteViewer::sendVideo(const Bytes& message) { return sendMessage(kVideoChannel, message); }

// Video messages go through here rather than straight to nextMessage, so that an error message
// from the server ends any wait with its code and text.
bool RemoteViewer::nextVideo(int64_t* type, Bytes* message, double seconds)
{
    if (!nextMessage(kVideoChannel, type, message, seconds))
        return false;
    if (*type == kVideoError) {
        std::vector<tagged::Field> fields;
        (void)tagged::parse(*message, &fields);
        // The unqualified find resolves to the one in tagged, through the namespace of the
        // vector's element type. The parse before it cannot fail, as nextMessage has already
        // parsed the same bytes.
        const tagged::Field* code = find(fields, 1);
        const tagged::Field* text = find(fields, 2);
        m_errorCode = code ? code->integer : 0;
        m_errorText = text ? std::string(text->bytes.begin(), text->bytes.end()) : "";
        return fail("the video channel failed: " + std::to_string(m_errorCode) + " " + m_errorText);
    }
    return true;
}

bool RemoteViewer::nextMessage(int64_t channel, int64_t* type, Bytes* message, double seconds)
{
    auto start = std::chrono::steady_clock::now();
    // Becomes true only when the wait for a message's length runs out. A stream that ends, or
    // breaks off inside a message, leaves it false, and callers use that to tell a quiet server
    // from a lost one.
    m_timedOut = false;
    uint64_t raw = 0;
    // The prefix has no known size, so it is read byte by byte: seven bits from each, lowest
    // first, with the top bit set while more follow. Ten bytes reach the shift 63, and an eleventh
    // is refused.
    for (int shift = 0;; shift += 7) {
        Bytes byte;
        if (shift > 63)
            return fail("a malformed message length on the channel " + std::to_string(channel));
        if (!m_viewer->receiveChannelBytes(channel, 1, &byte, seconds - secondsSince(start))) {
            // An ended connection answers at once, a quiet one at the
            // deadline (give or take the clock's rounding).
            m_timedOut = secondsSince(start) >= seconds - 0.001;
            if (m_timedOut)
                return fail("no message on the channel " + std::to_string(channel) + " in time");
            return fail("the channel " + std::to_string(channel) + " ended");
        }
        raw |= uint64_t(byte[0] & 0x7f) << shift;
        if (!(byte[0] & 0x80))
            break;
    }
    // The lowest bit carries the sign and the rest the size. The bytes D8 04 give raw = 88 + 4 *
    // 128 = 600 and so a length of 300; a raw value of 1 would be -1.
    int64_t length = int64_t(raw >> 1) ^ -int64_t(raw & 1);
    // Zero is refused as well, since a message has at least its type field.
    if (length <= 0 || length > kMaxVideoMessage)
        return fail("a message of " + std::to_string(length) + " bytes");
    message->clear();
    if (!m_viewer->receiveChannelBytes(channel, size_t(length), message, seconds - secondsSince(start)))
        return fail("the channel ended inside a message");
    std::vector<tagged::Field> fields;
    // The type must be the first field and an integer. Callers rely on this check and do not look
    // at the result when they parse the message again.
    if (!tagged::parse(*message, &fields) || fields.empty() || fields[0].number != 0 || fields[0].kind != 0)
        return fail("a malformed channel message");
    *type = fields[0].integer;
    return true;
}

// The request and its answer are records, because the channel itself does not exist yet. The
// channel is open only when the server repeats its number together with error 0.
bool RemoteViewer::openChannel(int64_t channel, const std::string& name, double seconds)
{
    Record record;
    if (!m_viewer->sendRecord(50, concat({ varint(channel), varint(int64_t(name.size())), text(name) }))
        || !nextRecord(51, &record, seconds))
        return false;
    size_t position = 0;
    int64_t opened = -1;
    int64_t error = -1;
    // The two reads share position, so the channel's number has to be read before the error code.
    if (!readVarint(record.body, &position, &opened) || !readVarint(record.body, &position, &error))
        return fail("a malformed channel answer");
    if (opened != channel || error != 0) {
        m_errorCode = error;
        return fail("the " + name + " channel was refused: " + std::to_string(error));
    }
    return true;
}

bool RemoteViewer::openInput(double seconds)
{
    // The input channel is told which display it acts on, and that number comes from openVideo; 0
    // means that none has been found.
    if (!m_viewer || !m_display)
        return fail("no video");
    if (!openChannel(kInputChannel, "INPUT", seconds))
        return false;
    int64_t type = -1;
    Bytes message;
    if (!sendMessage(kInputChannel, tagged::varintField(0, kInputClientCaps)))
        return fail("cannot send");
    // Messages ahead of the awaited one are dropped. Each of them starts a new wait of the full
    // seconds, so the total can be longer.
    do {
        if (!nextMessage(kInputChannel, &type, &message, seconds))
            return false;
    } while (type != kInputServerCaps);
    if (!sendMessage(kInputChannel, concat({ tagged::varintField(0, kInputSetDisplay), tagged::varintField(1, m_display) })))
        return fail("cannot send");
    return true;
}

bool RemoteViewer::click(double x, double y)
{
    double time = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // A click is two messages at the same point, the button down (1) and then up (0). Leaving out
    // the second would keep the button held on the host.
    for (int64_t buttons : { 1, 0 }) {
        Bytes mouse = concat({ tagged::varintField(0, kInputMouse), tagged::doubleField(1, time),
            tagged::floatField(2, float(x)), tagged::floatField(3, float(y)), tagged::varintField(4, buttons),
            tagged::varintField(5, 0), tagged::floatField(6, 0), tagged::floatField(7, 0) });
        if (!sendMessage(kInputChannel, mouse))
            return fail("cannot send");
        // Only the time stamp moves on by 50 ms; nothing sleeps, and both messages leave back to
        // back.
        time += 0.05;
    }
    return true;
}

// The characters go as one text field and not as key presses, so no keyboard layout is involved on
// this side. True means sent; no answer is awaited.
bool RemoteViewer::typeText(const std::string& characters)
{
    double time = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    Bytes unicode = concat({ tagged::varintField(0, kInputUnicode), tagged::doubleField(1, time),
        tagged::textField(2, characters) });
    return sendMessage(kInputChannel, unicode) || fail("cannot send");
}

bool RemoteViewer::openClipboard(double seconds)
{
    if (!m_viewer || !m_display)
        return fail("no video");
    if (!openChannel(kClipboardChannel, "CLIPBOARD", seconds))
        return false;
    // The capabilities are exchanged before anything else on the channel: this side's go out
    // first, and the loop below then drops what comes ahead of the server's.
    if (!sendMessage(kClipboardChannel, clipboardmessages::clientCaps(true)))
        return fail("cannot send");
    int64_t type = -1;
    Bytes message;
    do {
        if (!nextMessage(kClipboardChannel, &type, &message, seconds))
            return false;
    } while (type != kClipboardServerCaps);
    return true;
}

// Text arrives in two steps: the server promises types under a transaction number, this side asks
// for the plain text of that transaction, and the data comes back with the same number. Promises
// without plain text are passed over and the wait goes on.
bool RemoteViewer::receiveClipboardText(std::string* text, double seconds)
{
    auto start = std::chrono::steady_clock::now();
    int64_t transaction = -1;
    while (secondsSince(start) < seconds) {
        int64_t type = -1;
        Bytes message;
        if (!nextMessage(kClipboardChannel, &type, &message, seconds - secondsSince(start)))
            return m_timedOut ? failInstead("no clipboard text in time") : false;
        std::vector<tagged::Field> fields;
        (void)tagged::parse(message, &fields);
        const tagged::Field* number = find(fields, 1);
        const tagged::Field* record = find(fields, 2);
        std::vector<std::pair<std::string, std::string>> types;
        // Only promises and data must carry a transaction and a readable record. Other messages
        // pass with types left empty, so neither branch below acts on them.
        if ((type == kClipboardPromises || type == kClipboardData)
            && (!number || !record || !clipboardmessages::parseClipboard(record->bytes, &types)))
            return fail("a malformed clipboard message");
        bool hasText = false;
        for (const auto& entry : types)
            hasText = hasText || entry.first == kPlainTextType;
        if (type == kClipboardPromises && hasText) {
            // A newer promise replaces the number, so after promises 7 and 8 the data for 7 is
            // passed over and only that for 8 is taken.
            transaction = number->integer;
            if (!sendMessage(kClipboardChannel, clipboardmessages::dataRequest(transaction, { kPlainTextType })))
                return fail("cannot send");
        } else if (type == kClipboardData && transaction >= 0 && number->integer == transaction) {
            for (const auto& entry : types) {
                if (entry.first == kPlainTextType) {
                    *text = entry.second;
                    return true;
                }
            }
            return fail("clipboard data without text");
        }
    }
    return fail("no clipboard text in time");
}

// Sends only the promise; the text waits in m_offeredText until answerClipboardRequest is called.
// Each offer gets a new number, which tells a late request for an older offer from one for this
// text.
bool RemoteViewer::offerClipboardText(const std::string& text)
{
    m_offeredText = text;
    ++m_clipboardTransaction;
    if (!m_viewer || !sendMessage(kClipboardChannel, clipboardmessages::promises(m_clipboardTransaction, { kPlainTextType })))
        return fail("cannot send");
    return true;
}

bool RemoteViewer::answerClipboardRequest(double seconds)
{
    if (!m_viewer)
        return fail("not connected");
    int64_t transaction = m_clipboardTransaction;
    auto start = std::chrono::steady_clock::now();
    // The loop goes on after a request is answered, because the server's status is what ends it. A
    // repeated request is answered again, and messages of other transactions are skipped.
    while (secondsSince(start) < seconds) {
        int64_t type = -1;
        Bytes message;
        if (!nextMessage(kClipboardChannel, &type, &message, seconds - secondsSince(start)))
            return m_timedOut ? failInstead("no clipboard status in time") : false;
        std::vector<tagged::Field> fields;
        (void)tagged::parse(message, &fields);
        const tagged::Field* number = find(fields, 1);
        if (!number || number->integer != transaction)
            continue;
        if (type == kClipboardDataRequest) {
            if (!sendMessage(kClipboardChannel, clipboardmessages::data(transaction, { { kPlainTextType, m_offeredText } })))
                return fail("cannot send");
        } else if (type == kClipboardStatus) {
            const tagged::Field* status = find(fields, 2);
            // Status 0 means the text was taken. A status message without that field is reported
            // as -1.
            if (!status || status->integer != 0)
                return fail("the offered text was not taken: " + std::to_string(status ? status->integer : -1));
            return true;
        }
    }
    return fail("no clipboard status in time");
}

// Sends a record that the server answers, which shows that the connection still carries data both
// ways. Other records that arrive before the answer are dropped by nextRecord.
bool RemoteViewer::roundTrip(double seconds)
{
    Record record;
    if (!m_viewer || !m_viewer->sendRecord(62, {}))
        return fail("cannot send");
    return nextRecord(61, &record, seconds);
}

bool RemoteViewer::openMultichannel(double seconds)
{
    if (!m_viewer)
        return fail("not connected");
    if (m_multichannel)
        return true;
    Record record;
    if (!m_viewer->sendRecord(10, {}))
        return fail("cannot send");
    // The switch sits between two sends on purpose: record 10 still goes out in the plain framing,
    // while 40 and what follows use the multiplexed one.
    m_viewer->setMultiplexed(true);
    if (!m_viewer->sendRecord(40,
            concat({ Viewer::string("Linux"), Viewer::string("1.0.0"), Viewer::numberList({}), Viewer::string(""),
                Viewer::numberList({ 62 }) }))
        || !nextRecord(41, &record, seconds))
        return false;
    m_multichannel = true;
    return true;
}

// Brings the video up in a fixed order: hello, the server's information, this side's information,
// the display information, and the start. The display's number and size are stored on the way;
// openInput, receiveFrame and refreshFrame all depend on them.
bool RemoteViewer::openVideo(double seconds)
{
    if (!openMultichannel(seconds))
        return false;
    if (!openChannel(kVideoChannel, "VIDEO", seconds))
        return false;

    int64_t type = -1;
    Bytes message;
    if (!sendVideo(videomessages::clientHello()))
        return fail("cannot send");
    do {
        if (!nextVideo(&type, &message, seconds))
            return false;
    } while (type != kServerInfo);
    if (!sendVideo(videomessages::clientInfo()))
        return fail("cannot send");
    do {
        if (!nextVideo(&type, &message, seconds))
            return false;
    } while (type != kDisplayInfo);
    std::vector<tagged::Field> fields;
    (void)tagged::parse(message, &fields);
    const tagged::Field* main = find(fields, 1);
    const tagged::Field* bounds = find(fields, 2);
    std::vector<tagged::Field> box;
    // The bounds are a nested record laid out as rect writes it, so they need a parse of their
    // own.
    if (!main || !bounds || !tagged::parse(bounds->bytes, &box))
        return fail("display information without a main display");
    const tagged::Field* width = find(box, 2);
    const tagged::Field* height = find(box, 3);
    // Checked while still 64-bit, before the values are narrowed to int32_t and a decoder is made
    // for them.
    if (!width || !height || width->integer <= 0 || height->integer <= 0 || width->integer > kMaxSide
        || height->integer > kMaxSide)
        return fail("a main display of no usable size");
    m_display = uint32_t(main->integer);
    m_width = int32_t(width->integer);
    m_height = int32_t(height->integer);
    if (!sendVideo(videomessages::startVideo(m_display, m_width, m_height, m_videoMode)))
        return fail("cannot send");
    return true;
}

// Feeds frame data to the decoder until a marker closes the frame, then copies the pixels to
// m_frame. Each piece of data is acknowledged once it has been decoded.
bool RemoteViewer::receiveFrame(double seconds)
{
    if (!m_viewer || m_width <= 0)
        return fail("no video");
    // The decoder is kept from call to call, so new data is decoded on top of what earlier frames
    // left in it.
    if (!m_decoder)
        m_decoder = std::make_unique<KTPVVSTestDecoder>(m_width, m_height);
    KTPVVSTestDecoder& decoder = *m_decoder;
    auto start = std::chrono::steady_clock::now();
    bool data = false;
    while (secondsSince(start) < seconds) {
        int64_t type = -1;
        Bytes message;
        if (!nextVideo(&type, &message, seconds - secondsSince(start)))
            return false;
        std::vector<tagged::Field> fields;
        if (!tagged::parse(message, &fields))
            return fail("a malformed video message");
        if (type == kMediaType) {
            continue;
        } else if (type == kFrameData) {
            const tagged::Field* sample = find(fields, 3);
            std::vector<tagged::Field> sampleFields;
            const tagged::Field* payload = nullptr;
            // The picture's bytes lie two levels down, in field 3 of the sample that is field 3 of
            // the message. payload points into sampleFields, which therefore has to outlive the
            // decoding.
            if (sample && tagged::parse(sample->bytes, &sampleFields))
                payload = find(sampleFields, 3);
            if (!payload)
                return fail("frame data without a payload");
            if (!decoder.decode(payload->bytes.data(), payload->bytes.size()))
                return fail("the VVS frame does not decode: " + decoder.error());
            data = true;
            if (!sendVideo(videomessages::frameAck()))
                return fail("cannot send");
        } else if (type == kFrameMarker) {
            const tagged::Field* begins = find(fields, 1);
            // A marker whose field 1 is missing or 0 ends a frame, any other value begins one. An
            // end counts only after data has been seen in this call: begin, data, data, end
            // returns after the second data, while a leftover end at the start is passed over.
            if (data && (!begins || begins->integer == 0)) {
                m_frame = decoder.pixels();
                return true;
            }
        }
    }
    return fail("no whole frame in time");
}

// Asks for the video to start over and returns a picture decoded from nothing, so a test can
// compare it with one built up over many frames.
bool RemoteViewer::refreshFrame(double seconds)
{
    if (!m_viewer || m_width <= 0)
        return fail("no video");
    auto start = std::chrono::steady_clock::now();
    if (!sendVideo(videomessages::startVideo(m_display, m_width, m_height, m_videoMode)))
        return fail("cannot send");
    // The host starts the video again and sends its media type first; frames
    // before it are the running video's, acknowledged and passed over.
    for (;;) {
        int64_t type = -1;
        Bytes message;
        if (!nextVideo(&type, &message, seconds - secondsSince(start)))
            return false;
        if (type == kMediaType)
            break;
        std::vector<tagged::Field> fields;
        if (type == kFrameData && tagged::parse(message, &fields)) {
            // Old frames are not decoded, as their decoder is about to be replaced. Only those
            // whose field 4 is 1 are acknowledged.
            const tagged::Field* acknowledged = find(fields, 4);
            if (acknowledged && acknowledged->integer == 1 && !sendVideo(videomessages::frameAck()))
                return fail("cannot send");
        }
    }
    // Replaced only after the media type has arrived, so no data of the earlier run reaches the
    // new decoder. receiveFrame then gets just the time that is left.
    m_decoder = std::make_unique<KTPVVSTestDecoder>(m_width, m_height);
    return receiveFrame(seconds - secondsSince(start));
}

bool RemoteViewer::writePNG(const std::string& path, const std::vector<uint8_t>& bgra, int32_t width, int32_t height)
{
    // The exact size match keeps the row loop below inside the buffer; the factors are widened
    // first so that the product does not overflow an int.
    if (width <= 0 || height <= 0 || bgra.size() != size_t(width) * size_t(height) * 4)
        return false;
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    std::vector<uint8_t> row(size_t(width) * 3);
    // libpng reports an error by jumping back to this setjmp with a non-zero value, which leads
    // past the block to the clean-up. The row buffer is made before it so that a jump does not
    // skip its destructor, and ok becomes true only after the last call that can jump.
    if (png && info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
            PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* source = bgra.data() + size_t(y) * size_t(width) * 4;
            for (int32_t x = 0; x < width; ++x) {
                // PNG wants red first and the source has blue first, so the outer two bytes change
                // places and the fourth is dropped: 10 20 30 FF becomes 30 20 10.
                row[size_t(x) * 3] = source[x * 4 + 2];
                row[size_t(x) * 3 + 1] = source[x * 4 + 1];
                row[size_t(x) * 3 + 2] = source[x * 4];
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // Closing writes out what is still buffered, so a full disk may show only here. It stands
    // before ok in the condition so that the file is closed after a failure too.
    return fclose(file) == 0 && ok;
}

}
