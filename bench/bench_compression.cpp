// The compression streams against zlib called directly, on 10 MiB of log
// text: deflating through VGZipStream (gzip, level 6) into memory, and
// inflating the same gzip data through VGUnZipStream.

#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/runtime/compression/VGUnZipStream.h"
#include "foundation/runtime/compression/VGZipStream.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kTextSize = 10u << 20;
constexpr int kLevel = 6;

// Built once, on the first call, from a fixed seed, so the benchmarks in a run share one text.
// They call this before their timed loops, which keeps the building out of the measurements.
const std::string& logText()
{
    static const std::string text = [] {
        std::mt19937 random(11);
        static const char* words[] = { "connection", "accepted", "from", "127.0.0.1", "session", "closed", "bytes",
            "GET", "/index.html", "200", "timeout", "retry", "agent", "service", "channel", "VIDEO" };
        std::string built;
        // The last line may run past kTextSize before the loop notices. A line has at most 25 + 11
        // + 2 + 8 * 12 + 6 = 140 characters, so 256 spare bytes avoid a reallocation; the resize
        // below cuts the excess.
        built.reserve(kTextSize + 256);
        while (built.size() < kTextSize) {
            char line[64];
            snprintf(line, sizeof(line), "2026-12-19 07:%02u:%02u.%03u [", unsigned(random() % 60),
                unsigned(random() % 60), unsigned(random() % 1000));
            built.append(line).append(words[random() % 16]).append("] ");
            for (int i = 0; i < 8; ++i)
                built.append(words[random() % 16]).append(" ");
            snprintf(line, sizeof(line), "%u\n", unsigned(random() % 100000));
            built.append(line);
        }
        built.resize(kTextSize);
        return built;
    }();
    return text;
}

// Deflates the whole input in one go, taking the output in 64 KiB blocks. It is both the zlib side
// of the comparison and the source of the data for the two inflating benchmarks.
std::string zlibDeflate(const std::string& input)
{
    z_stream stream {};
    // 31 is the largest window, 15 bits, plus 16, which makes zlib write a gzip header and trailer
    // instead of its own.
    deflateInit2(&stream, kLevel, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    std::vector<unsigned char> block(65536);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = uInt(input.size());
    int code = Z_OK;
    do {
        stream.next_out = block.data();
        stream.avail_out = uInt(block.size());
        // With Z_FINISH, Z_OK means the block filled up before the end and another call is needed;
        // Z_STREAM_END ends the loop.
        code = deflate(&stream, Z_FINISH);
        // avail_out counts the unused bytes: if 65036 of 65536 are left, 500 are appended.
        out.append(reinterpret_cast<char*>(block.data()), block.size() - stream.avail_out);
    } while (code == Z_OK);
    deflateEnd(&stream);
    return out;
}

const std::string& gzipText()
{
    static const std::string compressed = zlibDeflate(logText());
    return compressed;
}

void gzipOurs(benchmark::State& state)
{
    const std::string& text = logText();
    for (auto _ : state) {
        VSmartPtr<VMutableData> sink = VMutableData::dataWithCapacity(text.size() / 4);
        VSmartPtr<VGZipStream> zip = VGZipStream::init(2);
        zip->setLevel(kLevel);
        zip->setOutputStream(VDataOutputStream::outputStreamWithData(sink));
        // The text goes in as 160 writes of 64 KiB. The minimum matters when the size is no
        // multiple of that.
        for (size_t at = 0; at < text.size(); at += 65536)
            (void)zip->write(text.data() + at, std::min<size_t>(65536, text.size() - at));
        (void)zip->finish();
        benchmark::DoNotOptimize(sink->length());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void gzipZlib(benchmark::State& state)
{
    const std::string& text = logText();
    // The time includes growing the output string and allocating the block, since zlibDeflate
    // makes both anew on each call.
    for (auto _ : state)
        benchmark::DoNotOptimize(zlibDeflate(text).size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void gunzipOurs(benchmark::State& state)
{
    const std::string& compressed = gzipText();
    VSmartPtr<VData> data = VData::dataWithBytes(compressed.data(), compressed.size());
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        VSmartPtr<VGUnZipStream> stream = VGUnZipStream::initWithFormat(2);
        (void)stream->setInputStream(VDataInputStream::inputStreamWithData(data));
        stream->setInputLength(int64_t(compressed.size()));
        uint64_t total = 0;
        while (true) {
            uint64_t count = 0;
            VResult result = stream->read(buffer.data(), buffer.size(), &count);
            // The count is added before the result is checked, so bytes delivered together with
            // the final result are not lost. Only a negative result leaves the loop, including at
            // the end of the data.
            total += count;
            if (result < 0)
                break;
        }
        benchmark::DoNotOptimize(total);
    }
    // Throughput is counted in inflated bytes, as in the zlib version, so the two rates compare
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(logText().size()));
}

void gunzipZlib(benchmark::State& state)
{
    const std::string& compressed = gzipText();
    std::vector<unsigned char> buffer(65536);
    for (auto _ : state) {
        z_stream stream {};
        inflateInit2(&stream, 31);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        stream.avail_in = uInt(compressed.size());
        uint64_t total = 0;
        int code = Z_OK;
        // The last call returns Z_STREAM_END, and its bytes are added before the condition is
        // tested again.
        while (code == Z_OK) {
            stream.next_out = buffer.data();
            stream.avail_out = uInt(buffer.size());
            code = inflate(&stream, Z_NO_FLUSH);
            total += buffer.size() - stream.avail_out;
        }
        inflateEnd(&stream);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(logText().size()));
}

}

BENCHMARK(gzipOurs)->Name("GZip10MiB:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(gzipZlib)->Name("GZip10MiB:zlib")->Unit(benchmark::kMillisecond);
BENCHMARK(gunzipOurs)->Name("GUnZip10MiB:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(gunzipZlib)->Name("GUnZip10MiB:zlib")->Unit(benchmark::kMillisecond);
