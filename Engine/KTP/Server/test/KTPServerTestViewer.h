#pragma once

// The steps a test viewer takes into a session server, shared by the tests
// that drive a server from the viewer's end: the records it waits for, its
// start up to the channels, the choice of a new virtual session and the
// opening of a channel. Each step checks what the server answers as it goes.
#include "Engine/KTP/Protocol/KTPMessages.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "testing/ktp/VTestKTPViewer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ktptest {

// A channel message as it goes on the wire: the signed varint of its length
// before it.
inline Bytes frame(const Bytes& message) { return concat({ varint(int64_t(message.size())), message }); }

inline Bytes encodeMessage(MDataCoding* message)
{
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    EXPECT_EQ(message->encode(encoder.get()).m_code, 0);
    return Bytes(encoder->bytes(), encoder->bytes() + encoder->length());
}

// How a viewer waits for a record. A session sends its network figures on a
// timer of its own, so they may come between any two records and are passed
// over unless they are what is awaited; some tests pass over more.
struct RecordWait {
    double seconds = 10;
    std::vector<int64_t> passedOver = { kKTPRecordNetworkInfo };
};

// The next record of the type, or a failure naming what came instead.
inline Bytes expectViewerRecord(Viewer& viewer, int64_t type, const RecordWait& wait = {})
{
    Record record;
    for (;;) {
        bool received = viewer.receiveRecord(&record, wait.seconds);
        EXPECT_TRUE(received) << "no record " << type;
        if (!received || record.type == type
            || std::find(wait.passedOver.begin(), wait.passedOver.end(), record.type) == wait.passedOver.end())
            break;
    }
    EXPECT_EQ(record.type, type) << hex(record.body);
    return record.body;
}

// A viewer of version 1.4.0 on Windows starts a session: its hello, the
// encryption step (which a session server of the service needs done, so the
// server given here is told it is), multichannel mode and its client
// information, which the server answers.
inline void viewerStartsSession(Viewer& viewer, KTPServer* encrypted = nullptr, const RecordWait& wait = {})
{
    ASSERT_TRUE(viewer.hello(1, 4, 0));
    if (encrypted)
        encrypted->setEncryptedForTesting(true);
    ASSERT_TRUE(viewer.sendRecord(10, {}));
    viewer.setMultiplexed(true);
    ASSERT_TRUE(viewer.sendRecord(40,
        concat({ Viewer::string("Windows"), Viewer::string("10.0.0"), Viewer::numberList({}), Viewer::string(""),
            Viewer::numberList({ 62 }) })));
    expectViewerRecord(viewer, 41, wait);
}

// The server lets the viewer in with only a new virtual session to choose,
// and the viewer chooses it.
inline void viewerSelectsNewSession(Viewer& viewer, KTPServer& server, const RecordWait& wait = {})
{
    VSmartPtr<VMutableDictionary> session = VMutableDictionary::dictionary();
    session->setObjectForKey(VSTR("__newSession__"), VSTR("sessionID"));
    server.answerAskAuth(0, VMutableArray::arrayWithObject(session.get()), false);
    expectViewerRecord(viewer, 16, wait);
    KTPMessageSelectSession select;
    select.sessionID = VSTR("__newSession__");
    VWriteByteBuffer body;
    ASSERT_GE(select.encode(body).m_code, 0);
    ASSERT_TRUE(viewer.sendRecord(44, Bytes(body.bytes(), body.bytes() + body.length())));
    expectViewerRecord(viewer, 45, wait);
}

// The server's answer to the opening of the channel: its error, 0 where it
// opened.
inline int64_t viewerOpenResult(Viewer& viewer, int64_t channel, const RecordWait& wait = {})
{
    Bytes body = expectViewerRecord(viewer, 51, wait);
    size_t position = 0;
    int64_t answered = -1;
    int64_t error = 0;
    EXPECT_TRUE(readVarint(body, &position, &answered) && readVarint(body, &position, &error)) << hex(body);
    EXPECT_EQ(answered, channel);
    return error;
}

// The viewer opens the channel of the module that the parameters name.
inline int64_t viewerOpens(Viewer& viewer, int64_t channel, const std::string& parameters, const RecordWait& wait = {})
{
    EXPECT_TRUE(
        viewer.sendRecord(50, concat({ varint(channel), varint(int64_t(parameters.size())), text(parameters) })));
    return viewerOpenResult(viewer, channel, wait);
}

// The next message on the channel, without the signed varint of its length
// that goes before it.
inline bool receiveChannelMessage(Viewer& viewer, int64_t channel, Bytes* message, double seconds = 20)
{
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        Bytes byte;
        if (shift > 63 || !viewer.receiveChannelBytes(channel, 1, &byte, seconds))
            return false;
        value |= uint64_t(byte[0] & 0x7f) << shift;
        if (!(byte[0] & 0x80))
            break;
    }
    int64_t length = int64_t(value >> 1) ^ -int64_t(value & 1);
    return length >= 0 && viewer.receiveChannelBytes(channel, size_t(length), message, seconds);
}

}
