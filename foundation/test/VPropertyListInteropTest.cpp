/*
 * Writes a table of values as binary property lists, passes them through Python and plistutil as
 * child processes, and compares what each side reads. cases() supplies the values, canonical() and
 * the embedded script turn a value into one line of text, and the single test moves the files
 * between the tools. A file is named after its case's index in the table, so both loops have to
 * walk the same unchanged table. The test fails if python3 or plistutil is not installed.
 */
#include "foundation/io/VPropertyList.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

// Property lists written here are read by Python's plistlib and by
// plistutil, and the lists that they write are read here. Every reading is
// compared with a text form of the values that each side computes on its own,
// so an error that a writer and a reader of the same side share cannot hide.

namespace {

// The text form on the Python side; the C++ side is canonical() below.
const char* kCanonScript = R"PY(
import datetime, plistlib, struct, sys
EPOCH = datetime.datetime(2001, 1, 1)
def canon(v):
    if isinstance(v, bool): return 'b:%d' % v
    if isinstance(v, int): return 'i:%d' % v
    if isinstance(v, float): return 'r:' + struct.pack('>d', v).hex()
    if isinstance(v, datetime.datetime): return 'd:%d' % ((v - EPOCH) // datetime.timedelta(microseconds=1))
    if isinstance(v, bytes): return 'x:' + v.hex()
    if isinstance(v, str): return 's:' + v.encode('utf-16-be').hex()
    if isinstance(v, list): return 'a[' + ','.join(canon(e) for e in v) + ']'
    if isinstance(v, dict): return '{' + ','.join(sorted(canon(k) + '=' + canon(x) for k, x in v.items())) + '}'
    raise TypeError(type(v))
mode = sys.argv[1]
for path in sys.argv[2:]:
    with open(path, 'rb') as f:
        value = plistlib.load(f)
    with open(path + '.canon', 'w') as f:
        f.write(canon(value))
    if mode == 'rewrite':
        with open(path + '.py.bplist', 'wb') as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
        with open(path + '.py.xml', 'wb') as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_XML, sort_keys=False)
)PY";

