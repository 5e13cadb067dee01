/*
 * Checks the wire format in both directions against a Python script, so that sender and receiver
 * cannot agree on a shared mistake. In the first test a KTPTransportDest writes records, control
 * packets and channel data into a stream pair, and the captured bytes go through a file to the
 * script, whose text lines are compared. In the second the script composes a stream as hex, and a
 * KTPTransportSrc parses it while a recorder collects the results. Both tests follow the
 * protocol's order: version header, varint framing, then the record of type 10, after which the
 * stream is multiplexed.
 */
#include "Engine/KTP/KTPMultichannelWriter.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Protocol/KTPControlPackets.h"
#include "Engine/KTP/Protocol/KTPPacket.h"
#include "Engine/KTP/test/KTPSrcRecorder.h"
#include "Engine/KTP/test/KTPTestSupport.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/MNetworkRateInfo.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

using namespace ktptest;

// Debian's interpreter, which has the python3-protobuf module.
static const char kPython[] = "/usr/bin/python3";

namespace {

// Returns what the command prints to standard output. A non-zero exit status fails the test, but
// the text read so far is still returned; EXPECT is used because gtest's ASSERT macros need a
// function returning void. If the pipe cannot be opened the result is empty, which the callers'
// comparisons then reject.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

// Keeps the lines that start with prefix, in their order and without the newline. A last line with
// no newline counts too: end becomes the text's size, and start then passes it and ends the loop.
std::vector<std::string> lines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // With position 0, rfind tries the start of the line alone, so this is a starts-with test.
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Encodes a control payload by itself, without the packet around it; the bytes are copied out
// because the writer ends with this call.
template <class Payload> Bytes payloadOf(const Payload& payload)
{
    VWriteByteBuffer writer;
    EXPECT_EQ(payload.encode(writer), 0);
    return Bytes(writer.bytes(), writer.bytes() + writer.length());
}

VSmartPtr<VDictionary> dictionaryWith(const char* key, const char* value)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    // The value comes first and the key second, the reverse of this helper's own parameters.
    dictionary->setObjectForKey(VString::stringWithUTF8String(value), VString::stringWithUTF8String(key));
    return VDictionary::initWithStorageOf(dictionary->storage());
}

}

TEST(KTPWireCrossCheckTest, ProtobufsCoderReadsACaptureOfOurSender)
{
    StreamPair pair;
    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    dest->replaceOutputStream(pair.localOutput, false);
    // The header goes out before setVarintFraming, so the script must report it as a compact
    // record and the later ones as varint records.
    Bytes hello = versionHeader(1, 4, 0);
    ASSERT_EQ(dest->sendRawRecord(1, hello.data(), hello.size()), 0);
    dest->setVarintFraming();
    ASSERT_EQ(dest->sendRawRecord(11, "e", 1), 0);
    // 300 and 1000 both exceed 127, the largest number one varint byte holds, so this record
    // covers multi-byte varints. The record of type 10 below covers the empty body.
    Bytes large(1000, 0x5A);
    ASSERT_EQ(dest->sendRawRecord(300, large.data(), large.size()), 0);
    ASSERT_EQ(dest->sendRawRecord(10, nullptr, 0), 0);
    dest->startMultichannel();
    ASSERT_EQ(dest->requestAcks(500000), 0);
    ASSERT_EQ(dest->sendFlightRecord(1, 2, 3), 0);
    ASSERT_EQ(dest->requestNetInfo(100000), 0);
    Bytes rate = payloadOf(KTPCProxyRate { 1234, 5678, 99 });
    ASSERT_EQ(dest->sendControlPacket(KTPC_ProxyRate, rate.data(), rate.size()), 0);
    KTPCCredentials credentials;
    credentials.method = 2;
    credentials.dictionary = dictionaryWith("user", "ann");
    Bytes credentialBytes = payloadOf(credentials);
    ASSERT_EQ(dest->sendControlPacket(KTPC_Credentials, credentialBytes.data(), credentialBytes.size()), 0);
    ASSERT_EQ(dest->sendAskAuthResult(-8), 0);
    ASSERT_EQ(dest->sendChannelPriority(4, 9), 0);
    ASSERT_EQ(dest->requestSAS(), 0);
    ASSERT_EQ(dest->sendStateChange(1, VString::stringWithUTF8String("locked")), 0);
    Bytes curtain = payloadOf(KTPCCurtainStatus { true, false, -3 });
    ASSERT_EQ(dest->sendControlPacket(KTPC_CurtainStatus, curtain.data(), curtain.size()), 0);
    ASSERT_EQ(dest->queryCurtainModeStatus(), 0);
    KTPCPeerInfo peer;
    peer.dictionary = dictionaryWith("targetMachineID", "M-1");
    Bytes peerBytes = payloadOf(peer);
    ASSERT_EQ(dest->sendControlPacket(KTPC_PeerInfo, peerBytes.data(), peerBytes.size()), 0);
    ASSERT_EQ(dest->multichannelDest()->streamForChannel(3)->write("hello", 5), 0);
    ASSERT_EQ(dest->sendRawRecord(50, "\x01\x02\x03", 3), 0);
    // The bytes expected on the wire for the last write. The wait below collects output until the
    // capture ends with them, which shows that everything queued earlier has arrived as well.
    Bytes end = packet(0, 9, text("END"));
    ASSERT_EQ(dest->multichannelDest()->streamForChannel(9)->write("END", 3), 0);

    Bytes capture;
    ASSERT_TRUE(waitUntil([&] {
        Bytes more = pair.peerReceivesAvailable(0.05);
        capture.insert(capture.end(), more.begin(), more.end());
        return capture.size() >= end.size() && Bytes(capture.end() - long(end.size()), capture.end()) == end;
    }));
    dest->cancel();

    // The result is ignored because the directory may exist already; if it is really missing, the
    // fopen check fails.
    mkdir(hostPath("/tmp").c_str(), 0700);
    std::string path = hostPath("/tmp/ktp-capture.bin");
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(capture.data(), 1, capture.size(), file);
    // Closing flushes the buffered bytes, so the script, a separate process, reads the whole
    // capture.
    fclose(file);
    std::string output = run(std::string(kPython) + " " KTP_TEST_DIR "/ktp_wire_check.py decode " + path);
    // Bodies are compared as hex: "e" is 65, and the empty body leaves nothing after the space.
    // Filtering by prefix checks the order within one kind of line, not between records, control
    // packets and data.
    std::vector<std::string> expectedRecords { "record compact 1 " + hex(hello), "record varint 11 65",
        "record varint 300 " + hex(large), "record varint 10 ", "record varint 50 010203" };
    EXPECT_EQ(lines(output, "record "), expectedRecords);
    std::vector<std::string> expectedControl { "control ack 500000", "control flight 1 2 3", "control netinfo 100000",
        "control proxyrate 1234 5678 99", "control credentials 2 ann", "control askauth -8", "control priority 4 9",
        "control sas", "control state 1 locked", "control curtain 1 0 -3", "control querycurtain",
        "control peerinfo M-1" };
    EXPECT_EQ(lines(output, "control "), expectedControl);
    std::vector<std::string> expectedData { "data 3 68656c6c6f", "data 9 454e44" };
    EXPECT_EQ(lines(output, "data "), expectedData);
    remove(path.c_str());
}

