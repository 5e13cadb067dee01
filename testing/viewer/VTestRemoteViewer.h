#pragma once

#include "testing/ktp/VTestKTPCoder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class KTPVVSTestDecoder;

namespace ktptest {

class RecordStreamCipher;
class Viewer;

// A remote viewer of the test side that a person or a test drives against a
// running service: it connects over TCP, authenticates with the access code
// (the exchange of records 13 to 17, then the encrypted record streams),
// switches to multichannel and opens the "VIDEO" channel, whose messages it
// codes with the tagged binary coding of its own, and rebuilds the screen
// from VVS frames with the test decoder. Blocking calls with deadlines, one
// caller at a time; no threads of its own.
class RemoteViewer {
public:
    RemoteViewer();
    ~RemoteViewer();
    RemoteViewer(const RemoteViewer&) = delete;
    RemoteViewer& operator=(const RemoteViewer&) = delete;

    // TCP to the address ("127.0.0.1") and port.
    bool connect(const std::string& address, int port, double seconds = 10);
    // A connected stream socket of another road (a brokered session's
    // bridge, say) in place of connect; the viewer owns it from here.
    bool adopt(int descriptor);
    // The key the hub gave both ends of a brokered session: the server's
    // record streams take it in place of the key of the access-code
    // exchange. A transport that enciphers its own packets once encryption
    // starts (VUDP) is switched by the function instead, and the records
    // stay plain.
    void useSessionKey(const Bytes& key, std::function<bool()> transportEncryption = nullptr)
    {
        m_sessionKey = key;
        m_transportEncryption = std::move(transportEncryption);
    }
    // Hello and the access-code exchange; true once the server accepted the
    // code and the streams are encrypted. On a refusal the server's error
    // code and text are kept (errorCode, errorText).
    bool authenticate(const std::string& accessCode, double seconds = 20);
    // The same with the token of an earlier session (sessionToken()) in
    // place of the access code: the server's record of that session lets
    // the viewer back in.
    bool resumeSession(const Bytes& token, double seconds = 20);
    // The same without a secret (no authentication), which a server offers
    // the users its hub trusts.
    bool enterUnauthenticated(double seconds = 20);
    // The same with a system account's name and password.
    bool authenticateAsUser(const std::string& login, const std::string& password, double seconds = 20);
    // The same with one of the methods that ask the person at the host (2
    // to observe, 3 to control, 8 for file transfer, which goes with the
    // file-transfer intent): the answer waits for that person.
    bool askTheUser(uint8_t method, double seconds = 20);
    // The key the last exchange agreed on (empty before one).
    const Bytes& exchangeKey() const { return m_exchangeKey; }
    // The token the server gave this session once authenticated.
    const Bytes& sessionToken() const { return m_sessionToken; }
    // Multichannel, the client information and the "VIDEO" channel on
    // channel 3, with its handshake and a start of video in VVS at the
    // screen's size.
    bool openVideo(double seconds = 60);
    // Multichannel and the client information alone, which every channel
    // needs (openVideo does it first unless done).
    bool openMultichannel(double seconds = 60);
    // The video mode the starts of video ask for: 1 (VVS) unless set; 2
    // asks VVS for its quality mode.
    void setVideoMode(int64_t mode) { m_videoMode = mode; }
    // Decodes frames until one is complete (the decoder keeps the screen
    // between calls); its pixels (BGRA, rows of
    // width * 4 bytes) stay in frame().
    bool receiveFrame(double seconds = 30);
    // The screen as it is now: the video started again, whose first whole
    // frame (drawn after everything sent before) replaces frame().
    bool refreshFrame(double seconds = 30);
    // The "INPUT" channel on channel 4: capabilities both ways, then the
    // video channel's main display as the target. Needs openVideo first.
    bool openInput(double seconds = 30);
    // A left click at the point of the display, and text typed as it stands.
    bool click(double x, double y);
    bool typeText(const std::string& characters);
    // The "CLIPBOARD" channel on channel 5: capabilities both ways, the
    // viewer offering automatic synchronisation. Needs openVideo first.
    bool openClipboard(double seconds = 30);
    // Waits for the host's next promises of plain text, asks for the text
    // and answers it as the host's data brings it (UTF-8).
    bool receiveClipboardText(std::string* text, double seconds = 30);
    // Promises text as the viewer's clipboard; when an application there
    // pastes, answerClipboardRequest brings it the text.
    bool offerClipboardText(const std::string& text);
    // Waits for the host's request of the offered text, answers it and waits
    // for the status that ends the exchange.
    bool answerClipboardRequest(double seconds = 30);
    // A ping answered by the session: what was sent before has left.
    bool roundTrip(double seconds = 20);
    // Closes the connection.
    void close();

    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    const std::vector<uint8_t>& frame() const { return m_frame; }
    // Another codec's decoder hands its frame over (BGRA at the same size).
    void setFrame(std::vector<uint8_t> bgra) { m_frame = std::move(bgra); }
    int64_t errorCode() const { return m_errorCode; }
    const std::string& errorText() const { return m_errorText; }
    const std::string& failure() const { return m_failure; }
    // Where connect went and the code authenticate gave, for a second
    // connection of the same viewer (a relay, say).
    const std::string& address() const { return m_address; }
    int port() const { return m_port; }
    const std::string& accessCode() const { return m_accessCode; }

