/*
 * Exercises a byte writer that keeps up to 2048 bytes inline, moves to a VMutableData beyond that,
 * or passes its output straight to a given stream. Signed integers are written as zigzag varints,
 * and the last test compares them with protobuf's sint64 coding by running a Python script over a
 * file of values. That test works in order: write the script and the value file, close both, run
 * Python, then match its output line by line with the values.
 */
#include "foundation/containers/VWriteByteBuffer.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/io/VDataOutputStream.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes a copy, because the pointer from bytes() changes when the writer spills.
Bytes written(const VWriteByteBuffer& writer)
{
    return Bytes(writer.bytes(), writer.bytes() + writer.length());
}

// A stream that takes a given number of bytes and then fails.
class VFailingStream : public VOutputStream {
    V_OBJECT(VFailingStream, VOutputStream)
public:
    explicit VFailingStream(uint64_t room) : m_room(room) { }

    // Takes a write whole or not at all. A refused write leaves the remaining room as it was, so a
    // shorter one may still succeed afterwards.
    VResult write(const void* bytes, uint64_t length) override
    {
        if (length > m_room)
            return kVResultFail;
        m_room -= length;
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        received.insert(received.end(), p, p + length);
        return kVResultOK;
    }

    Bytes received;

private:
    uint64_t m_room;
};

TEST(VWriteByteBufferTest, StaysInlineUpTo2048BytesThenSpills)
{
    VWriteByteBuffer writer;
    EXPECT_STREQ(writer.className(), "VWriteByteBuffer");
    // The writer is itself an output stream and can be handed to code that expects one.
    EXPECT_NE(vCast<VOutputStream>(&writer), nullptr);

    Bytes expected;
    for (int i = 0; i < 2048; ++i) {
        // Neighbouring bytes differ, so a lost or shifted byte shows in the comparison.
        uint8_t byte = uint8_t(i * 7);
        ASSERT_EQ(writer.writeBytes(&byte, 1), 0);
        expected.push_back(byte);
    }
    // Still the inline storage; the next byte must make bytes() answer a different address.
    const uint8_t* inlinePointer = writer.bytes();
    EXPECT_EQ(writer.length(), 2048u);
    EXPECT_EQ(written(writer), expected);
    // Counted just before the spill, so that the difference of one is the object the spill
    // creates.
    int64_t objectsBefore = VObject::liveObjectCount("VMutableData");

    uint8_t last = 0xEE;
    ASSERT_EQ(writer.writeBytes(&last, 1), 0);
    expected.push_back(last);
    EXPECT_EQ(writer.length(), 2049u);
    EXPECT_NE(writer.bytes(), inlinePointer);
    EXPECT_EQ(written(writer), expected);
    EXPECT_EQ(VObject::liveObjectCount("VMutableData"), objectsBefore + 1);

    // Later writes, varints and zeros go to the spilled data too.
    ASSERT_EQ(writer.writeVarInt(300), 0);
    ASSERT_EQ(writer.writeBytes(nullptr, 3), 0);
    ASSERT_EQ(writer.write("ab", 2), 0);
    // 300 becomes 600 in zigzag form: the low seven bits, 0x58, with the continuation bit give D8,
    // and 600 >> 7 gives 04.
    expected.insert(expected.end(), { 0xD8, 0x04, 0, 0, 0, 'a', 'b' });
    EXPECT_EQ(written(writer), expected);
}

// A null pointer with a length means that many zero bytes, both inline and across the spill: 5 +
// 2046 = 2051 passes the limit of 2048.
TEST(VWriteByteBufferTest, NullBytesAppendZeros)
{
    VWriteByteBuffer writer;
    ASSERT_EQ(writer.writeBytes("x", 1), 0);
    ASSERT_EQ(writer.writeBytes(nullptr, 4), 0);
    EXPECT_EQ(written(writer), (Bytes { 'x', 0, 0, 0, 0 }));
    // A write that straddles the inline limit moves everything at once.
    ASSERT_EQ(writer.writeBytes(nullptr, 2046), 0);
    EXPECT_EQ(writer.length(), 2051u);
    EXPECT_EQ(writer.bytes()[0], 'x');
    for (uint64_t i = 1; i < writer.length(); ++i)
        ASSERT_EQ(writer.bytes()[i], 0);
}

