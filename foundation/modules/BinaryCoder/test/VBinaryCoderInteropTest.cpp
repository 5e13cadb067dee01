/*
 * Checks the tagged binary form against an independent Python implementation built on protobuf's
 * varint and zigzag helpers and on struct. One table of messages feeds both sides: encodeFields
 * writes each with VBinaryEncoder, while describe turns it into text from which the script builds
 * the same message. The script's bytes must equal ours and are decoded by checkFields; its parse
 * of our bytes must equal the text from expectedDump. The op string steers these four functions
 * and the script alike, so a new op needs handling in each of them. Messages are matched by
 * position alone.
 */
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"

#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One field of a message of the table: op names the encoder operation.
struct Field {
    int32_t field = 0;
    std::string op;
    // Integer ops narrow this to their own width. A u64 of 2^63 or more is held as the negative
    // number with the same bits, so -1 stands for 18446744073709551615.
    int64_t value = 0;
    double real = 0;
    std::string bytes;
    // Read for op N only. Empty is valid and gives a kind-6 field of length 0. Field is still
    // incomplete at this point, which std::vector allows since C++17.
    std::vector<Field> nested;
};

// Also serves ops that ignore value: n needs no value, and the table's integer(1, "d", 0) leaves
// real at 0, which is what the d branch writes.
Field integer(int32_t field, const char* op, int64_t value)
{
    Field f;
    f.field = field;
    f.op = op;
    f.value = value;
    return f;
}

Field real(int32_t field, const char* op, double value)
{
    Field f;
    f.field = field;
    f.op = op;
    f.real = value;
    return f;
}

// A literal passed as bytes is converted up to its first zero byte, so a payload containing zeros
// has to arrive as a ready std::string, as everyByte does in messageTable.
Field blob(int32_t field, const char* op, std::string bytes)
{
    Field f;
    f.field = field;
    f.op = op;
    f.bytes = std::move(bytes);
    return f;
}

// Capital N is a nested message and lower-case n a null object; the two differ only by case.
Field nested(int32_t field, std::vector<Field> fields)
{
    Field f;
    f.field = field;
    f.op = "N";
    f.nested = std::move(fields);
    return f;
}

// Empty input gives a dash rather than nothing, because the script splits its lines at whitespace
// and indexes the value as the fourth word; an empty one would leave that word out.
std::string hex(const void* bytes, size_t length)
{
    if (!length)
        return "-";
    std::string out;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", static_cast<const uint8_t*>(bytes)[i]);
        out += pair;
    }
    return out;
}

std::vector<uint8_t> unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// ASSERT_EQ needs a void function and leaves only the current call. A failure inside a nested
// message is recorded, but the outer call still goes on to write the partly filled inner encoder.
void encodeFields(MDataEncoder* encoder, const std::vector<Field>& fields)
{
    for (const Field& f : fields) {
        const std::string& op = f.op;
        VResult result = kVResultOK;
        if (op == "u8")
            result = encoder->writeUInt8(uint8_t(f.value), f.field);
        else if (op == "u16")
            result = encoder->writeUInt16(uint16_t(f.value), f.field);
        else if (op == "u32")
            result = encoder->writeUInt32(uint32_t(f.value), f.field);
        else if (op == "u64")
            result = encoder->writeUInt64(uint64_t(f.value), f.field);
        else if (op == "i8")
            result = encoder->writeInt8(int8_t(f.value), f.field);
        else if (op == "i16")
            result = encoder->writeInt16(int16_t(f.value), f.field);
        else if (op == "i32")
            result = encoder->writeInt32(int32_t(f.value), f.field);
        else if (op == "i64")
            result = encoder->writeInt64(f.value, f.field);
        else if (op == "f")
            result = encoder->writeFloat(float(f.real), f.field);
        else if (op == "d")
            result = encoder->writeDouble(f.real, f.field);
        else if (op == "b")
            result = encoder->writeBytes(f.bytes.data(), f.bytes.size(), f.field);
        else if (op == "s")
            result = encoder->writeString(VString::stringWithBytes(f.bytes.data(), f.bytes.size(), kVStringEncodingUTF8).get(), f.field);
        else if (op == "n")
            result = encoder->writeObject(nullptr, f.field);
        else if (op == "N") {
            // The inner message is finished before it is written, since its byte count stands
            // ahead of its payload. The inner encoder comes from createEncoder, so it suits
            // whichever encoder the caller passed.
            VSmartPtr<MDataEncoder> inner = encoder->createEncoder();
            encodeFields(inner.get(), f.nested);
            result = encoder->writeEncoder(inner.get(), f.field);
        }
        ASSERT_EQ(result, 0) << op;
    }
}