    // Writes BGRA pixels as an 8-bit RGB PNG file.
    static bool writePNG(const std::string& path, const std::vector<uint8_t>& bgra, int32_t width, int32_t height);

    // What the channels of other files build on once authenticated: the
    // session's record and packet framing, a channel opened by name (record
    // 50, answered by 51), a message in the varint-length framing of the
    // tagged channels and the next such message with its type (field 0).
    Viewer* session() const { return m_viewer.get(); }
    int descriptor() const { return m_fd; }
    // The hello of version 1.4.0, once; authenticate sends it unless sent.
    bool hello();
    // The access-code exchange with the streams left in the clear (what a
    // relay of the connection itself needs).
    bool authenticateInTheClear(const std::string& accessCode, double seconds = 20);
    uint32_t displayID() const { return m_display; }
    bool openChannel(int64_t channel, const std::string& name, double seconds);
    bool sendMessage(int64_t channel, const Bytes& message);
    bool nextMessage(int64_t channel, int64_t* type, Bytes* message, double seconds);
    bool nextRecord(int64_t type, Record* record, double seconds);
    // Keeps why the last call failed (failure()); always false.
    bool fail(const std::string& why);

private:
    // Replaces the failure kept by the call that failed first with what it
    // meant to its caller (a time-out of the clipboard, say).
    bool failInstead(const std::string& why);
    bool authenticateWith(uint8_t method, const Bytes& secret, double seconds, bool encrypt = true,
        const Bytes& login = {}, uint8_t intent = 'e');
    bool sendVideo(const Bytes& message);
    bool nextVideo(int64_t* type, Bytes* message, double seconds);


    int m_fd = -1;
    bool m_helloDone = false;
    bool m_multichannel = false;
    std::unique_ptr<Viewer> m_viewer;
    std::unique_ptr<RecordStreamCipher> m_out;
    std::unique_ptr<RecordStreamCipher> m_in;
    int64_t m_videoMode = 1;
    int32_t m_width = 0;
    int32_t m_height = 0;
    uint32_t m_display = 0;
    std::unique_ptr<KTPVVSTestDecoder> m_decoder;
    std::vector<uint8_t> m_frame;
    int64_t m_errorCode = 0;
    std::string m_errorText;
    int64_t m_clipboardTransaction = 100;
    std::string m_offeredText;
    std::string m_failure;
    // The last nextMessage failed as nothing came in time.
    bool m_timedOut = false;
    std::string m_address;
    int m_port = 0;
    std::string m_accessCode;
    Bytes m_sessionKey;
    Bytes m_sessionToken;
    Bytes m_exchangeKey;
    std::function<bool()> m_transportEncryption;
};

// The tagged binary coding of channel messages, as the viewer writes and
// reads it: zigzag varint tags of field * 8 + kind, then the value.
namespace tagged {
Bytes varintField(int64_t field, int64_t value);
Bytes doubleField(int64_t field, double value);
Bytes floatField(int64_t field, float value);
Bytes textField(int64_t field, const std::string& value);
Bytes nestedField(int64_t field, const Bytes& record);
struct Field {
    int64_t number = 0;
    int kind = 0;
    int64_t integer = 0;
    double real = 0;
    Bytes bytes;
};
// Splits a record into its fields; false on a malformed one.
bool parse(const Bytes& record, std::vector<Field>* fields);
// The first field of the number, or null.
const Field* find(const std::vector<Field>& fields, int64_t number);
}

// Seconds since a point of the steady clock.
double secondsSince(std::chrono::steady_clock::time_point start);

// The "VIDEO" channel messages the viewer sends: the hello, its information
// (VVS only, 1920 x 1080 at most, no options, no cursor cache), the start of
// video of the whole display at its size, and a frame's acknowledgement.
namespace videomessages {
Bytes clientHello();
Bytes clientInfo();
Bytes startVideo(uint32_t display, int32_t width, int32_t height, int64_t mode = 1);
Bytes frameAck();
}

// The "CLIPBOARD" channel messages the viewer sends: its capabilities, a
// request for the promised types and a push of data, each clipboard a record
// of type names (field 0) and their data (field 1) in turn (empty data in
// promises and requests).
namespace clipboardmessages {
Bytes clientCaps(bool autoSync);
Bytes dataRequest(int64_t transaction, const std::vector<std::string>& types);
Bytes promises(int64_t transaction, const std::vector<std::string>& types);
Bytes data(int64_t transaction, const std::vector<std::pair<std::string, std::string>>& types);
// The types and their data of a clipboard record; false on a malformed one.
bool parseClipboard(const Bytes& record, std::vector<std::pair<std::string, std::string>>* types);
}

}
