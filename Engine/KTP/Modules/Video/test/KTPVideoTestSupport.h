/*
 * Drives a real KTPServer from a test: the server gets one end of a loopback TCP pair and a test
 * viewer the other. VideoViewer::start walks through the handshake and opens channel 3; after
 * that, messages go out through send or sendBytes and come back through next and waitFor, with the
 * length prefix added and stripped on the way. Received bodies stay raw until as decodes them. The
 * sending and receiving calls use the viewer that start creates, so start has to succeed first.
 */
#pragma once

#include "Engine/KTP/Modules/Video/KTPVideoMessages.h"
#include "Engine/KTP/Protocol/KTPMessages.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/Foundation/VHostMainThread.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/main/VTestMainThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

// While set, the tests' pointer monitor is the Mac's own (VMouseEventsMonitorMac).
inline std::atomic<bool>& useMacMouseMonitor()
{
    // A static inside an inline function is one object for the whole program, so a test that sets
    // it reaches readers in other source files.
    static std::atomic<bool> value { false };
    return value;
}

// Runs wait on a thread of its own while the main thread runs its performs
// (the event tap's callbacks); answers what wait answered.
inline bool whilePumping(const std::function<bool()>& wait)
{
    std::atomic<bool> done { false };
    // A plain bool is enough here because it is read only after join; done is polled while the
    // thread still runs, so it has to be atomic.
    bool result = false;
    std::thread waiter([&] {
        result = wait();
        done.store(true);
    });
    pumpMainThreadUntil([&] { return done.load(); }, 120);
    waiter.join();
    return result;
}

// A viewer of the "VIDEO" channel over a loopback session with the real
// session server and the real video module.
class VideoViewer {
public:
    struct Message {
        int32_t type = -1;
        ktptest::Bytes body;
        template <class T> VSmartPtr<T> as() const
        {
            // Decodes afresh from body on each call, so one message can be read repeatedly; a
            // failed decode gives null.
            VSmartPtr<T> message = newObject<T>();
            VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
            if (decoder->setData(body.data(), body.size()).isFailure() || message->decode(decoder.get()).isFailure())
                return nullptr;
            return message;
        }
    };

    explicit VideoViewer(const VSmartPtr<KTPServerParams>& params) : m_params(params) { }
    ~VideoViewer() { stop(); }

