/*
 * Receives the host's Opus sound and keeps it as PCM. open() creates the decoder, says hello and
 * waits for an offer, which chooseFormat() answers; receive() then feeds each sample to
 * takeSample(), which decodes it, appends to m_pcm and acknowledges it. m_chosen ties these
 * together: open() loops until it is set, receive() refuses without it, and a new offer clears it
 * until a format is chosen again. writeWAV() stands apart and uses none of this state.
 */
#include "testing/viewer/VTestViewerSound.h"

#include <opus.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace ktptest {

namespace {

// The channel's message types.
constexpr int64_t kClientHello = 0;
constexpr int64_t kServerFormats = 1;
constexpr int64_t kClientFormats = 2;
constexpr int64_t kSample = 3;
constexpr int64_t kSampleAck = 4;
constexpr int64_t kError = 7;
constexpr int64_t kVersion = 2;
// Media types: audio, the Opus subtype and the properties' field numbers.
constexpr int64_t kMajorAudio = 1;
constexpr int64_t kSubtypeOpus = 1106;
constexpr int64_t kPropertySampleRate = 18;
constexpr int64_t kPropertyChannels = 19;
// The flag of a sample that has a time.
constexpr int64_t kSampleHasTime = 0x8 | 0x10;
// 120 ms, the longest Opus packet, at 48,000 per second.
constexpr int kMaxFrameSamples = 5760;

using tagged::find;

// The integer property of a media type record, or -1.
int64_t property(const std::vector<tagged::Field>& type, int64_t number)
{
    // The properties are a nested record inside the media type. If they are missing, malformed or
    // not an integer the result is -1, which matches neither the wanted rate nor the channel
    // count.
    const tagged::Field* properties = find(type, 2);
    std::vector<tagged::Field> fields;
    if (!properties || properties->kind != 6 || !tagged::parse(properties->bytes, &fields))
        return -1;
    const tagged::Field* value = find(fields, number);
    return value && value->kind == 0 ? value->integer : -1;
}

// A missing field reads as an empty string, so callers can compare or print it without a null
// check.
std::string textOf(const tagged::Field* field)
{
    return field ? std::string(field->bytes.begin(), field->bytes.end()) : std::string();
}

// Writes the low bytes first whatever the machine's own order: 48000 (0xBB80) in 4 bytes is 80 BB
// 00 00.
void put(std::string* out, uint32_t value, int bytes)
{
    for (int index = 0; index < bytes; ++index)
        out->push_back(char((value >> (8 * index)) & 0xff));
}

}

namespace soundmessages {

Bytes clientHello(int64_t version)
{
    return concat({ tagged::varintField(0, kClientHello), tagged::varintField(1, version) });
}

Bytes clientFormats(const std::vector<Bytes>& formats)
{
    // Each accepted format becomes its own field 2, repeated in list order.
    Bytes message = concat({ tagged::varintField(0, kClientFormats), tagged::varintField(1, 0) });
    for (const Bytes& format : formats)
        message = concat({ message, tagged::nestedField(2, format) });
    return message;
}

Bytes sampleAck(double time, int64_t bufferedMicroseconds)
{
    return concat({ tagged::varintField(0, kSampleAck), tagged::doubleField(1, time),
        tagged::varintField(2, bufferedMicroseconds) });
}

}

// m_frame holds 5760 * 2 = 11,520 values, room for the longest packet in stereo, and is reused for
// each one.
ViewerSound::ViewerSound(RemoteViewer& viewer)
    : m_viewer(viewer)
    , m_frame(size_t(kMaxFrameSamples) * kChannels)
{
}

ViewerSound::~ViewerSound()
{
    if (m_decoder)
        opus_decoder_destroy(m_decoder);
}

bool ViewerSound::open(double seconds)
{
    if (!m_viewer.session())
        return m_viewer.fail("not connected");
    // The decoder is made on the first open() and kept until the destructor.
    if (!m_decoder) {
        int error = 0;
        m_decoder = opus_decoder_create(kSampleRate, kChannels, &error);
        if (!m_decoder || error != OPUS_OK)
            return m_viewer.fail("no Opus decoder");
    }
    if (!m_viewer.openChannel(kChannel, "SOUND", seconds))
        return false;
    if (!m_viewer.sendMessage(kChannel, soundmessages::clientHello(kVersion)))
        return m_viewer.fail("cannot send");
    auto start = std::chrono::steady_clock::now();
    // Runs until chooseFormat() sets m_chosen. An error message goes to takeSample(), which turns
    // it into the failure text; other types are passed over.
    while (!m_chosen) {
        int64_t type = -1;
        Bytes message;
        if (!m_viewer.nextMessage(kChannel, &type, &message, seconds - secondsSince(start)))
            return false;
        if (type == kServerFormats) {
            if (!chooseFormat(message))
                return false;
        } else if (type == kError) {
            if (!takeSample(message))
                return false;
        }
    }
    return true;
}

bool ViewerSound::chooseFormat(const Bytes& offer)
{
    std::vector<tagged::Field> fields;
    if (!tagged::parse(offer, &fields))
        return m_viewer.fail("a malformed sound offer");
    // Takes the first entry that fits. An entry that is not a readable media type is skipped
    // rather than failing the whole offer.
    for (const tagged::Field& field : fields) {
        std::vector<tagged::Field> type;
        if (field.number != 2 || field.kind != 6 || !tagged::parse(field.bytes, &type))
            continue;
        const tagged::Field* major = find(type, 0);
        const tagged::Field* subtype = find(type, 1);
        if (major && major->integer == kMajorAudio && subtype && subtype->integer == kSubtypeOpus
            && property(type, kPropertySampleRate) == kSampleRate && property(type, kPropertyChannels) == kChannels) {
            // The host compares the choice with its offer, so it goes back
            // as the host wrote it.
            if (!m_viewer.sendMessage(kChannel, soundmessages::clientFormats({ field.bytes })))
                return m_viewer.fail("cannot send");
            m_chosen = true;
            return true;
        }
    }
    return m_viewer.fail("the host offers no Opus stereo sound at 48000 per second");
}

