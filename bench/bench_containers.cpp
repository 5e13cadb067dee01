/*
 * Times the foundation dictionary against std::unordered_map and the byte buffers' variable-length
 * integers against protobuf's coded streams. Each pair of benchmarks works on the same input:
 * 1,000 keys with number values from one shared Keys object, or 256 integers from a fixed seed.
 * Input is prepared before the timed loop, and results go through DoNotOptimize so that the work
 * is not removed. Both integer readers decode the bytes written by VWriteByteBuffer, which ties
 * its format to protobuf's zigzag varints.
 */
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/text/VString.h"

#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Settings-like keys: short words with a counter.
constexpr int kKeyCount = 1000;

// Widens each char to one UTF-16 unit, which is correct because the text is plain ASCII. The
// longest key, kKTSettingKey999, has 16 characters and fits the buffer.
std::u16string keyText(int i)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "kKTSettingKey%d", i);
    return std::u16string(buffer, buffer + strlen(buffer));
}

// Parallel vectors: index i gives the same key in each form, and its value. The benchmarks index
// them together, so they must keep the same length and order.
struct Keys {
    // Stored keys, and separate but equal objects to look them up with.
    std::vector<VSmartPtr<VString>> stored;
    // Being different objects from the stored keys, these cannot be matched by pointer alone; a
    // lookup has to go by the text.
    std::vector<VSmartPtr<VString>> probes;
    std::vector<std::u16string> storedText;
    std::vector<std::u16string> probeText;
    std::vector<VSmartPtr<VObject>> values;

    Keys()
    {
        for (int i = 0; i < kKeyCount; ++i) {
            std::u16string text = keyText(i);
            // No length is passed, so the string ends at the terminator that c_str() supplies.
            stored.push_back(VString::stringWithUTF16String(reinterpret_cast<const VUnichar*>(text.c_str())));
            probes.push_back(VString::stringWithUTF16String(reinterpret_cast<const VUnichar*>(text.c_str())));
            storedText.push_back(text);
            probeText.push_back(text);
            values.push_back(VNumber::numberWithInt(100 + i));
        }
    }
};

// Built on the first call and never deleted, so no string or number objects are destroyed during
// static destruction at exit. Benchmarks call it before their loops, outside the timing.
const Keys& keys()
{
    static Keys* shared = new Keys;
    return *shared;
}

using StandardMap = std::unordered_map<std::u16string, VSmartPtr<VObject>>;