TEST(VWriteByteBufferTest, WritesStraightToAGivenStream)
{
    VSmartPtr<VMutableData> data = VMutableData::data();
    VSmartPtr<VOutputStream> stream = VDataOutputStream::outputStreamWithData(data);
    VWriteByteBuffer writer(stream);
    // -300 becomes 599 in zigzag form, which is coded as D7 04.
    ASSERT_EQ(writer.writeVarInt(-300), 0);
    ASSERT_EQ(writer.writeBytes(nullptr, 2), 0);
    ASSERT_EQ(writer.writeBytes("z", 1), 0);
    EXPECT_EQ(Bytes(data->bytes(), data->bytes() + data->length()), (Bytes { 0xD7, 0x04, 0, 0, 'z' }));
    // With a stream nothing is kept in the writer, so its own length stays 0.
    EXPECT_EQ(writer.length(), 0u);

    // A failing stream stops a varint half written and answers its code.
    VSmartPtr<VFailingStream> failing = newObject<VFailingStream>(2);
    // Braces are used because parentheses here would declare a function instead of an object.
    VWriteByteBuffer overFailing { VSmartPtr<VOutputStream>(failing) };
    // The zigzag code is 0xFFFFFFFE, five bytes starting with FE FF. The stream has room for two,
    // and since it refuses a write as a whole, those two arriving shows that the varint goes out
    // in pieces.
    EXPECT_EQ(overFailing.writeVarInt(2147483647), kVResultFail);
    EXPECT_EQ(failing->received, (Bytes { 0xFE, 0xFF }));
    EXPECT_EQ(overFailing.writeBytes(nullptr, 1), kVResultFail);
    // write itself always answers 0.
    EXPECT_EQ(overFailing.write("a", 1), 0);
}

// The interpreter that has Debian's protobuf module: the first python3 on
// the path may be another installation.
std::string pythonWithProtobuf()
{
    for (const char* candidate : { "python3", "/usr/bin/python3" }) {
        // The import's output is thrown away; only the exit status tells whether the module is
        // there.
        std::string probe = std::string(candidate) + " -c 'import google.protobuf' >/dev/null 2>&1";
        if (system(probe.c_str()) == 0)
            return candidate;
    }
    // Empty when neither candidate can import the module; the caller asserts on that.
    return std::string();
}

// Encodes and decodes every value with protobuf's sint64 field, which uses the
// same zigzag varint: for each input line "value ourHex" it prints
// "theirHex valueTheyReadFromOurs".
const char kCrossCheckScript[] = R"(
import sys
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
proto = descriptor_pb2.FileDescriptorProto(name='kt_zigzag.proto', package='kt')
message = proto.message_type.add(name='Value')
message.field.add(name='v', number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_SINT64,
                  label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
pool = descriptor_pool.DescriptorPool()
pool.Add(proto)
descriptor = pool.FindMessageTypeByName('kt.Value')
if hasattr(message_factory, 'GetMessageClass'):
    Value = message_factory.GetMessageClass(descriptor)
else:
    Value = message_factory.MessageFactory(pool).GetPrototype(descriptor)
for line in open(sys.argv[1]):
    value, ours = line.split()
    encoded = Value(v=int(value)).SerializeToString()
    assert encoded[0] == 0x08
    decoded = Value.FromString(b'\x08' + bytes.fromhex(ours))
    print(encoded[1:].hex(), decoded.v)
)";