// Unpacks two layers, the message and the sample record nested in its field 2, and checks both
// before the decoder sees any bytes. It also handles error messages, for which it returns false.
bool ViewerSound::takeSample(const Bytes& message)
{
    std::vector<tagged::Field> fields;
    if (!tagged::parse(message, &fields) || fields.empty())
        return m_viewer.fail("a malformed sound message");
    if (fields[0].integer == kError) {
        const tagged::Field* code = find(fields, 1);
        return m_viewer.fail("the sound channel failed: " + std::to_string(code ? code->integer : 0) + " "
            + textOf(find(fields, 2)));
    }
    const tagged::Field* index = find(fields, 1);
    const tagged::Field* sample = find(fields, 2);
    std::vector<tagged::Field> record;
    if (!index || !sample || sample->kind != 6 || !tagged::parse(sample->bytes, &record))
        return m_viewer.fail("a malformed sound sample");
    // Only one format was sent back, so its index is 0. Any other index or name would mean data
    // this decoder was not set up for.
    if (index->integer != 0 || textOf(find(fields, 4)) != "opus")
        return m_viewer.fail("a sound sample of format " + std::to_string(index->integer) + " (\""
            + textOf(find(fields, 4)) + "\"), not the Opus one chosen");
    // Flags and time are optional: a sample without them is still decoded and counted, only not
    // acknowledged.
    const tagged::Field* flags = find(record, 0);
    const tagged::Field* time = find(record, 1);
    const tagged::Field* payload = find(record, 3);
    if (!payload || payload->bytes.empty())
        return m_viewer.fail("a sound sample without an Opus packet");
    // The size given and the count returned are samples per channel, not values, so
    // kMaxFrameSamples is passed without the factor of two that m_frame's size has.
    int decoded = opus_decode(m_decoder, payload->bytes.data(), opus_int32(payload->bytes.size()), m_frame.data(),
        kMaxFrameSamples, 0);
    if (decoded < 0)
        return m_viewer.fail(std::string("an Opus packet that does not decode: ") + opus_strerror(decoded));
    // A 20 ms packet decodes to 960 samples per channel, so 960 * 2 = 1920 interleaved values are
    // appended. The rest of m_frame is left over from earlier packets and must not be copied.
    m_pcm.insert(m_pcm.end(), m_frame.begin(), m_frame.begin() + long(decoded) * kChannels);
    ++m_packets;
    // Played at once: nothing stays buffered.
    if (flags && (flags->integer & kSampleHasTime) && time && (time->kind == 1 || time->kind == 2)
        && !m_viewer.sendMessage(kChannel, soundmessages::sampleAck(time->real, 0)))
        return m_viewer.fail("cannot send");
    return true;
}

bool ViewerSound::receive(double soundSeconds, double timeout)
{
    if (!m_chosen)
        return m_viewer.fail("no sound format chosen");
    auto start = std::chrono::steady_clock::now();
    // Measures all the sound held, not just what this call adds: with 2 s already there, asking
    // for 3 waits for one more second, and asking for 2 returns at once.
    while (seconds() < soundSeconds) {
        double left = timeout - secondsSince(start);
        int64_t type = -1;
        Bytes message;
        // Spent time is caught before the call, so nextMessage() is never given a zero or negative
        // wait.
        if (left <= 0 || !m_viewer.nextMessage(kChannel, &type, &message, left)) {
            char why[96];
            snprintf(why, sizeof why, "%.2f s of sound in %.0f s, not %.2f s", seconds(), timeout, soundSeconds);
            return m_viewer.fail(why);
        }
        if (type == kServerFormats) {
            // The host restarted its sound (its capture changed) and offers
            // again.
            m_chosen = false;
            // If the new offer has no fitting format, m_chosen stays false and later receive()
            // calls fail at once. Sound already decoded is kept.
            if (!chooseFormat(message))
                return false;
        } else if ((type == kSample || type == kError) && !takeSample(message)) {
            return false;
        }
    }
    return true;
}

bool ViewerSound::writeWAV(const std::string& path, const std::vector<int16_t>& pcm, int32_t rate, int32_t channels)
{
    // The size field at the start holds 36 plus the data size in 32 bits, so larger data is
    // refused before the header is built.
    if (rate <= 0 || channels <= 0 || pcm.size() * 2 > 0xffffffffu - 36)
        return false;
    uint32_t dataBytes = uint32_t(pcm.size() * 2);
    std::string out = "RIFF";
    // The 36 bytes are "WAVE" (4), the format chunk with its header (24) and the data chunk's
    // header (8); "RIFF" and this field itself are not counted.
    put(&out, 36 + dataBytes, 4);
    out += "WAVEfmt ";
    put(&out, 16, 4);
    put(&out, 1, 2);
    put(&out, uint32_t(channels), 2);
    put(&out, uint32_t(rate), 4);
    // Bytes per second, then bytes per frame on the next line: 48000 Hz stereo gives 192,000 and
    // 4, two bytes for each value.
    put(&out, uint32_t(rate) * uint32_t(channels) * 2, 4);
    put(&out, uint32_t(channels) * 2, 2);
    put(&out, 16, 2);
    out += "data";
    put(&out, dataBytes, 4);
    for (int16_t value : pcm)
        put(&out, uint16_t(value), 2);
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool written = fwrite(out.data(), 1, out.size(), file) == out.size();
    // fclose() stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may reach the disk only then.
    return fclose(file) == 0 && written;
}

}