// The table as the script reads it.
void describe(std::ostringstream& out, const std::vector<Field>& fields)
{
    for (const Field& f : fields) {
        if (f.op == "N") {
            // Nesting is shown by bracketing: nested(3, {}) becomes "N 3" and "E", from which the
            // script builds tag (3 << 3) | 6 = 30, zigzag 60, then length 0: bytes 3c 00. Without
            // the E line, later fields would fall into the inner message.
            out << "N " << f.field << "\n";
            describe(out, f.nested);
            out << "E\n";
        } else if (f.op == "f") {
            char text[64];
            // Nine significant digits are enough to bring back the same float. 0.1 is narrowed
            // first and printed as 0.100000001, which the script packs into the same four bytes;
            // fewer digits could change the last bit and fail the byte comparison.
            snprintf(text, sizeof text, "%.9g", double(float(f.real)));
            out << "F " << f.field << " f " << text << "\n";
        } else if (f.op == "d") {
            char text[64];
            // A double needs 17 significant digits for the same round trip.
            snprintf(text, sizeof text, "%.17g", f.real);
            out << "F " << f.field << " d " << text << "\n";
        } else if (f.op == "b" || f.op == "s") {
            out << "F " << f.field << " " << f.op << " " << hex(f.bytes.data(), f.bytes.size()) << "\n";
        } else if (f.op == "n") {
            // The dash only fills the value position, which the script reads for each F line
            // before it looks at the op.
            out << "F " << f.field << " n -\n";
        } else {
            // The value the operation takes, as the script sees it.
            char text[64];
            // u64 is printed unsigned, so -1 goes out as 18446744073709551615; the script
            // subtracts 2^64 from values of 2^63 and up before the zigzag step, giving the single
            // byte 01.
            if (f.op == "u64")
                snprintf(text, sizeof text, "%" PRIu64, uint64_t(f.value));
            else if (f.op == "u8")
                snprintf(text, sizeof text, "%u", unsigned(uint8_t(f.value)));
            else if (f.op == "u16")
                snprintf(text, sizeof text, "%u", unsigned(uint16_t(f.value)));
            else if (f.op == "u32")
                snprintf(text, sizeof text, "%u", unsigned(uint32_t(f.value)));
            else if (f.op == "i8")
                snprintf(text, sizeof text, "%d", int(int8_t(f.value)));
            else if (f.op == "i16")
                snprintf(text, sizeof text, "%d", int(int16_t(f.value)));
            else if (f.op == "i32")
                snprintf(text, sizeof text, "%d", int(int32_t(f.value)));
            else
                snprintf(text, sizeof text, "%" PRId64, f.value);
            out << "F " << f.field << " " << f.op << " " << text << "\n";
        }
    }
}

