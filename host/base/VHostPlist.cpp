/*
 * Builds and queries property list values in memory and converts them to and from the binary
 * "bplist00" format. For encoding, Writer counts the objects to fix the width of a reference,
 * writes each container ahead of its children, and ends with the offset table and the trailer. For
 * decoding, Reader starts from the trailer, checks the table's bounds and then follows references
 * down from the top object. Both rely on an object's index being its place in the offset table.
 */
#include "host/base/VHostPlist.h"

#include <cstring>

VHostPlistValue VHostPlistValue::makeBool(bool value)
{
    VHostPlistValue result;
    result.type = Type::Bool;
    result.boolean = value;
    return result;
}

VHostPlistValue VHostPlistValue::makeInteger(int64_t value)
{
    VHostPlistValue result;
    result.type = Type::Integer;
    result.integer = value;
    return result;
}

VHostPlistValue VHostPlistValue::makeString(std::string value)
{
    VHostPlistValue result;
    result.type = Type::String;
    result.bytes = std::move(value);
    return result;
}

VHostPlistValue VHostPlistValue::makeArray()
{
    VHostPlistValue result;
    result.type = Type::Array;
    return result;
}

VHostPlistValue VHostPlistValue::makeDictionary()
{
    VHostPlistValue result;
    result.type = Type::Dictionary;
    return result;
}

const VHostPlistValue* VHostPlistValue::find(const std::string& key) const
{
    // Any other type has no entries to find, so the typed getters below answer false for it as
    // well.
    if (type != Type::Dictionary)
        return nullptr;
    // The first match wins. Reader does not look for duplicates, so a decoded dictionary may hold
    // a key twice.
    for (const auto& entry : dictionary) {
        if (entry.first == key)
            return &entry.second;
    }
    return nullptr;
}

// Replaces the value of a known key in place, so the order of entries is kept, and appends a new
// key at the end. Call it on a dictionary: it leaves the type alone, and find looks into no other
// type.
void VHostPlistValue::set(const std::string& key, VHostPlistValue value)
{
    for (auto& entry : dictionary) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    dictionary.push_back(VHostPlistEntry { key, std::move(value) });
}

bool VHostPlistValue::integerForKey(const std::string& key, int64_t* value) const
{
    const VHostPlistValue* found = find(key);
    // The type must match exactly, with no conversion. On false the caller's value is left as it
    // was, so it can hold a default beforehand.
    if (!found || found->type != Type::Integer)
        return false;
    *value = found->integer;
    return true;
}

bool VHostPlistValue::boolForKey(const std::string& key, bool* value) const
{
    const VHostPlistValue* found = find(key);
    if (!found || found->type != Type::Bool)
        return false;
    *value = found->boolean;
    return true;
}

bool VHostPlistValue::stringForKey(const std::string& key, std::string* value) const
{
    const VHostPlistValue* found = find(key);
    if (!found || found->type != Type::String)
        return false;
    *value = found->bytes;
    return true;
}

