/*
 * Pins the bytes of the message records and the result codes for damaged ones. Filled-in records
 * are encoded, compared with handwritten bytes, decoded into a fresh object and encoded again;
 * broken bodies go straight to KTPDecodeRecordBody. A Python script reads the same bytes as a
 * second opinion, so the tests need /usr/bin/python3 and a build that defines
 * KTP_PROTOCOL_TEST_DIR. Small helpers assemble the expected bodies from varints, text and hex.
 */
#include "Engine/KTP/Protocol/KTPMessages.h"

#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/io/VPropertyListWriter.h"
#include "testing/ktp/VTestKTPCoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

using namespace ktptest;

namespace {

// Answers what the command prints, or an empty string when the pipe cannot be opened. The exit
// status is dropped, so a failing command shows up only through its output.
std::string runCommand(const std::string& command)
{
    std::string output;
    // With pclose as the deleter, the pipe is closed and the command waited for on return;
    // unique_ptr does not call it for null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return output;
    std::array<char, 4096> buffer;
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
        output.append(buffer.data(), n);
    return output;
}

// ASSERT_EQ cannot stand in a function that returns a value, so a failed encode is recorded and
// the bytes written so far are still returned.
Bytes encoded(const KTPMessage& record)
{
    VWriteByteBuffer writer;
    EXPECT_EQ(record.encode(writer), 0);
    return Bytes(writer.bytes(), writer.bytes() + writer.length());
}

// Answers the result alone; how far the reader moved is lost, so a caller cannot tell whether
// bytes were left over.
VResult decode(KTPMessage& record, const Bytes& body)
{
    VReadByteBuffer reader { body.data(), body.size(), 0 };
    return record.decode(reader);
}

// The prefix counts bytes and is a zigzag varint: "why" becomes 06 77 68 79.
Bytes str(const std::string& text) { return concat({ varint(int64_t(text.size())), ktptest::text(text) }); }

Bytes repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

// The marker keeps a null string distinguishable from an empty one in comparisons.
std::string utf8(const VSmartPtr<VString>& text) { return text ? text->UTF8String() : "(null)"; }

// Every entry gets isConsole false, even "__console__"; the tests that use these lists look at the
// identifiers or the count.
VSmartPtr<VArray> sessionList(std::initializer_list<const char*> identifiers)
{
    VSmartPtr<VMutableArray> sessions = VMutableArray::array();
    for (const char* identifier : identifiers) {
        VSmartPtr<VMutableDictionary> session = VMutableDictionary::dictionary();
        session->setObjectForKey(VString::stringWithUTF8String(identifier), VSmartPtr<VString>(VSTR("sessionID")));
        session->setObjectForKey(VNumber::numberWithBool(false), VSmartPtr<VString>(VSTR("isConsole")));
        sessions->addObject(session.get());
    }
    return sessions;
}

// Each record encodes to the bytes the wire format gives it, decodes back
// to the same bytes, and the independent reader sees the same fields.
TEST(KTPMessagesTest, RecordsEncodeByteForByteAndTheCheckScriptAgrees)
{
    KTPMessageStartRelay relay;
    relay.result = -1;
    relay.encrypted = 1;
    KTPMessageStartEncryption encryption;
    encryption.result = 0;
    KTPMessageVirtualDispatcher dispatcher;
    dispatcher.result = -1;
    KTPMessageIntent intent;
    intent.bytes = { 'e' };
    KTPMessageAuthMethods methods;
    methods.methods = { 0, 3 };
    KTPMessageAuthRequest request;
    request.method = 3;
    KTPMessageAuthChallenge challenge;
    challenge.prime = { 0xFF, 0xEE };
    // Shorter than the prime on purpose: the expected bytes pad it on the left to the prime's two
    // bytes, 0001.
    challenge.publicValue = { 0x01 };
    KTPMessageAuthResult granted;
    granted.hasToken = true;
    // Distinct values expose a shifted or reordered token, which a constant fill would hide.
    for (size_t i = 0; i < 64; ++i)
        granted.token[i] = uint8_t(i);
    KTPMessageAuthResult refused;
    refused.result = -8;
    KTPMessageDHChallenge2 second;
    second.bytes = { 9, 8, 7 };
    KTPClientInfo client;
    client.platform = VSTR("Windows");
    client.platformVersion = VSTR("10.0.1");
    client.flags = { 1 };
    client.extra = VSTR("x");
    // Expected as 04 7c 7a: zigzag doubles a positive number, so 04 is 2, 7c is 62 and 7a is 61.
    client.handledTypes = { 62, 61 };
    KTPMessageServerInfo server;
    server.platform = VSTR("macOS");
    server.platformVersion = VSTR("10.15.7");
    server.handledTypes = { 50, 52, 42, 44, 53, 62 };
    KTPMessageSelectSession select;
    select.sessionID = VSTR("__console__");
    KTPMessageSelectSessionResult selected;
    selected.result = -1;
    KTPMessageOpenChannel open;
    open.channel = 3;
    open.parameters = { 'V', 'I', 'D', 'E', 'O' };
    KTPMessageOpenChannelResult openResult;
    openResult.channel = 3;
    openResult.error = -10102;
    KTPMessageCloseChannel close;
    // The smallest positive value whose varint takes three bytes: zigzag makes it 16384, which is
    // 80 80 01.
    close.channel = 8192;
    KTPMessageDisconnect disconnect;
    disconnect.value = -1;
    KTPMessageNetworkInfo netInfo;
    // The two fields differ in width: this one is four little-endian bytes, 01000000, while the
    // value 100 is the varint c8 01.
    netInfo.hasValue = 1;
    netInfo.value = 100;
    KTPMessageError error;
    error.code = -10102;
    error.text = VSTR("Encryption required");
    KTPMessageError bareError;
    bareError.code = -1;
    KTPMessageHello hello;

    // One row per record: its type number, the filled-in object, the bytes expected, the line the
    // script should print, and a factory for an empty object of the same class, which a base
    // pointer alone could not create. A null check keeps the row out of the script's input.
    const struct {
        int type;
        const KTPMessage* record;
        Bytes bytes;
        const char* check;
        std::function<KTPMessage*()> make;
    } cases[] = {
        { 1, &hello, versionHeader(1, 4, 0), "hello KTP001.004.000", [] { return new KTPMessageHello; } },
        { 3, &relay, fromHex("ffffffff01"), "relay -1 1", [] { return new KTPMessageStartRelay; } },
        { 7, &encryption, fromHex("0000000000"), "encryption 0 0", [] { return new KTPMessageStartEncryption; } },
        { 9, &dispatcher, fromHex("ffffffff"), "dispatcher -1", [] { return new KTPMessageVirtualDispatcher; } },
        { 11, &intent, fromHex("0265"), "bytes 65", [] { return new KTPMessageIntent; } },
        { 12, &methods, fromHex("040003"), "bytes 0003", [] { return new KTPMessageAuthMethods; } },
        { 13, &request, fromHex("03"), "method 3", [] { return new KTPMessageAuthRequest; } },
        { 14, &challenge, fromHex("02000200ffee0001"), "challenge 2 ffee 0001",
            [] { return new KTPMessageAuthChallenge; } },
        { 16, &granted, concat({ fromHex("0000000001"), [] { Bytes t; for (int i = 0; i < 64; ++i) t.push_back(uint8_t(i)); return t; }(), fromHex("00") }),
            nullptr, [] { return new KTPMessageAuthResult; } },
        { 16, &refused, fromHex("f8ffffff0000"), "authresult -8 - -", [] { return new KTPMessageAuthResult; } },
        { 17, &second, fromHex("06090807"), "bytes 090807", [] { return new KTPMessageDHChallenge2; } },
        { 40, &client, concat({ str("Windows"), str("10.0.1"), fromHex("0202"), str("x"), fromHex("047c7a") }),
            "info ['Windows', '10.0.1', [1], 'x', [62, 61]]", [] { return new KTPClientInfo; } },
        { 41, &server, concat({ str("macOS"), str("10.15.7"), fromHex("00"), fromHex("0c646854586a7c") }),
            "info ['macOS', '10.15.7', [], [50, 52, 42, 44, 53, 62]]", [] { return new KTPMessageServerInfo; } },
        { 44, &select, str("__console__"), "select __console__", [] { return new KTPMessageSelectSession; } },
        { 45, &selected, fromHex("01"), "value -1", [] { return new KTPMessageSelectSessionResult; } },
        { 50, &open, concat({ fromHex("060a"), text("VIDEO") }), "open 3 564944454f",
            [] { return new KTPMessageOpenChannel; } },
        { 51, &openResult, concat({ fromHex("06"), varint(-10102) }), "openresult 3 -10102",
            [] { return new KTPMessageOpenChannelResult; } },
        { 52, &close, fromHex("808001"), "value 8192", [] { return new KTPMessageCloseChannel; } },
        { 53, &disconnect, fromHex("01"), "value -1", [] { return new KTPMessageDisconnect; } },
        { 60, &netInfo, fromHex("01000000c801"), "netinfo 1 100", [] { return new KTPMessageNetworkInfo; } },
        { 101, &error, concat({ varint(-10102), str("Encryption required") }), "error -10102 Encryption required",
            [] { return new KTPMessageError; } },
        { 101, &bareError, fromHex("0100"), "error -1 None", [] { return new KTPMessageError; } },
    };
    // Gathered over the loop so that the script runs once for the whole table; both strings grow
    // in row order, which lets the output be compared as one text.
    std::string input;
    std::string expected;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.type);
        Bytes bytes = encoded(*entry.record);
        EXPECT_EQ(hex(bytes), hex(entry.bytes));
        std::unique_ptr<KTPMessage> copy(entry.make());
        // Stops the test on failure, since encoding a half-decoded record would only add
        // misleading differences.
        ASSERT_EQ(decode(*copy, bytes), 0);
        // Encoding the copy again stands in for comparing fields class by class: a value lost in
        // decode changes the bytes.
        EXPECT_EQ(hex(encoded(*copy)), hex(bytes));
        EXPECT_EQ(KTPDecodeRecordBody(entry.type, bytes.data(), bytes.size()), 0);
        if (entry.check) {
            // A dash stands for an empty body, so that each line keeps two fields.
            input += std::to_string(entry.type) + " " + (bytes.empty() ? "-" : hex(bytes)) + "\n";
            expected += std::string(entry.check) + "\n";
        }
    }
    // Four result bytes, the token flag, 64 token bytes and the text flag make 70. The row for
    // this record has no script line.
    EXPECT_EQ(granted.hasToken ? encoded(granted).size() : 0u, 70u);
    std::string path = testing::TempDir() + "/records.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(path) << input;
    // Standard error is merged into the output, so a Python traceback appears in the failed
    // comparison. The macro must be a string literal, because it is joined with its neighbours at
    // compile time.
    EXPECT_EQ(runCommand("/usr/bin/python3 " KTP_PROTOCOL_TEST_DIR "/ktp_record_check.py < " + path + " 2>&1"), expected);
}

