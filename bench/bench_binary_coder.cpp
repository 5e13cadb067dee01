/*
 * Compares VBinaryEncoder and VBinaryDecoder with protobuf on two messages: a frame dominated by
 * its 50 KiB payload and a small control message of five fields. Frames are encoded and decoded in
 * separate benchmarks, while the control message makes the full round trip in each pass. Both
 * sides carry the same values, and the frame ones share one payload. Fields are written under
 * numeric indices, and the reads use the same indices in the same order.
 */
#include "foundation/containers/VData.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"
#include "kt_bench_messages.pb.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// A frame-like message: flags, time, a 50 KiB payload, the picture size.
const std::string& framePayload()
{
    // Built on the first call and shared by all frame benchmarks after it. The bytes follow a
    // fixed pattern, 7, 138, 13 and so on modulo 256; as 131 is odd, all 256 values occur before
    // it repeats.
    static const std::string payload = [] {
        std::string bytes(50 * 1024, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 131 + 7);
        return bytes;
    }();
    return payload;
}

// Writes the frame under indices 0, 1, 3, 4 and 5, with 2 left out; oursFrameDecode must ask for
// the same ones. The returned smart pointer holds the data after the local encoder is gone.
VSmartPtr<VMutableData> encodeFrame()
{
    VBinaryEncoder encoder;
    (void)encoder.writeUInt32(0x8, 0);
    (void)encoder.writeDouble(1234.5, 1);
    (void)encoder.writeBytes(framePayload().data(), framePayload().size(), 3);
    (void)encoder.writeUInt32(1920, 4);
    (void)encoder.writeUInt32(1080, 5);
    return encoder.data();
}

void oursFrameEncode(benchmark::State& state)
{
    for (auto _ : state) {
        // A pass covers the encoder's creation, all five writes and the release of the buffer.
        VSmartPtr<VMutableData> data = encodeFrame();
        benchmark::DoNotOptimize(data->bytes());
    }
}

void protobufFrameEncode(benchmark::State& state)
{
    // The message is filled before the loop, so a pass times only the serialising into a new,
    // empty string.
    ktbench::Frame frame;
    frame.set_flags(0x8);
    frame.set_time(1234.5);
    frame.set_payload(framePayload());
    frame.set_width(1920);
    frame.set_height(1080);
    for (auto _ : state) {
        std::string out;
        frame.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
}

void oursFrameDecode(benchmark::State& state)
{
    // Encoded once outside the loop. The data outlives each decoder, which is handed its bytes by
    // pointer.
    VSmartPtr<VMutableData> data = encodeFrame();
    for (auto _ : state) {
        VBinaryDecoder decoder;
        (void)decoder.setData(data->bytes(), data->length());
        uint32_t flags = 0, width = 0, height = 0;
        double time = 0;
        // Starts empty and is filled by readData; the use of its bytes below relies on that read
        // having succeeded.
        VSmartPtr<VData> payload;
        (void)decoder.readUInt32(&flags, 0, 0);
        (void)decoder.readDouble(&time, 1, 0);
        (void)decoder.readData(payload, 3, 0);
        (void)decoder.readUInt32(&width, 4, 0);
        (void)decoder.readUInt32(&height, 5, 0);
        benchmark::DoNotOptimize(payload->bytes());
    }
}

void protobufFrameDecode(benchmark::State& state)
{
    ktbench::Frame frame;
    frame.set_flags(0x8);
    frame.set_time(1234.5);
    frame.set_payload(framePayload());
    frame.set_width(1920);
    frame.set_height(1080);
    std::string bytes = frame.SerializeAsString();
    for (auto _ : state) {
        // A new message for each pass, so no buffer from the previous parse is reused.
        ktbench::Frame parsed;
        parsed.ParseFromString(bytes);
        benchmark::DoNotOptimize(parsed.payload().data());
    }
}

// A small control message built, coded and read back.
void oursControl(benchmark::State& state)
{
    // The text object is made once; its creation is not part of the round trip.
    VSmartPtr<VString> text = VSTR("access granted");
    for (auto _ : state) {
        VBinaryEncoder encoder;
        (void)encoder.writeInt32(-101, 0);
        (void)encoder.writeString(text.get(), 1);
        (void)encoder.writeInt64(1234567890123ll, 2);
        (void)encoder.writeUInt8(1, 3);
        (void)encoder.writeUInt32(7, 4);
        // Reads straight from the encoder's own bytes, so the encoder has to stay alive until the
        // last field is read.
        VBinaryDecoder decoder;
        (void)decoder.setData(encoder.bytes(), encoder.length());
        int32_t code = 0;
        int64_t value = 0;
        uint8_t flag = 0;
        uint32_t channel = 0;
        VSmartPtr<VString> read;
        (void)decoder.readInt32(&code, 0, 0);
        (void)decoder.readString(read, 1, 0);
        (void)decoder.readInt64(&value, 2, 0);
        (void)decoder.readUInt8(&flag, 3, 0);
        (void)decoder.readUInt32(&channel, 4, 0);
        benchmark::DoNotOptimize(read.get());
        // Adding the numbers uses every decoded value, so no read can be dropped. The sum is
        // 1234567890123 - 101 + 1 + 7 = 1234567890030, the same as on the protobuf side.
        benchmark::DoNotOptimize(value + code + flag + channel);
    }
}

void protobufControl(benchmark::State& state)
{
    const std::string text = "access granted";
    for (auto _ : state) {
        // Unlike the frame benchmark, the message is filled inside the loop, to match oursControl,
        // which also writes its fields in each pass.
        ktbench::Control control;
        control.set_code(-101);
        control.set_text(text);
        control.set_value(1234567890123ll);
        control.set_flag(true);
        control.set_channel(7);
        std::string bytes;
        control.SerializeToString(&bytes);
        ktbench::Control parsed;
        parsed.ParseFromString(bytes);
        benchmark::DoNotOptimize(parsed.text().data());
        benchmark::DoNotOptimize(parsed.value() + parsed.code() + parsed.flag() + parsed.channel());
    }
}

}

// The names pair up by the part before the colon; none has an argument, as the message sizes are
// fixed.
BENCHMARK(oursFrameEncode)->Name("BinaryFrameEncode:VBinaryEncoder");
BENCHMARK(protobufFrameEncode)->Name("BinaryFrameEncode:protobuf");
BENCHMARK(oursFrameDecode)->Name("BinaryFrameDecode:VBinaryDecoder");
BENCHMARK(protobufFrameDecode)->Name("BinaryFrameDecode:protobuf");
BENCHMARK(oursControl)->Name("BinaryControlMessage:VBinaryCoder");
BENCHMARK(protobufControl)->Name("BinaryControlMessage:protobuf");