std::string hex(const Bytes& bytes)
{
    std::string out;
    char pair[3];
    for (uint8_t byte : bytes) {
        snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

TEST(VWriteByteBufferTest, MatchesProtobufSint64InBothDirections)
{
    std::string python = pythonWithProtobuf();
    ASSERT_FALSE(python.empty()) << "python3 with the protobuf module (python3-protobuf) is needed";

    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    std::vector<int64_t> values { 0, kMax, kMin, kMax - 1, kMin + 1, 300, -300 };
    // Stops at 62 because 2^63 does not fit in int64_t; the two limits are listed separately
    // above.
    for (int k = 0; k <= 62; ++k) {
        int64_t p = int64_t(1) << k;
        values.insert(values.end(), { p, -p, p - 1, 1 - p });
    }
    // The values whose codes sit at each change of varint length.
    for (int groups = 1; groups <= 9; ++groups) {
        // The code 2^(7 * groups) is the first that needs one byte more, and the code before it
        // the last that does not. For one group, 127 decodes to -64 in one byte and 128 to 64 in
        // two.
        uint64_t code = uint64_t(1) << (7 * groups);
        values.insert(values.end(), { zigzagDecode(code), zigzagDecode(code - 1), zigzagDecode(code + 1) });
    }
    // A fixed seed gives the same values on each run. The random shift spreads them over many
    // magnitudes; unshifted, nearly all would take nine or ten bytes.
    std::mt19937_64 random(7);
    for (int i = 0; i < 200; ++i)
        values.push_back(int64_t(random()) >> (random() % 64));

    // The result is ignored since the directory may already exist; if it cannot be used, the fopen
    // checks below fail.
    mkdir(hostPath("/tmp").c_str(), 0700);
    std::string scriptPath = hostPath("/tmp/kt-zigzag-check.py");
    std::string inputPath = hostPath("/tmp/kt-zigzag-values.txt");
    FILE* script = fopen(scriptPath.c_str(), "w");
    ASSERT_NE(script, nullptr);
    // The script strips the leading 0x08, protobuf's tag for field 1 as a varint, so only the
    // value's own bytes are compared. Its field tracks presence, so the value 0 is written out as
    // well.
    fputs(kCrossCheckScript, script);
    fclose(script);

    std::vector<Bytes> ours;
    FILE* input = fopen(inputPath.c_str(), "w");
    ASSERT_NE(input, nullptr);
    for (int64_t value : values) {
        VWriteByteBuffer writer;
        ASSERT_EQ(writer.writeVarInt(value), 0);
        ours.push_back(written(writer));
        fprintf(input, "%" PRId64 " %s\n", value, hex(ours.back()).c_str());
    }
    // Closing flushes the values to the file before Python opens it.
    fclose(input);

    std::string command = python + " " + scriptPath + " " + inputPath;
    FILE* output = popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    // Python answers in input order, so this index pairs each output line with its value and our
    // bytes.
    size_t index = 0;
    // The longest varint is ten bytes, 20 hex digits, and the %63s below keeps room for the
    // terminator.
    char theirHex[64];
    long long theirValue;
    while (fscanf(output, "%63s %lld", theirHex, &theirValue) == 2) {
        ASSERT_LT(index, values.size());
        int64_t value = values[index];
        // Our coding, byte for byte.
        EXPECT_EQ(hex(ours[index]), theirHex) << value;
        // Their reading of our bytes.
        EXPECT_EQ(int64_t(theirValue), value) << hex(ours[index]);
        // Our reading of their bytes.
        Bytes theirs;
        for (size_t i = 0; theirHex[i] && theirHex[i + 1]; i += 2)
            theirs.push_back(uint8_t(strtoul(std::string(theirHex + i, 2).c_str(), nullptr, 16)));
        VReadByteBuffer record { theirs.data(), theirs.size(), 0 };
        int64_t decoded = 0;
        EXPECT_EQ(VReadByteBuffer::readVarInt64(record, &decoded), 0);
        EXPECT_EQ(decoded, value);
        // The reader must stop exactly at the end, with no byte left over.
        EXPECT_EQ(record.position, theirs.size());
        ++index;
    }
    // Zero only if the script ran to its end. Together with the count below, this catches a script
    // that stopped early, which the loop alone would take for the end of the output.
    EXPECT_EQ(pclose(output), 0);
    EXPECT_EQ(index, values.size());
    remove(scriptPath.c_str());
    remove(inputPath.c_str());
}

}