// What the script's generic parse of our bytes must print: field, kind and
// value (varints decoded the zigzag way, payloads in hex).
void expectedDump(std::ostringstream& out, const std::vector<Field>& fields)
{
    for (const Field& f : fields) {
        // The spacing has to match the script's parse exactly, as whole lines are compared: a
        // space before each field and before a closing brace, so nested(3, {}) reads " 3:6{ }".
        out << " " << f.field << ":";
        if (f.op == "N") {
            out << "6{";
            expectedDump(out, f.nested);
            out << " }";
        } else if (f.op == "f") {
            float v = float(f.real);
            // Takes the bytes in memory order, while the script prints them in stream order, so
            // the comparison relies on a little-endian host. The same holds for the double below.
            out << "1=" << hex(&v, 4);
        } else if (f.op == "d") {
            out << "2=" << hex(&f.real, 8);
        } else if (f.op == "b") {
            out << "3=" << hex(f.bytes.data(), f.bytes.size());
        } else if (f.op == "s") {
            out << "4=" << hex(f.bytes.data(), f.bytes.size());
        } else if (f.op == "n") {
            out << "5";
        } else {
            // Stays signed even for u64, because the parser cannot tell the ops apart within kind
            // 0: the u64 of all one bits is dumped as 0=-1. Narrower ops are first cut to the
            // value that was written, so a u8 of 255 stays 255.
            int64_t v = f.value;
            if (f.op == "u8")
                v = uint8_t(v);
            else if (f.op == "u16")
                v = uint16_t(v);
            else if (f.op == "u32")
                v = uint32_t(v);
            else if (f.op == "i8")
                v = int8_t(v);
            else if (f.op == "i16")
                v = int16_t(v);
            else if (f.op == "i32")
                v = int32_t(v);
            out << "0=" << v;
        }
    }
}

// Our reading of the script's bytes: every field by its own reader.
void checkFields(MDataDecoder* decoder, const std::vector<Field>& fields)
{
    ASSERT_EQ(decoder->fieldCount(), int64_t(fields.size()));
    // Counts how often each field number has come up in this message, giving the occurrence to ask
    // for: the four i64 fields numbered 4 are read as 0, 1, 2 and 3. Numbers from 1 << 20 up are
    // not counted and are read as occurrence 0, so they may appear only once per message; negative
    // numbers must not appear.
    std::vector<int32_t> seen(1 << 20);
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        ASSERT_EQ(decoder->fieldNumberAt(int64_t(i)), f.field);
        int32_t occurrence = f.field < (1 << 20) ? seen[size_t(f.field)]++ : 0;
        const std::string& op = f.op;
        if (op == "N") {
            VSmartPtr<MDataDecoder> inner;
            ASSERT_EQ(decoder->readDecoder(inner, f.field, occurrence), 0);
            checkFields(inner.get(), f.nested);
        } else if (op == "f") {
            float v = 0;
            ASSERT_EQ(decoder->readFloat(&v, f.field, occurrence), 0);
            // Compares bits rather than values, since == would accept 0.0 for -0.0.
            EXPECT_EQ(memcmp(&v, &(const float&)float(f.real), 4), 0);
        } else if (op == "d") {
            double v = 0;
            ASSERT_EQ(decoder->readDouble(&v, f.field, occurrence), 0);
            EXPECT_EQ(memcmp(&v, &f.real, 8), 0);
        } else if (op == "b") {
            VSmartPtr<VData> data;
            ASSERT_EQ(decoder->readData(data, f.field, occurrence), 0);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), f.bytes);
        } else if (op == "s") {
            VSmartPtr<VString> string;
            ASSERT_EQ(decoder->readString(string, f.field, occurrence), 0);
            EXPECT_EQ(std::string(string->UTF8String()), f.bytes);
        } else if (op == "n") {
            VSmartPtr<VObject> object;
            // A null field is present in the index, and so counts in fieldCount, yet reading it as
            // an object answers not found.
            EXPECT_EQ(decoder->readObject(object, f.field, occurrence), kVResultNotFound);
        } else if (op == "u64") {
            uint64_t v = 0;
            ASSERT_EQ(decoder->readUInt64(&v, f.field, occurrence), 0);
            EXPECT_EQ(v, uint64_t(f.value));
        } else if (op[0] == 'u') {
            // The stored varint carries no width, so the 32-bit reader serves u8 and u16 too. The
            // u64 test has to come before this branch, whose check on the first letter would catch
            // it as well.
            uint32_t v = 0;
            ASSERT_EQ(decoder->readUInt32(&v, f.field, occurrence), 0);
            uint32_t expected = op == "u8" ? uint8_t(f.value) : op == "u16" ? uint16_t(f.value) : uint32_t(f.value);
            EXPECT_EQ(v, expected);
        } else {
            int64_t v = 0;
            ASSERT_EQ(decoder->readInt64(&v, f.field, occurrence), 0);
            int64_t expected = op == "i8" ? int8_t(f.value) : op == "i16" ? int16_t(f.value)
                : op == "i32"                                         ? int32_t(f.value)
                                                                      : f.value;
            EXPECT_EQ(v, expected);
        }
    }
}