TEST(KTPMessagesTest, MalformedAndShortBodies)
{
    Bytes ciphertext = repeat(1, 255);
    // The code matters as much as the refusal. For type 17, 808008 announces 65536 bytes and gives
    // -4, while 0a0102 announces five, holds two and gives -10. The length feffffffffffffffff01 is
    // INT64_MAX, which would overflow if added to a position carelessly. Ten 80 bytes give -10
    // here, although KTPPacket::readVarint answers -1 for them. Under type 0, 14 and 16 bytes lie
    // on either side of the 15-byte version header.
    const struct {
        int type;
        Bytes body;
        int32_t result;
    } cases[] = {
        { 2, fromHex("010100"), -6 },
        { 6, {}, -6 },
        { 18, {}, -6 },
        { 15, ciphertext, -10 },
        { 17, fromHex("808008"), -4 },
        { 17, fromHex("0a0102"), -10 },
        { 16, fromHex("00000000"), -10 },
        { 16, concat({ fromHex("0000000001"), repeat(0, 63) }), -10 },
        { 16, concat({ fromHex("00000000"), fromHex("0001"), fromHex("0a41") }), -10 },
        { 40, concat({ str("macOS") }), -10 },
        { 40, concat({ str("a"), str("b"), fromHex("feffffffffffffffff01") }), -10 },
        { 40, concat({ fromHex("80808080808080808080") }), -10 },
        { 41, concat({ str("a"), str("b"), fromHex("0402") }), -10 },
        { 43, fromHex("14"), -10 },
        { 44, fromHex("0a61"), -10 },
        { 14, fromHex("02000300aabb"), -10 },
        { 50, fromHex("02"), -10 },
        { 51, fromHex("02"), -10 },
        { 60, fromHex("010000"), -10 },
        { 101, fromHex(""), -10 },
        { 0, repeat('K', 14), -10 },
        { 0, repeat('K', 16), -1 },
        { 99, {}, -1 },
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed type and hex tell
    // which row it was.
    for (const auto& entry : cases)
        EXPECT_EQ(KTPDecodeRecordBody(entry.type, entry.body.data(), entry.body.size()), entry.result)
            << entry.type << " " << hex(entry.body);
}

TEST(KTPMessagesTest, InPlaceRequestsOptionalFieldsAndSessionLists)
{
    KTPStartRelayRequest relay;
    // One byte each for encryption and inPlace, then the port with its low byte first: 01 17 is 1
    // + 256 * 23 = 5889.
    Bytes four = fromHex("01000117");
    ASSERT_EQ(relay.read(four.data(), four.size()), 0);
    EXPECT_EQ(relay.encryption, 1);
    EXPECT_EQ(relay.inPlace, 0);
    EXPECT_EQ(relay.port, 0x01 + 256 * 0x17);
    KTPStartEncryptionRequest encryption;
    // The extra ff must neither fail the read nor change the kind.
    Bytes one = fromHex("01ff");
    ASSERT_EQ(encryption.read(one.data(), one.size()), 0);
    EXPECT_EQ(encryption.kind, 1);

    KTPClientInfo client;
    // A body may end after the two strings, and the later fields then stay empty; the table above
    // shows that ending after one string gives -10.
    ASSERT_EQ(decode(client, concat({ str("macOS"), str("11.2.0") })), 0);
    EXPECT_EQ(utf8(client.platform), "macOS");
    EXPECT_TRUE(client.flags.empty());
    EXPECT_FALSE(client.extra);
    EXPECT_FALSE(client.handlesType(62));
    // Decodes into the same object, so the platform left from before must be replaced: an empty
    // string on the wire becomes null. The last field, 027c, holds the one type 62.
    ASSERT_EQ(decode(client, concat({ str(""), str("v"), fromHex("00"), str(""), fromHex("027c") })), 0);
    EXPECT_FALSE(client.platform);
    EXPECT_TRUE(client.handlesType(62));

    KTPMessageAuthResult result;
    // Ends right after the token, without the text flag, and still decodes.
    ASSERT_EQ(decode(result, concat({ fromHex("0000000001"), repeat(7, 64) })), 0);
    EXPECT_TRUE(result.hasToken);
    EXPECT_FALSE(result.hasText);
    // Result -1, token flag 0, text flag 1, then the text.
    ASSERT_EQ(decode(result, concat({ fromHex("ffffffff00"), fromHex("01"), str("why") })), 0);
    EXPECT_EQ(utf8(result.text), "why");

    KTPMessageIntent intent;
    ASSERT_EQ(decode(intent, fromHex("00")), 0);
    EXPECT_TRUE(intent.bytes.empty());

    // A property list that is an array, or none at all, gives no sessions.
    VSmartPtr<VMutableData> array = VPropertyListWriter::dataWithPropertyList(sessionList({ "a" }).get());
    Bytes arrayBody = concat({ varint(int64_t(array->length())), Bytes(array->bytes(), array->bytes() + array->length()) });
    KTPMessageSessionList list;
    ASSERT_EQ(decode(list, arrayBody), 0);
    // The list must exist even when it holds nothing; stopping here also protects the count below
    // from a null pointer.
    ASSERT_TRUE(list.sessions);
    EXPECT_EQ(list.sessions->count(), 0);
    ASSERT_EQ(decode(list, fromHex("00")), 0);
    EXPECT_EQ(list.sessions->count(), 0);

    // A list round-trips through python's plistlib both ways.
    KTPMessageSessionList sessions;
    sessions.sessions = sessionList({ "__console__", "501" });
    Bytes body = encoded(sessions);
    // The leading 43 is the record type. The expected text ends in a newline because runCommand
    // does not trim.
    EXPECT_EQ(runCommand("echo 43 " + hex(body) + " | /usr/bin/python3 " KTP_PROTOCOL_TEST_DIR "/ktp_record_check.py"),
        "sessions ['__console__', '501']\n");
    // The program sits inside double quotes for the shell, so its own strings use single ones. It
    // writes the hex without a newline, leaving nothing but digits for fromHex. The second session
    // has no isConsole and must still be counted.
    std::string fromPython = runCommand("/usr/bin/python3 -c \"import plistlib,sys;"
        "d=plistlib.dumps({'sessions':[{'sessionID':'__newSession__','isConsole':False},{'sessionID':'7'}]},"
        "fmt=plistlib.FMT_BINARY); sys.stdout.write(d.hex())\"");
    Bytes plist = fromHex(fromPython);
    KTPMessageSessionList parsed;
    ASSERT_EQ(decode(parsed, concat({ varint(int64_t(plist.size())), plist })), 0);
    // Stops on a wrong count, since the next line takes element 0.
    ASSERT_EQ(parsed.sessions->count(), 2);
    VSmartPtr<VDictionary> first = parsed.sessions->objectAtIndex(0).cast<VDictionary>();
    ASSERT_TRUE(first);
    EXPECT_EQ(utf8(first->stringForKey(VSTR("sessionID"))), "__newSession__");
}

}