// Two lower-case digits for each byte, high half first, as Python's bytes.hex() writes them: 0x1f
// gives "1f". With length 0 the pointer is not read.
std::string hexOf(const uint8_t* bytes, uint64_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint64_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// Sets have no form in plistlib; plistutil reads them as arrays of their
// members in the order they were written.
std::string canonical(const VObject* object)
{
    // Prefixes, brackets and separators must match canon() in the script character for character.
    // One class holds bools, integers and reals, so the stored type picks the prefix: true gives
    // "b:1" and the integer 1 gives "i:1". The script tests bool before int for the same end,
    // since a Python bool is also an int.
    if (const VNumber* number = vCast<VNumber>(object)) {
        switch (number->numberType()) {
        case VNumber::kTypeBool:
            return number->boolValue() ? "b:1" : "b:0";
        // A float is widened to double first, because Python has a single float type of that size.
        case VNumber::kTypeFloat:
        case VNumber::kTypeDouble: {
            // Uses the bits and not a decimal text, so that not even the last digit can differ
            // unseen. The highest byte goes first, to match '>d' in the script: 1.5 gives
            // "r:3ff8000000000000".
            uint64_t bits = std::bit_cast<uint64_t>(number->doubleValue());
            uint8_t bytes[8];
            for (int i = 0; i < 8; ++i)
                bytes[i] = uint8_t(bits >> (8 * (7 - i)));
            return "r:" + hexOf(bytes, 8);
        }
        // Values from 2^63 up need the unsigned reader; the largest uint64 would come out as -1
        // through longLongValue.
        case VNumber::kTypeUInt64:
            return "i:" + std::to_string(number->unsignedLongLongValue());
        default:
            return "i:" + std::to_string(number->longLongValue());
        }
    }
    if (const VData* data = vCast<VData>(object))
        return "x:" + hexOf(data->bytes(), data->length());
    // Counts whole microseconds, the resolution of Python's datetime, so one day before the
    // reference date gives "d:-86400000000". Rounding takes away the small error of the
    // multiplication.
    if (const VDate* date = vCast<VDate>(object))
        return "d:" + std::to_string(std::llround(date->timeIntervalSinceReferenceDate() * 1e6));
    if (const VString* string = vCast<VString>(object)) {
        // Writes each UTF-16 unit high byte first, like 'utf-16-be' in the script. A character
        // outside the basic plane stays a surrogate pair: U+1F600 gives d83dde00.
        std::vector<uint8_t> bytes;
        for (uint64_t i = 0; i < string->length(); ++i) {
            bytes.push_back(uint8_t(string->characterAtIndex(i) >> 8));
            bytes.push_back(uint8_t(string->characterAtIndex(i)));
        }
        return "s:" + hexOf(bytes.data(), bytes.size());
    }
    if (const VArray* array = vCast<VArray>(object)) {
        std::string text = "a[";
        for (int64_t i = 0; i < array->count(); ++i)
            text += (i ? "," : "") + canonical(array->rawObjectAtIndex(i));
        return text + "]";
    }
    if (const VSet* set = vCast<VSet>(object)) {
        std::string text = "a[";
        // Walks the members in storage order without sorting. The comparison thus relies on the
        // writer going through the set in the same order.
        VObjectHashSet::Cursor cursor;
        bool first = true;
        while (const VObjectHashSet::Node* node = set->storage().step(cursor)) {
            text += (first ? "" : ",") + canonical(node->storedObject.get());
            first = false;
        }
        return text + "]";
    }
    if (const VDictionary* dictionary = vCast<VDictionary>(object)) {
        std::vector<std::string> pairs;
        VDictionaryCursor cursor(dictionary, true);
        VObject* key;
        VObject* value;
        while (cursor.nextPair(key, value))
            pairs.push_back(canonical(key) + "=" + canonical(value));
        // The order of a dictionary is not part of its value, so both sides sort the finished
        // pairs. The pairs hold nothing but ASCII, so the byte order here and Python's order by
        // code point agree.
        std::sort(pairs.begin(), pairs.end());
        std::string text = "{";
        for (size_t i = 0; i < pairs.size(); ++i)
            text += (i ? "," : "") + pairs[i];
        return text + "}";
    }
    // The script has no such text and raises TypeError for a type it does not know, so an object
    // of another class fails the comparison.
    return "?";
}

VSmartPtr<VString> str(const char* text) { return VString::stringWithUTF8String(text); }

// For text given as UTF-16 units. They are handed over as bytes just as they lie in memory and are
// declared little-endian, so this needs a little-endian host; the length is in bytes, two for each
// unit.
VSmartPtr<VString> units(const std::u16string& text)
{
    std::u16string copy = text;
    return VString::stringWithBytes(copy.data(), copy.size() * 2, kVStringEncodingUTF16LE);
}

VSmartPtr<VArray> arrayOf(std::initializer_list<VSmartPtr<VObject>> objects)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (const VSmartPtr<VObject>& object : objects)
        array->addObject(object);
    return VArray::arrayWithArray(array.get());
}

VSmartPtr<VObject> date(double secondsSinceReferenceDate)
{
    return VDate::dateWithTimeIntervalSinceReferenceDate(secondsSinceReferenceDate);
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, which fails the later comparison with
    // the expected text.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const VData* data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data->bytes()), std::streamsize(data->length()));
}

// Gives 0 when the command succeeded. The output is dropped, so a failed step has to be repeated
// by hand to see its message.
int run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

std::string ourReading(const std::string& path)
{
    std::string bytes = readFile(path);
    VSmartPtr<VObject> object = VPropertyList::propertyListWithBytes(bytes.data(), bytes.size());
    // A list that cannot be parsed turns into a text that no value has, so it is reported as a
    // mismatch under the name of its case.
    return object ? canonical(object.get()) : "<unreadable>";
}

struct Case {
    std::string name;
    VSmartPtr<VObject> object;
    // Sets are checked against plistutil only.
    bool plistlib = true;
};