// Builds each message of the table with protobuf's varint coder, its zigzag
// map and struct; then parses our bytes of each message generically.
const char kScript[] = R"(
import struct, sys
from google.protobuf.internal import decoder, encoder, wire_format

def varint(n):
    return encoder._VarintBytes(n)

def signed(n):
    return varint(wire_format.ZigZagEncode(n))

def tag(field, kind):
    return signed((field << 3) | kind)

def build(lines, i):
    out = b''
    while i < len(lines):
        parts = lines[i].split()
        i += 1
        if parts[0] == 'E':
            return out, i
        if parts[0] == 'N':
            inner, i = build(lines, i)
            out += tag(int(parts[1]), 6) + varint(2 * len(inner)) + inner
            continue
        field, op, value = int(parts[1]), parts[2], parts[3]
        if op in ('u8', 'u16', 'u32', 'u64'):
            v = int(value)
            out += tag(field, 0) + (varint(2 * v) if v < 2**63 else signed(v - 2**64))
        elif op in ('i8', 'i16', 'i32', 'i64'):
            out += tag(field, 0) + signed(int(value))
        elif op == 'f':
            out += tag(field, 1) + struct.pack('<f', float(value))
        elif op == 'd':
            out += tag(field, 2) + struct.pack('<d', float(value))
        elif op in ('b', 's'):
            payload = b'' if value == '-' else bytes.fromhex(value)
            out += tag(field, 3 if op == 'b' else 4) + varint(2 * len(payload)) + payload
        elif op == 'n':
            out += tag(field, 5)
    return out, i

def parse(data):
    out, pos = '', 0
    while pos < len(data):
        t, pos = decoder._DecodeVarint(data, pos)
        t = wire_format.ZigZagDecode(t)
        field, kind = t >> 3, t & 7
        out += ' %d:' % field
        if kind == 0:
            v, pos = decoder._DecodeVarint(data, pos)
            v = wire_format.ZigZagDecode(v)
            out += '0=%d' % (v - 2**64 if v >= 2**63 else v)
        elif kind in (1, 2):
            n = 4 if kind == 1 else 8
            out += '%d=%s' % (kind, data[pos:pos + n].hex())
            pos += n
        elif kind in (3, 4, 6):
            n, pos = decoder._DecodeVarint(data, pos)
            assert n % 2 == 0
            payload = data[pos:pos + n // 2]
            pos += n // 2
            if kind == 6:
                out += '6{' + parse(payload) + ' }'
            else:
                out += '%d=%s' % (kind, payload.hex() or '-')
        elif kind == 5:
            out += '5'
        else:
            raise ValueError('kind 7')
    return out

messages = []
for line in open(sys.argv[1]).read().split('\n'):
    if line == 'M':
        messages.append([])
    elif line:
        messages[-1].append(line)
for lines in messages:
    message, _ = build(lines, 0)
    print('B', message.hex() or '-')
for line in open(sys.argv[2]):
    print('P' + parse(bytes.fromhex(line.strip())))
)";