namespace {

// UTF-8 into UTF-16 code units; false for malformed text.
bool utf16Of(const std::string& text, std::vector<uint16_t>* units)
{
    // Each round takes the lead byte, which tells how many continuation bytes follow, and then
    // those bytes. On false, units may already hold the text before the fault.
    size_t index = 0;
    while (index < text.size()) {
        uint8_t lead = uint8_t(text[index]);
        uint32_t code = 0;
        size_t extra = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the text: a lone 0xC3 has index 0, extra 1 and
        // size 1. For a single byte the bound is one higher, so it passes.
        if (index + extra >= text.size() + (extra ? 0 : 1))
            return false;
        for (size_t next = 1; next <= extra; ++next) {
            uint8_t byte = uint8_t(text[index + next]);
            if ((byte & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (byte & 0x3F);
        }
        index += extra + 1;
        // An overlong form would be written back as a shorter, different text.
        static const uint32_t kLeast[] = { 0, 0x80, 0x800, 0x10000 };
        // The bytes C0 80 decode to 0, below the least value of 0x80 for two bytes, and are
        // refused. Surrogate codes have no place in UTF-8 either.
        if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        // Codes beyond 16 bits become a surrogate pair. U+1F600 leaves 0xF600, whose upper ten
        // bits 0x3D and lower ten bits 0x200 give D83D DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            units->push_back(uint16_t(0xD800 | (code >> 10)));
            units->push_back(uint16_t(0xDC00 | (code & 0x3FF)));
        } else {
            units->push_back(uint16_t(code));
        }
    }
    return true;
}

// The length follows from the size of the code: U+20AC needs three bytes, E2 82 AC. Surrogates are
// not checked here; Reader replaces lone ones before the call.
void appendUTF8(uint32_t code, std::string* text)
{
    if (code < 0x80) {
        text->push_back(char(code));
    } else if (code < 0x800) {
        text->push_back(char(0xC0 | (code >> 6)));
        text->push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        text->push_back(char(0xE0 | (code >> 12)));
        text->push_back(char(0x80 | ((code >> 6) & 0x3F)));
        text->push_back(char(0x80 | (code & 0x3F)));
    } else {
        text->push_back(char(0xF0 | (code >> 18)));
        text->push_back(char(0x80 | ((code >> 12) & 0x3F)));
        text->push_back(char(0x80 | ((code >> 6) & 0x3F)));
        text->push_back(char(0x80 | (code & 0x3F)));
    }
}

void appendBigEndian(std::vector<uint8_t>* out, uint64_t value, size_t size)
{
    // The test compares before it decrements, so the unsigned index runs from size - 1 down to 0
    // and the highest byte goes first: 0x1234 in two bytes is 12 34.
    for (size_t index = size; index-- > 0;)
        out->push_back(uint8_t(value >> (8 * index)));
}

// Collects the whole encoding in m_body, while m_offsets holds the position of each object written
// so far. Equal values are not shared: every value and every key becomes an object of its own.
class Writer {
public:
    bool write(const VHostPlistValue& root, std::vector<uint8_t>* out)
    {
        uint64_t count = countObjects(root);
        // The width has to be known before the first container is written, because its references
        // are reserved in place. 255 objects take one byte each, 256 take two.
        m_refSize = count < 256 ? 1 : count < 65536 ? 2 : 4;
        m_body.assign({ 'b', 'p', 'l', 'i', 's', 't', '0', '0' });
        m_offsets.clear();
        // A failure leaves out untouched, since the bytes are appended to it only at the end.
        if (!writeObject(root))
            return false;
        uint64_t tableOffset = m_body.size();
        // Every object starts before the table, so a width that holds the table's offset holds all
        // the others.
        size_t offsetSize = tableOffset < 256 ? 1 : tableOffset < 65536 ? 2 : tableOffset < (uint64_t(1) << 32) ? 4 : 8;
        for (uint64_t offset : m_offsets)
            appendBigEndian(&m_body, offset, offsetSize);
        // The trailer is 32 bytes: six zeros, the two widths, the object count, the top object's
        // index and the table's offset. The root is written first, so its index is 0.
        m_body.insert(m_body.end(), 6, 0);
        m_body.push_back(uint8_t(offsetSize));
        m_body.push_back(uint8_t(m_refSize));
        appendBigEndian(&m_body, m_offsets.size(), 8);
        appendBigEndian(&m_body, 0, 8);
        appendBigEndian(&m_body, tableOffset, 8);
        // Earlier content of out is kept. The offsets count from the start of m_body, so a decoder
        // must be given the bytes from where this encoding begins.
        out->insert(out->end(), m_body.begin(), m_body.end());
        return true;
    }

private:
    static uint64_t countObjects(const VHostPlistValue& value)
    {
        // Must not come out lower than the number of offsets writeObject pushes, or a reference
        // might not fit its width. A dictionary key counts as an object too.
        uint64_t count = 1;
        for (const VHostPlistValue& element : value.array)
            count += countObjects(element);
        for (const auto& entry : value.dictionary)
            count += 1 + countObjects(entry.second);
        return count;
    }

    void writeMarker(uint8_t high, uint64_t length)
    {
        // The low four bits hold a length up to 14; 15 says that an integer with the length
        // follows. An ASCII text of 20 bytes starts 5F 10 14.
        if (length < 15) {
            m_body.push_back(uint8_t(high | length));
            return;
        }
        m_body.push_back(uint8_t(high | 0x0F));
        writeInteger(int64_t(length));
    }

    void writeInteger(int64_t value)
    {
        // The low four bits of the marker are the power of two of the byte count, so 300 becomes
        // 11 01 2C. Shorter forms are read back as unsigned, which is why a negative number takes
        // all eight bytes.
        if (value >= 0 && value < 256) {
            m_body.push_back(0x10);
            appendBigEndian(&m_body, uint64_t(value), 1);
        } else if (value >= 0 && value < 65536) {
            m_body.push_back(0x11);
            appendBigEndian(&m_body, uint64_t(value), 2);
        } else if (value >= 0 && value < (int64_t(1) << 32)) {
            m_body.push_back(0x12);
            appendBigEndian(&m_body, uint64_t(value), 4);
        } else {
            m_body.push_back(0x13);
            appendBigEndian(&m_body, uint64_t(value), 8);
        }
    }

    bool writeString(const std::string& text)
    {
        bool ascii = true;
        // Without the cast, a byte above 0x7F would be negative where char is signed, and would
        // pass as ASCII.
        for (char character : text)
            ascii = ascii && uint8_t(character) < 0x80;
        if (ascii) {
            writeMarker(0x50, text.size());
            m_body.insert(m_body.end(), text.begin(), text.end());
            return true;
        }
        std::vector<uint16_t> units;
        if (!utf16Of(text, &units))
            return false;
        // The length counts 16-bit units, not bytes: U+00E9 alone is written 61 00 E9.
        writeMarker(0x60, units.size());
        for (uint16_t unit : units)
            appendBigEndian(&m_body, unit, 2);
        return true;
    }

    // Writes the object and then its children; answers its index.
    bool writeObject(const VHostPlistValue& value)
    {
        // The object's index is the size of m_offsets before this push, which is why callers set
        // the reference just before the call. The result only tells whether the object and all
        // below it could be written.
        m_offsets.push_back(m_body.size());
        switch (value.type) {
        case VHostPlistValue::Type::Bool:
            m_body.push_back(value.boolean ? 0x09 : 0x08);
            return true;
        case VHostPlistValue::Type::Integer:
            writeInteger(value.integer);
            return true;
        case VHostPlistValue::Type::Real: {
            m_body.push_back(0x23);
            uint64_t bits = 0;
            std::memcpy(&bits, &value.real, sizeof bits);
            appendBigEndian(&m_body, bits, 8);
            return true;
        }
        case VHostPlistValue::Type::String:
            return writeString(value.bytes);
        case VHostPlistValue::Type::Data:
            writeMarker(0x40, value.bytes.size());
            m_body.insert(m_body.end(), value.bytes.begin(), value.bytes.end());
            return true;
        case VHostPlistValue::Type::Array: {
            writeMarker(0xA0, value.array.size());
            // The references stand before the children but are known only as each child is
            // reached, since a child's own subtree takes indexes too. In [[1], 2] the root is 0,
            // the inner array 1, its integer 2 and the last integer 3, so the root refers to 1 and
            // 3.
            size_t refs = reserveRefs(value.array.size());
            for (size_t index = 0; index < value.array.size(); ++index) {
                setRef(refs, index, m_offsets.size());
                if (!writeObject(value.array[index]))
                    return false;
            }
            return true;
        }
        case VHostPlistValue::Type::Dictionary: {
            size_t count = value.dictionary.size();
            writeMarker(0xD0, count);
            // All key references come first, then all value references, although each key is
            // written next to its value. {a: 1, b: 2} numbers its objects a 1, 1 2, b 3, 2 4 and
            // stores the references 1 3 2 4.
            size_t refs = reserveRefs(2 * count);
            for (size_t index = 0; index < count; ++index) {
                setRef(refs, index, m_offsets.size());
                m_offsets.push_back(m_body.size());
                if (!writeString(value.dictionary[index].first))
                    return false;
                setRef(refs, count + index, m_offsets.size());
                if (!writeObject(value.dictionary[index].second))
                    return false;
            }
            return true;
        }
        }
        return false;
    }

    // Answers a position rather than a pointer, because m_body may move as the children are
    // appended.
    size_t reserveRefs(size_t count)
    {
        size_t start = m_body.size();
        m_body.insert(m_body.end(), count * m_refSize, 0);
        return start;
    }

    void setRef(size_t start, size_t index, uint64_t object)
    {
        for (size_t byte = 0; byte < m_refSize; ++byte)
            m_body[start + index * m_refSize + byte] = uint8_t(object >> (8 * (m_refSize - 1 - byte)));
    }

    std::vector<uint8_t> m_body;
    std::vector<uint64_t> m_offsets;
    size_t m_refSize = 1;
};

// Reads from the caller's bytes without copying or owning them, so they must stay valid during
// read. The fields taken from the trailer are checked there before readObject follows any
// reference.
class Reader {
public:
    Reader(const uint8_t* bytes, size_t length) : m_bytes(bytes), m_length(length) { }

    bool read(VHostPlistValue* value)
    {
        // Room for the header and the trailer comes first, since the trailer is found by counting
        // back from the end.
        if (m_length < 8 + 32 || std::memcmp(m_bytes, "bplist00", 8) != 0)
            return false;
        const uint8_t* trailer = m_bytes + m_length - 32;
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        m_objectCount = bigEndian(trailer + 8, 8);
        uint64_t top = bigEndian(trailer + 16, 8);
        m_tableOffset = bigEndian(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return false;
        if (m_tableOffset < 8 || m_tableOffset > m_length - 32 || m_objectCount == 0)
            return false;
        // Dividing the room instead of multiplying the count avoids overflow. With 100 bytes of
        // table and two-byte offsets, at most 50 objects pass.
        if (m_objectCount > (m_length - 32 - m_tableOffset) / m_offsetSize || top >= m_objectCount)
            return false;
        return readObject(top, 0, value);
    }

private:
    static uint64_t bigEndian(const uint8_t* bytes, size_t size)
    {
        uint64_t value = 0;
        for (size_t index = 0; index < size; ++index)
            value = (value << 8) | bytes[index];
        return value;
    }

    bool offsetOf(uint64_t object, uint64_t* offset) const
    {
        if (object >= m_objectCount)
            return false;
        *offset = bigEndian(m_bytes + m_tableOffset + object * m_offsetSize, m_offsetSize);
        // An object must start after the header and before the table, so its marker byte can be
        // read without a further check.
        return *offset >= 8 && *offset < m_tableOffset;
    }

    // The bytes from position up to the offset table.
    bool have(uint64_t position, uint64_t count) const
    {
        // Written as a subtraction because position + count could wrap around for a huge count.
        return position <= m_tableOffset && count <= m_tableOffset - position;
    }

    // The length after a marker, at position; moves position past it.
    bool readLength(uint8_t marker, uint64_t* position, uint64_t* length) const
    {
        if ((marker & 0x0F) != 0x0F) {
            *length = marker & 0x0F;
            return true;
        }
        if (!have(*position, 1) || (m_bytes[*position] & 0xF0) != 0x10)
            return false;
        // For the bytes 5F 10 14 the size is 1 and the length 20, and position moves on by two, to
        // the first character.
        size_t size = size_t(1) << (m_bytes[*position] & 0x0F);
        if (size > 8 || !have(*position + 1, size))
            return false;
        *length = bigEndian(m_bytes + *position + 1, size);
        *position += 1 + size;
        return true;
    }

    bool readObject(uint64_t object, size_t depth, VHostPlistValue* value)
    {
        // The depth limit also ends a container that refers to itself. m_nodes counts visits
        // rather than distinct objects, so an object shared by many references costs one each time
        // it is expanded.
        if (depth > kVHostPlistMaxDepth || ++m_nodes > kVHostPlistMaxNodes)
            return false;
        uint64_t position = 0;
        if (!offsetOf(object, &position))
            return false;
        uint8_t marker = m_bytes[position++];
        switch (marker >> 4) {
        case 0x0:
            if (marker != 0x08 && marker != 0x09)
                return false;
            *value = VHostPlistValue::makeBool(marker == 0x09);
            return true;
        case 0x1: {
            // Up to four bytes are unsigned, so 10 FF is 255; eight bytes carry the sign, as
            // writeInteger lays them out.
            size_t size = size_t(1) << (marker & 0x0F);
            if (size > 8 || !have(position, size))
                return false;
            *value = VHostPlistValue::makeInteger(int64_t(bigEndian(m_bytes + position, size)));
            return true;
        }
        case 0x2: {
            size_t size = size_t(1) << (marker & 0x0F);
            if ((size != 4 && size != 8) || !have(position, size))
                return false;
            value->type = VHostPlistValue::Type::Real;
            uint64_t bits = bigEndian(m_bytes + position, size);
            if (size == 4) {
                // Narrowed by value before the copy, so the right four bytes are taken whatever
                // the machine's byte order.
                uint32_t narrow = uint32_t(bits);
                float single = 0;
                std::memcpy(&single, &narrow, sizeof single);
                value->real = single;
            } else {
                std::memcpy(&value->real, &bits, sizeof bits);
            }
            return true;
        }
        case 0x4:
        case 0x5: {
            uint64_t length = 0;
            if (!readLength(marker, &position, &length) || !have(position, length))
                return false;
            value->type = (marker >> 4) == 0x4 ? VHostPlistValue::Type::Data : VHostPlistValue::Type::String;
            value->bytes.assign(reinterpret_cast<const char*>(m_bytes + position), size_t(length));
            return true;
        }
        case 0x6: {
            uint64_t length = 0;
            // The comparison with half the table's offset comes before length * 2, which could
            // otherwise wrap.
            if (!readLength(marker, &position, &length) || length > m_tableOffset / 2 || !have(position, length * 2))
                return false;
            value->type = VHostPlistValue::Type::String;
            value->bytes.clear();
            for (uint64_t index = 0; index < length; ++index) {
                uint32_t unit = uint32_t(bigEndian(m_bytes + position + 2 * index, 2));
                // Joins a high and a low surrogate into one code and skips the second unit: D83D
                // DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
                if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < length) {
                    uint32_t low = uint32_t(bigEndian(m_bytes + position + 2 * (index + 1), 2));
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        appendUTF8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), &value->bytes);
                        ++index;
                        continue;
                    }
                }
                // A surrogate without its partner becomes the replacement character, so the text
                // can be encoded again by utf16Of.
                if (unit >= 0xD800 && unit <= 0xDFFF)
                    unit = 0xFFFD;
                appendUTF8(unit, &value->bytes);
            }
            return true;
        }
        case 0xA:
        case 0xD: {
            uint64_t count = 0;
            bool isDictionary = (marker >> 4) == 0xD;
            if (!readLength(marker, &position, &count))
                return false;
            uint64_t refs = isDictionary ? 2 * count : count;
            // The count is compared with the table's offset before the product is used, and with
            // the node limit before the resize below allocates for it.
            if (count > m_tableOffset || !have(position, refs * m_refSize) || count > kVHostPlistMaxNodes)
                return false;
            if (!isDictionary) {
                *value = VHostPlistValue::makeArray();
                // Sized once before the children are read, so the element each call fills does not
                // move.
                value->array.resize(size_t(count));
                for (uint64_t index = 0; index < count; ++index) {
                    uint64_t element = bigEndian(m_bytes + position + index * m_refSize, m_refSize);
                    if (!readObject(element, depth + 1, &value->array[size_t(index)]))
                        return false;
                }
                return true;
            }
            *value = VHostPlistValue::makeDictionary();
            value->dictionary.resize(size_t(count));
            for (uint64_t index = 0; index < count; ++index) {
                uint64_t key = bigEndian(m_bytes + position + index * m_refSize, m_refSize);
                // Value references start after all the key references, in the layout Writer uses.
                uint64_t element = bigEndian(m_bytes + position + (count + index) * m_refSize, m_refSize);
                VHostPlistValue keyValue;
                // Keys go through readObject like any other object, so they count towards the node
                // limit; one that is not a string fails the whole decoding.
                if (!readObject(key, depth + 1, &keyValue) || keyValue.type != VHostPlistValue::Type::String)
                    return false;
                value->dictionary[size_t(index)].first = std::move(keyValue.bytes);
                if (!readObject(element, depth + 1, &value->dictionary[size_t(index)].second))
                    return false;
            }
            return true;
        }
        default:
            return false;
        }
    }

    const uint8_t* m_bytes;
    size_t m_length;
    size_t m_offsetSize = 0;
    size_t m_refSize = 0;
    uint64_t m_objectCount = 0;
    // Also the end of the area that holds objects: offsetOf and have both measure against it.
    uint64_t m_tableOffset = 0;
    size_t m_nodes = 0;
};

}

bool VHostPlistEncode(const VHostPlistValue& value, std::vector<uint8_t>* out)
{
    // A false result means that some text was not valid UTF-8 or a type was unknown.
    Writer writer;
    return writer.write(value, out);
}

bool VHostPlistDecode(const uint8_t* bytes, size_t length, VHostPlistValue* value)
{
    if (!bytes || !value)
        return false;
    Reader reader(bytes, length);
    // The tree is filled in place, so after a false result value may hold part of it.
    return reader.read(value);
}