std::vector<Case> cases()
{
    std::vector<Case> table;
    // Pairs on both sides of the 1, 2 and 4 byte limits, then negative numbers and the ends of the
    // 64-bit ranges. The last two lie above INT64_MAX, where a reader that takes them as signed
    // would give negative numbers.
    table.push_back({ "integers",
        arrayOf({ VNumber::numberWithInt(0), VNumber::numberWithInt(1), VNumber::numberWithInt(255),
            VNumber::numberWithInt(256), VNumber::numberWithInt(65535), VNumber::numberWithInt(65536),
            VNumber::numberWithUnsignedInt(4294967295u), VNumber::numberWithLongLong(4294967296ll),
            VNumber::numberWithInt(-1), VNumber::numberWithInt(-255), VNumber::numberWithInt(-65537),
            VNumber::numberWithLongLong(INT64_MIN), VNumber::numberWithLongLong(INT64_MAX),
            VNumber::numberWithUnsignedLongLong(UINT64_MAX),
            VNumber::numberWithUnsignedLongLong(uint64_t(1) << 63) }) });
    table.push_back({ "booleans", arrayOf({ VNumber::trueValue(), VNumber::falseValue() }) });
    // 0.1 is there as float and as double. Widened, the two have different bits, so storing one in
    // the width of the other changes the text. 5e-324 is the smallest double above zero.
    table.push_back({ "reals",
        arrayOf({ VNumber::numberWithFloat(1.5f), VNumber::numberWithFloat(0.1f), VNumber::numberWithFloat(-3e38f),
            VNumber::numberWithDouble(0.1), VNumber::numberWithDouble(-1e300), VNumber::numberWithDouble(0.0),
            VNumber::numberWithDouble(5e-324), VNumber::numberWithDouble(std::numeric_limits<double>::infinity()) }) });
    // The reference date itself, a day before it, and two later ones. 3124137600 is above
    // 2147483647, so seconds kept in a signed 32-bit integer would not survive.
    table.push_back({ "dates", arrayOf({ date(0), date(-86400), date(600000000), date(3124137600) }) });
    // 70000 bytes are more than 65535, so the stored length needs more than two bytes.
    std::vector<uint8_t> bytes(70000);
    // i * 7 alone would repeat every 256 bytes, and a reader that mixed up such blocks would go
    // unnoticed. Adding i / 256 shifts each block: byte 0 is 0, byte 256 is 1792 + 1, which is
    // stored as 1.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + i / 256);
    table.push_back({ "data",
        arrayOf({ VData::dataWithBytes(nullptr, 0), VData::dataWithBytes("\x00\x01\xff", 3),
            VData::dataWithBytes(bytes.data(), 20), VData::dataWithBytes(bytes.data(), bytes.size()) }) });
    // The binary format keeps lengths up to 14 beside the type marker, so the 15 letters are the
    // shortest string with a separate length, and 300 needs two bytes for it. The rest mixes ASCII
    // with text that needs UTF-16, a surrogate pair among it, and control characters that also
    // have to pass through XML.
    table.push_back({ "strings",
        arrayOf({ str(""), str("a"), str("abcdefghijklmno"), str(std::string(300, 'x').c_str()), str("h\xc3\xa9llo"),
            units(u"\u65e5\u672c\u8a9e"), units(u"\U0001F600 smile"), units(std::u16string(300, u'\u00e9')),
            str("tab\tnew\nline") }) });
    table.push_back({ "empty containers", arrayOf({ VArray::array(), VDictionary::dictionary(), arrayOf({ VArray::array() }) }) });
    table.push_back({ "empty dictionary", VDictionary::dictionary() });
    // The root need not be a container; here the whole list is one string.
    table.push_back({ "single string", str("only") });

    VSmartPtr<VObject> nested = VNumber::numberWithInt(7);
    // Wraps the value in turn in an array and in a dictionary: [7, 0], then {level1: [7, 0]}, then
    // [{level1: [7, 0]}, 2], and so on for 60 levels. The number or the key tells the level, so a
    // lost or swapped level changes the text.
    for (int depth = 0; depth < 60; ++depth) {
        if (depth % 2)
            nested = VDictionary::dictionaryWithObject(nested, VString::stringWithCStringFormat("level%d", depth));
        else
            nested = arrayOf({ nested, VNumber::numberWithInt(depth) });
    }
    table.push_back({ "nesting", nested });

    VSmartPtr<VMutableDictionary> shared = VMutableDictionary::dictionary();
    VSmartPtr<VMutableArray> repeated = VMutableArray::array();
    // str() makes a new object on each call, so the list is full of leaves that are equal but
    // separate. Whether or not a writer stores equal leaves once, every place must read back the
    // right value. The 400 different keys alone are more objects than a one-byte reference in the
    // binary format can number.
    for (int i = 0; i < 400; ++i) {
        repeated->addObject(str("repeated leaf"));
        repeated->addObject(VNumber::numberWithInt(123456));
        shared->setObjectForKey(str(i % 2 ? "odd" : "even"), VString::stringWithCStringFormat("key %d", i));
    }
    shared->setObjectForKey(repeated, str("repeated"));
    table.push_back({ "shared leaves", shared });

    VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionary();
    message->setObjectForKey(str("updateState"), str("msg"));
    message->setObjectForKey(VNumber::numberWithInt(501), str("user"));
    message->setObjectForKey(VNumber::trueValue(), str("managed"));
    message->setObjectForKey(str("/var/run/agent.socket"), str("endpoint1"));
    message->setObjectForKey(date(600000000), str("when"));
    message->setObjectForKey(VData::dataWithBytes("token", 5), str("token"));
    message->setObjectForKey(arrayOf({ VNumber::numberWithDouble(2.5), units(u"\u00fcber") }), str("list"));
    table.push_back({ "message", message });

    VSmartPtr<VMutableSet> set = VMutableSet::set();
    set->addObject(str("member"));
    set->addObject(VNumber::numberWithInt(3));
    // The false keeps this case away from reading by plistlib directly. It still reaches Python as
    // the array that plistutil writes into its XML.
    table.push_back({ "set", VDictionary::dictionaryWithObject(set, str("set")), false });
    return table;
}