// Covers the ends of each integer width, signed zero and infinities, empty and repeated fields,
// and nesting. As a worked case, integer(1, "u8", 255) has tag 8, zigzag 16, and value 510 in two
// varint groups: bytes 10 fe 03.
std::vector<std::vector<Field>> messageTable()
{
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    std::string everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte += char(i);
    // Field 268435455 is the largest whose tag fits 32 signed bits, as shifting it by three gives
    // 2147483640. The 256-byte and 50 KiB blobs exceed the encoder's 192 inline bytes and so
    // exercise its growing buffer. The last message is empty on purpose for the dash and
    // blank-line handling.
    return {
        { integer(0, "u8", 0), integer(1, "u8", 255), integer(2, "u16", 65535), integer(3, "u32", 0xFFFFFFFF),
            integer(4, "u64", kMax), integer(5, "u64", int64_t(uint64_t(1) << 63)), integer(6, "u64", -1) },
        { integer(0, "i8", -128), integer(0, "i8", 127), integer(1, "i16", -32768), integer(2, "i32", INT32_MIN),
            integer(3, "i32", INT32_MAX), integer(4, "i64", kMin), integer(4, "i64", kMax), integer(4, "i64", -1),
            integer(4, "i64", 0) },
        { real(1, "f", 0.1), real(2, "f", -0.0), real(3, "f", INFINITY), real(4, "d", 0.1), real(5, "d", -1e308),
            real(6, "d", 5e-324), real(7, "d", -INFINITY) },
        { blob(0, "b", ""), blob(1, "b", everyByte), blob(2, "s", ""), blob(3, "s", "abc"),
            blob(4, "s", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"), integer(5, "n", 0) },
        { integer(15, "i32", 1), integer(16, "i32", 2), integer(1000000, "u32", 3), integer(268435455, "u8", 4) },
        { integer(0, "u32", 1), nested(1, { integer(0, "i32", -5), nested(2, { blob(0, "s", "deep"),
                                                                 nested(1, {}) }),
                                      integer(0, "i32", 6) }),
            nested(1, { real(0, "d", 2.5) }), integer(2, "n", 0), nested(3, {}) },
        { blob(3, "b", std::string(50 * 1024, '\x5A')), integer(0, "u32", 7), integer(1, "d", 0) },
        {},
    };
}

TEST(VBinaryCoderInteropTest, MatchesProtobufVarintsAndStructInBothDirections)
{
    std::vector<std::vector<Field>> table = messageTable();
    std::ostringstream spec;
    std::ostringstream oursFile;
    std::vector<std::string> ours;
    for (const std::vector<Field>& message : table) {
        spec << "M\n";
        describe(spec, message);
        VBinaryEncoder encoder;
        encodeFields(&encoder, message);
        ours.push_back(hex(encoder.data()->bytes(), encoder.data()->length()));
        // The script passes each line straight to bytes.fromhex, which rejects a dash, so an empty
        // message becomes a blank line that still holds its position.
        oursFile << (ours.back() == "-" ? "" : ours.back()) << "\n";
    }
    std::string script = writeTestFile("kt-binary-coder-check.py", kScript);
    std::string specPath = writeTestFile("kt-binary-coder-table.txt", spec.str());
    std::string oursPath = writeTestFile("kt-binary-coder-ours.txt", oursFile.str());
    std::string output;
    // The script takes the table first and our bytes second. Its output is attached to the
    // failure, so a Python error such as a missing protobuf package shows up here.
    ASSERT_EQ(runTestCommand({ testPython(), script, specPath, oursPath }, &output), 0) << output;

    std::istringstream lines(output);
    std::string line;
    size_t built = 0;
    size_t parsed = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("B ", 0) == 0) {
            ASSERT_LT(built, table.size());
            std::string theirs = line.substr(2);
            // Their bytes equal ours, and we read theirs back to the table.
            EXPECT_EQ(theirs, ours[built]) << "message " << built;
            // The decoder only borrows these bytes, and so do the nested ones made from it, so the
            // vector has to outlive checkFields.
            std::vector<uint8_t> bytes = theirs == "-" ? std::vector<uint8_t>() : unhex(theirs);
            VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
            ASSERT_EQ(decoder->setData(bytes.data(), bytes.size()), 0);
            checkFields(decoder.get(), table[built]);
            ++built;
        } else if (line.rfind("P", 0) == 0) {
            ASSERT_LT(parsed, table.size());
            std::ostringstream expected;
            expected << "P";
            expectedDump(expected, table[parsed]);
            EXPECT_EQ(line, expected.str()) << "message " << parsed;
            ++parsed;
        }
    }
    // Lines with neither prefix are skipped above, so these counts are what catches a script that
    // printed too few messages.
    EXPECT_EQ(built, table.size());
    EXPECT_EQ(parsed, table.size());
}

}