    // A session past hello, multichannel and client info, with channel 3
    // open as "VIDEO".
    bool start()
    {
        m_sockets = makeLoopbackTCPPair();
        if (!m_sockets)
            return false;
        m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(m_sockets.connected),
            VSocketOutputStream::create(m_sockets.connected), nullptr, m_params, KTPServer::kModeUserServer);
        m_server->start();
        m_viewer = std::make_unique<ktptest::Viewer>(m_sockets.accepted->descriptor());
        if (!m_viewer->hello(1, 4, 0) || !m_viewer->sendRecord(10, {}))
            return false;
        m_viewer->setMultiplexed(true);
        if (!m_viewer->sendRecord(40,
                ktptest::concat({ ktptest::Viewer::string("Windows"), ktptest::Viewer::string("10.0.0"),
                    ktptest::Viewer::numberList({}), ktptest::Viewer::string(""), ktptest::Viewer::numberList({ 62 }) })))
            return false;
        ktptest::Bytes body;
        if (!record(41, &body))
            return false;
        if (!m_viewer->sendRecord(50,
                ktptest::concat({ ktptest::varint(3), ktptest::varint(5), ktptest::text("VIDEO") })))
            return false;
        if (!record(51, &body))
            return false;
        // The reply holds two varints, the channel and an error code. Only the pair 3 and 0 counts
        // as open.
        size_t position = 0;
        int64_t channel = 0, error = -1;
        return ktptest::readVarint(body, &position, &channel) && ktptest::readVarint(body, &position, &error)
            && channel == 3 && error == 0;
    }

    void stop()
    {
        if (m_server)
            m_server->stop();
        // Clearing the pointer lets the destructor call stop again after a test has already done
        // so.
        m_server = nullptr;
        // Runs only main thread tasks that are already due, and at most 100 rounds, so tasks that
        // keep posting new ones can't hold up the end of a test.
        for (int i = 0; i < 100 && VHostMainThread::pendingCount() && VHostMainThread::secondsUntilNextTask() <= 0; ++i)
            VHostMainThread::runPending();
    }

    // The next record of channel 0 of the type (network information between).
    bool record(int64_t type, ktptest::Bytes* body, double seconds = 10)
    {
        ktptest::Record record;
        // The time limit applies to each receive, so skipped records can stretch the total wait. A
        // record of another type ends the wait with false, but its body is still handed over.
        for (;;) {
            if (!m_viewer->receiveRecord(&record, seconds))
                return false;
            if (record.type != kKTPRecordNetworkInfo || type == kKTPRecordNetworkInfo)
                break;
        }
        *body = record.body;
        return record.type == type;
    }

    bool send(MDataCoding* message)
    {
        VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
        if (message->encode(encoder.get()).isFailure())
            return false;
        return sendBytes(ktptest::Bytes(encoder->bytes(), encoder->bytes() + encoder->length()));
    }
    bool sendStopVideo() { return sendBytes({ 0x00, 0x0a }); }
    bool sendBytes(const ktptest::Bytes& message)
    {
        return m_viewer->sendPacket(0, 3, ktptest::concat({ ktptest::varint(int64_t(message.size())), message }));
    }

    // The next message of the channel.
    bool next(Message* message, double seconds = 10)
    {
        // The length is a zigzag varint, low seven bits first, read byte by byte so that nothing
        // of the body is consumed. For 300 the bytes are D8 04: raw is 0x58 + (4 << 7) = 600, and
        // 600 >> 1 gives 300.
        int64_t length = 0;
        int shift = 0;
        uint64_t raw = 0;
        for (;;) {
            ktptest::Bytes byte;
            if (!m_viewer->receiveChannelBytes(3, 1, &byte, seconds))
                return false;
            raw |= uint64_t(byte[0] & 0x7f) << shift;
            shift += 7;
            if (!(byte[0] & 0x80))
                break;
        }
        length = int64_t(raw >> 1) ^ -int64_t(raw & 1);
        message->body.clear();
        if (length && !m_viewer->receiveChannelBytes(3, size_t(length), &message->body, seconds))
            return false;
        // The type is the first byte of the body and is left in place, so as hands the decoder the
        // whole message.
        VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
        uint8_t type = 0;
        if (decoder->setData(message->body.data(), message->body.size()).isFailure()
            || decoder->readUInt8(&type, 0, 0).isFailure())
            return false;
        message->type = type;
        return true;
    }
    // The next message of the type; the others met meanwhile go to skipped.
    bool waitFor(int32_t type, Message* message, double seconds = 20, std::vector<Message>* skipped = nullptr)
    {
        // Each message gets the full time limit anew. The matching message goes only to message,
        // not to skipped, so a caller that wants the complete history appends it.
        for (;;) {
            if (!next(message, seconds))
                return false;
            if (message->type == type)
                return true;
            if (skipped)
                skipped->push_back(*message);
        }
    }

    // The server's error record: code and text.
    bool error(int64_t* code, std::string* text, double seconds = 20)
    {
        ktptest::Bytes body;
        if (!record(101, &body, seconds))
            return false;
        return ktptest::Viewer::parseError(body, code, text);
    }

    ktptest::Viewer& viewer() { return *m_viewer; }
    KTPServer* server() { return m_server.get(); }

private:
    // Members are destroyed in reverse order, so the server is released before the sockets and the
    // loop it was built on.
    VTestLoopThread m_loop;
    VSmartPtr<KTPServerParams> m_params;
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
    std::unique_ptr<ktptest::Viewer> m_viewer;
};