TEST(VPropertyListInteropTest, IndependentReadersAndWritersAgree)
{
    // Checked before anything is written, so that a missing tool is named and does not appear as a
    // row of odd mismatches.
    ASSERT_EQ(run("python3 -c 'import plistlib'"), 0) << "python3 is missing";
    ASSERT_EQ(run("command -v plistutil"), 0) << "plistutil (libplist-utils) is missing";

    std::string folder = VHostSettings::root() + "/plist-interop-XXXXXX";
    // mkdtemp replaces the X letters inside the string itself, so paths may be built from folder
    // only after this call.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    std::string script = folder + "/canon.py";
    {
        // The block closes the stream, so the whole script is on disk before Python starts.
        std::ofstream out(script);
        out << kCanonScript;
    }

    std::vector<Case> table = cases();
    // Two lists of quoted paths, collected so that Python is started once for each list and not
    // once for each case.
    std::string ours;
    std::string plistutils;
    for (size_t i = 0; i < table.size(); ++i) {
        VSmartPtr<VMutableData> data = VPropertyListWriter::dataWithPropertyList(table[i].object.get());
        ASSERT_TRUE(data) << table[i].name;
        std::string base = folder + "/case" + std::to_string(i);
        writeFile(base + ".bplist", data.get());
        if (table[i].plistlib)
            ours += " '" + base + ".bplist'";
        plistutils += " '" + base + ".lp.xml'";
        // plistutil reads ours and writes XML.
        ASSERT_EQ(run("plistutil -i '" + base + ".bplist' -o '" + base + ".lp.xml' -f xml"), 0) << table[i].name;
    }
    // plistlib reads ours and rewrites it as its own binary and XML.
    ASSERT_EQ(run("python3 '" + script + "' rewrite" + ours), 0);
    // plistlib reads what plistutil made of ours.
    ASSERT_EQ(run("python3 '" + script + "' read" + plistutils), 0);

    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        std::string base = folder + "/case" + std::to_string(i);
        // Computed from the object in memory, so no file, reader or writer has a part in the
        // expected text.
        std::string expected = canonical(table[i].object.get());
        EXPECT_EQ(readFile(base + ".lp.xml.canon"), expected) << "plistutil reading ours";
        if (!table[i].plistlib)
            continue;
        EXPECT_EQ(readFile(base + ".bplist.canon"), expected) << "plistlib reading ours";
        EXPECT_EQ(ourReading(base + ".bplist.py.bplist"), expected) << "ours reading plistlib's";
        // libplist writes its binary form from plistlib's XML.
        ASSERT_EQ(run("plistutil -i '" + base + ".bplist.py.xml' -o '" + base + ".lp.bplist' -f bin"), 0);
        EXPECT_EQ(ourReading(base + ".lp.bplist"), expected) << "ours reading libplist's";
    }
    // A failing run leaves its files for a look.
    if (!HasFailure()) {
        ASSERT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
    }
}

}