TEST(KTPWireCrossCheckTest, OurReceiverParsesWhatPythonWrites)
{
    std::string hexStream = run(std::string(kPython) + " " KTP_TEST_DIR "/ktp_wire_check.py compose");
    // The script's output ends with a line break, which is not part of the hex.
    while (!hexStream.empty() && (hexStream.back() == '\n' || hexStream.back() == '\r'))
        hexStream.pop_back();
    Bytes stream = fromHex(hexStream);
    // Missing or cut output stops the test here instead of showing up as a timeout in the wait
    // below.
    ASSERT_GT(stream.size(), 100u);

    StreamPair pair;
    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    dest->replaceOutputStream(pair.localOutput, true);
    VSmartPtr<KTPTransportSrc> src = newObject<KTPTransportSrc>(dest, nullptr, nullptr);
    src->replaceStreams(pair.localInput);
    VSmartPtr<SrcRecorder> recorder = newObject<SrcRecorder>();
    recorder->listen(src.get());
    src->addChannelHandler(5, recorder.get(), nullptr);
    KTPTransportSrc* transport = src.get();
    KTPTransportDest* sender = dest.get();
    // The framing has to change between two records of one continuous stream, so the switch is
    // made from the record callback itself. Type 0 is the version header and ends compact framing;
    // type 10 starts multiplexing, on the sender's side too. The raw pointers stay valid because
    // src and dest are held by this test.
    recorder->onRecordHook = [transport, sender](int32_t type) {
        if (type == 0)
            transport->setVarintFraming();
        if (type == 10) {
            transport->setMultiplexed();
            sender->startMultichannel();
        }
    };
    // Reading starts after the recorder, the channel handler and the hook are in place, so that no
    // record goes by unseen.
    src->startReading();
    pair.peerSends(stream);
    // The checks below look once and do not wait, so they count on the rest of the stream having
    // been handled when this text is complete.
    ASSERT_TRUE(waitUntil([&] { return recorder->dataOf(5) == text("py data+recEND"); }));
    std::vector<Record> records = recorder->recordList();
    // Stops the test on a wrong count, since the lines below index the list directly.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].type, 0);
    EXPECT_EQ(records[0].body, versionHeader(1, 3, 0));
    EXPECT_EQ(records[1].type, 11);
    EXPECT_EQ(records[2].type, 10);
    EXPECT_EQ(records[3].type, 50);
    // Body bytes 0 to 39, which include zero, line feed and carriage return: the record's length
    // has to delimit it, not its content.
    Bytes counting(40);
    for (size_t i = 0; i < counting.size(); ++i)
        counting[i] = uint8_t(i);
    EXPECT_EQ(records[3].body, counting);
    // The state reason is UTF-8 with two accented letters, five bytes for three characters. The
    // ack request and the rate figures are not in this list; they are checked through the state
    // they leave behind.
    std::vector<std::string> expected { "netinfo 100000", "credentials 1 bob", "askauth -5", "priority 2 9", "sas",
        "state 1 \xC3\xA9t\xC3\xA9", "curtain 1 1 -2", "querycurtain", "peerinfo PY-7" };
    EXPECT_EQ(recorder->eventList(), expected);
    EXPECT_TRUE(src->isAcking());
    EXPECT_EQ(src->ackInterval(), 250000);
    // The rate is read from dest although src parsed the packet: src was created with dest and
    // passes the figures on to it.
    VNetworkRate rate = dest->networkRateInfo()->rateInfo();
    EXPECT_EQ(rate.rtt, 4321);
    EXPECT_EQ(rate.rate, 8765u);
    EXPECT_EQ(rate.buffered, 12);
    src->cancel();
    dest->cancel();
}
