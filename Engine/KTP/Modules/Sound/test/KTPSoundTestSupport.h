/*
 * Lets a test drive the sound module without a session and read back what it sends. Messages
 * travel in both directions as a varint length followed by the body: the channel cuts the written
 * bytes into bodies, and the server subclass puts the same prefix in front of a body before
 * passing it to onData. The helpers then decode a captured body, and the clock puts the time in
 * the test's hands.
 */
#pragma once

#include "Engine/KTP/Modules/Sound/KTPSoundMessages.h"
#include "Engine/KTP/Modules/Sound/KTPSoundServer.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "host/CoreAudio/fake/VHostAudioFake.h"
#include "testing/ktp/VTestKTPCoder.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// The channel as a test sees it: every frame the module writes, cut at the
// varint lengths.
class VTestSoundChannel : public VOutputStream {
    V_OBJECT(VTestSoundChannel, VOutputStream)
public:
    VResult write(const void* bytes, uint64_t length) override
    {
        // Taken by the readers below as well, which return copies, so a test may look while
        // another thread writes.
        std::lock_guard<std::mutex> guard(m_mutex);
        const uint8_t* data = static_cast<const uint8_t*>(bytes);
        m_pending.insert(m_pending.end(), data, data + length);
        // A write may end inside a frame or hold several, so frames are cut until the rest is too
        // short. With a length of 3 and two body bytes pending nothing is taken; the next byte
        // completes the frame.
        for (;;) {
            size_t position = 0;
            int64_t size = 0;
            if (!ktptest::readVarint(m_pending, &position, &size) || m_pending.size() - position < size_t(size))
                break;
            m_messages.emplace_back(m_pending.begin() + long(position), m_pending.begin() + long(position + size_t(size)));
            m_pending.erase(m_pending.begin(), m_pending.begin() + long(position + size_t(size)));
        }
        return kVResultOK;
    }

    std::vector<ktptest::Bytes> messages()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_messages;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_messages.size();
    }

private:
    std::mutex m_mutex;
    ktptest::Bytes m_pending;
    std::vector<ktptest::Bytes> m_messages;
};

// The module with its channel stream set by the test instead of a session.
class VTestSoundServer : public KTPSoundServer {
    V_OBJECT(VTestSoundServer, KTPSoundServer)
public:
    void attach(const VSmartPtr<VOutputStream>& stream) { setChannelStream(stream); }
    // As the session hands the channel's bytes.
    void receive(MDataCoding* message)
    {
        VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
        (void)message->encode(encoder.get());
        ktptest::Bytes framed = ktptest::varint(int64_t(encoder->length()));
        framed.insert(framed.end(), encoder->bytes(), encoder->bytes() + encoder->length());
        onData(channel(), framed.data(), framed.size());
    }
    void receiveBytes(const ktptest::Bytes& message)
    {
        ktptest::Bytes framed = ktptest::concat({ ktptest::varint(int64_t(message.size())), message });
        onData(channel(), framed.data(), framed.size());
    }
};

inline int64_t soundMessageType(const ktptest::Bytes& message)
{
    VBinaryDecoder decoder;
    int64_t type = -1;
    if (decoder.setData(message.data(), message.size()).m_code < 0 || decoder.readInt64(&type, 0, 0).m_code < 0)
        return -1;
    return type;
}

// Message is the caller's choice and is not compared with the type in the bytes, so check
// soundMessageType first. Null when the bytes are refused or decode gives a code other than 0.
template <class Message> VSmartPtr<Message> decodeSoundMessage(const ktptest::Bytes& message)
{
    VBinaryDecoder decoder;
    if (decoder.setData(message.data(), message.size()).m_code < 0)
        return nullptr;
    VSmartPtr<Message> decoded = newObject<Message>();
    return decoded->decode(&decoder).m_code == 0 ? decoded : nullptr;
}

// A clock that stands still until the test moves it.
struct VTestSoundClock {
    std::atomic<int64_t> now { 1000000000 };
    // The function captures this, so the struct must outlive whatever holds the clock.
    KTPSoundServer::Clock clock()
    {
        return [this] { return now.load(); };
    }
};