void dictionaryInsert(benchmark::State& state)
{
    const Keys& k = keys();
    for (auto _ : state) {
        // Created and released inside the loop, so each iteration starts empty and the time covers
        // growth and release as well as the 1,000 insertions.
        VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
        for (int i = 0; i < kKeyCount; ++i)
            dictionary->setObjectForKey(k.values[size_t(i)], k.stored[size_t(i)]);
        benchmark::DoNotOptimize(dictionary.get());
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}

void standardInsert(benchmark::State& state)
{
    const Keys& k = keys();
    for (auto _ : state) {
        StandardMap map;
        // Indexing first creates an entry with a null pointer and then assigns the value to it.
        // The key string is copied into the map.
        for (int i = 0; i < kKeyCount; ++i)
            map[k.storedText[size_t(i)]] = k.values[size_t(i)];
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}

// Prepares the dictionary for the lookup and iteration benchmarks, with the same contents as
// filledMap.
VSmartPtr<VMutableDictionary> filledDictionary()
{
    const Keys& k = keys();
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    for (int i = 0; i < kKeyCount; ++i)
        dictionary->setObjectForKey(k.values[size_t(i)], k.stored[size_t(i)]);
    return dictionary;
}

StandardMap filledMap()
{
    const Keys& k = keys();
    StandardMap map;
    for (int i = 0; i < kKeyCount; ++i)
        map[k.storedText[size_t(i)]] = k.values[size_t(i)];
    return map;
}

void dictionaryLookup(benchmark::State& state)
{
    const Keys& k = keys();
    VSmartPtr<VMutableDictionary> dictionary = filledDictionary();
    // A plain pointer for reading through the base class; the smart pointer above keeps the
    // dictionary alive.
    const VDictionary* view = dictionary.get();
    for (auto _ : state) {
        for (int i = 0; i < kKeyCount; ++i) {
            VSmartPtr<VObject> value = view->objectForKey(k.probes[size_t(i)].get());
            benchmark::DoNotOptimize(value.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}

void standardLookup(benchmark::State& state)
{
    const Keys& k = keys();
    StandardMap map = filledMap();
    for (auto _ : state) {
        for (int i = 0; i < kKeyCount; ++i) {
            auto found = map.find(k.probeText[size_t(i)]);
            // No check against end() is needed, since filledMap inserted an equal text for each
            // probe. The value is copied into a smart pointer so that this side holds a reference
            // too, like the result of objectForKey.
            VSmartPtr<VObject> value = found->second;
            benchmark::DoNotOptimize(value.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}

void dictionaryIteration(benchmark::State& state)
{
    VSmartPtr<VMutableDictionary> dictionary = filledDictionary();
    for (auto _ : state) {
        // A cursor makes one pass, so each iteration needs its own. key and value start
        // uninitialised and are used just after nextPair has returned true.
        VDictionaryCursor cursor(dictionary.get(), true);
        VObject* key;
        VObject* value;
        while (cursor.nextPair(key, value)) {
            benchmark::DoNotOptimize(key);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}

void standardIteration(benchmark::State& state)
{
    StandardMap map = filledMap();
    for (auto _ : state) {
        for (const auto& pair : map) {
            benchmark::DoNotOptimize(&pair.first);
            benchmark::DoNotOptimize(pair.second.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}

// Message-like integers: mostly small, some wide, of both signs.
const std::vector<int64_t>& varintValues()
{
    static std::vector<int64_t>* values = [] {
        auto* list = new std::vector<int64_t>;
        std::mt19937_64 random(3);
        for (int i = 0; i < 256; ++i) {
            int bits = int(random() % 64);
            // The number of bits is drawn first, so all widths are equally likely instead of
            // nearly every value being huge. With bits = 7 the shift by 56 leaves 8 bits, and
            // halving gives 0 to 127. With bits = 63 the cast can already give a negative number,
            // but its magnitude stays within 2^62, so the negation below cannot overflow.
            int64_t value = int64_t(random() >> (63 - bits)) >> 1;
            list->push_back(random() % 2 ? value : -value);
        }
        return list;
    }();
    return *values;
}

// Input for both read benchmarks: the shared values in order, with nothing between them. The bytes
// are copied out because the writer ends with this function.
std::vector<uint8_t> encodedValues()
{
    VWriteByteBuffer writer;
    for (int64_t value : varintValues())
        (void)writer.writeVarInt(value);
    return std::vector<uint8_t>(writer.bytes(), writer.bytes() + writer.length());
}

void varintWrite(benchmark::State& state)
{
    const std::vector<int64_t>& values = varintValues();
    for (auto _ : state) {
        VWriteByteBuffer writer;
        for (int64_t value : values)
            (void)writer.writeVarInt(value);
        benchmark::DoNotOptimize(writer.bytes());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(values.size()));
}

void protobufWrite(benchmark::State& state)
{
    using google::protobuf::internal::WireFormatLite;
    const std::vector<int64_t>& values = varintValues();
    // A 64-bit varint takes at most 10 bytes, so 256 values need at most 2560. More values would
    // need a larger buffer.
    uint8_t buffer[4096];
    for (auto _ : state) {
        google::protobuf::io::ArrayOutputStream array(buffer, sizeof buffer);
        google::protobuf::io::CodedOutputStream coded(&array);
        // Zigzag keeps small negative numbers short: -3 becomes 5 and takes one byte, where the
        // plain 64-bit pattern would take ten.
        for (int64_t value : values)
            coded.WriteVarint64(WireFormatLite::ZigZagEncode64(value));
        // Completes the output in the array before the buffer is handed to DoNotOptimize.
        coded.Trim();
        benchmark::DoNotOptimize(buffer);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(values.size()));
}

void varintRead(benchmark::State& state)
{
    std::vector<uint8_t> bytes = encodedValues();
    size_t count = varintValues().size();
    for (auto _ : state) {
        // Position 0 makes each iteration read the same bytes from the start.
        VReadByteBuffer record { bytes.data(), bytes.size(), 0 };
        // The loop counts values, not bytes, so count must match what encodedValues wrote.
        for (size_t i = 0; i < count; ++i) {
            int64_t value;
            (void)VReadByteBuffer::readVarInt64(record, &value);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(count));
}

void protobufRead(benchmark::State& state)
{
    using google::protobuf::internal::WireFormatLite;
    std::vector<uint8_t> bytes = encodedValues();
    size_t count = varintValues().size();
    for (auto _ : state) {
        google::protobuf::io::CodedInputStream coded(bytes.data(), int(bytes.size()));
        for (size_t i = 0; i < count; ++i) {
            uint64_t raw;
            coded.ReadVarint64(&raw);
            // Undoes the zigzag step, so both readers end with the signed value: 5 becomes -3
            // again.
            int64_t value = WireFormatLite::ZigZagDecode64(raw);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(count));
}

}

// The part of each name before the colon is the task and the part after it the implementation, so
// a filter on the first part runs both sides of a comparison.
BENCHMARK(dictionaryInsert)->Name("DictionaryInsert:VMutableDictionary");
BENCHMARK(standardInsert)->Name("DictionaryInsert:std::unordered_map");
BENCHMARK(dictionaryLookup)->Name("DictionaryLookup:VDictionary");
BENCHMARK(standardLookup)->Name("DictionaryLookup:std::unordered_map");
BENCHMARK(dictionaryIteration)->Name("DictionaryIteration:VDictionaryCursor");
BENCHMARK(standardIteration)->Name("DictionaryIteration:std::unordered_map");
BENCHMARK(varintWrite)->Name("VarintWrite:VWriteByteBuffer");
BENCHMARK(protobufWrite)->Name("VarintWrite:protobuf::CodedOutputStream");
BENCHMARK(varintRead)->Name("VarintRead:VReadByteBuffer");
BENCHMARK(protobufRead)->Name("VarintRead:protobuf::CodedInputStream");
