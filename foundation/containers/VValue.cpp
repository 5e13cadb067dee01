/*
 * Boxes plain records by copying their bytes and encoding text into two arrays that the
 * constructor alone fills. The makers for known records pair sizeof bytes with a fixed text, while
 * valueWithBytesOfType gets its length by parsing the encoding. Readers copy the bytes back out,
 * equality compares both arrays, and the hash looks at the bytes only. The description picks its
 * format by matching the text.
 */
#include "foundation/containers/VValue.h"

#include "foundation/text/VString.h"
#include "foundation/threads/VCocoaBridge.h"

#include <cctype>
#include <cstring>

namespace {

// These texts double as tags: the makers store them, isEqual compares them and description matches
// them whole, so both sides must use the same constant.
constexpr char kRangeEncoding[] = "{VRange=LL}";
constexpr char kPointEncoding[] = "{VPoint=ff}";
constexpr char kSizeEncoding[] = "{VSize=ff}";
constexpr char kRectEncoding[] = "{VRect=ffff}";
constexpr char kIntPointEncoding[] = "{VIntPoint=LL}";
constexpr char kIntSizeEncoding[] = "{VIntSize=LL}";
constexpr char kIntRectEncoding[] = "{VIntRect=LLLL}";
constexpr char kPointerEncoding[] = "^v";

// The hash reads at most this many 8-byte words.
constexpr uint64_t kHashWordLimit = 16;

// Parses one encoding at text; answers its size and moves text past it, or -1.
int64_t parseEncoding(const char*& text)
{
    char c = *text++;
    switch (c) {
    case 'c':
    case 'C':
    case 'B':
        return 1;
    case 's':
    case 'S':
        return 2;
    case 'i':
    case 'I':
    case 'f':
        return 4;
    case 'l':
    case 'L':
    case 'q':
    case 'Q':
    case 'd':
    case '*':
        return 8;
    case 'v':
        return 0;
    // The pointee is parsed only to check it and step past it; its size is dropped, so "^v" is 8
    // although 'v' alone is 0.
    case '^':
        return parseEncoding(text) < 0 ? -1 : 8;
    case '{': {
        // A record needs a name starting with a letter or underscore, so "{?=ff}" is rejected. The
        // cast matters because isalpha is undefined for negative char values.
        if (!(isalpha(uint8_t(*text)) || *text == '_'))
            return -1;
        while (isalnum(uint8_t(*text)) || *text == '_')
            ++text;
        if (*text++ != '=')
            return -1;
        int64_t size = 0;
        // Members are summed without padding: "{a=cd}" gives 1 + 8 = 9, and "{a=}" gives 0. Nested
        // records recurse, and a text that ends before the brace fails.
        while (*text != '}') {
            if (!*text)
                return -1;
            int64_t member = parseEncoding(text);
            if (member < 0)
                return -1;
            size += member;
        }
        ++text;
        return size;
    }
    default:
        return -1;
    }
}

// Stores the full sizeof(T), whatever size the encoding would parse to.
template <class T> VSmartPtr<VValue> boxed(const T& record, const char* encoding)
{
    return newObject<VValue>(&record, sizeof(record), encoding);
}

}

// Both arrays have no growth flag, so each is allocated at its exact size. A zero length leaves
// the byte storage null, hence the guard around the copy. A null encoding is stored as a lone NUL,
// which keeps objCType a valid C string.
VValue::VValue(const void* bytes, uint64_t length, const char* encoding)
{
    m_bytes.setCount(length);
    if (length)
        memcpy(m_bytes.items(), bytes, size_t(length));
    if (!encoding)
        encoding = "";
    uint64_t encodingLength = strlen(encoding) + 1;
    m_typeEncoding.setCount(encodingLength);
    memcpy(m_typeEncoding.items(), encoding, size_t(encodingLength));
}

VSmartPtr<VValue> VValue::valueWithBytes(const void* bytes, uint64_t length, const char* encoding)
{
    return newObject<VValue>(bytes, length, encoding);
}

VSmartPtr<VValue> VValue::valueWithBytesOfType(const void* bytes, const char* encoding)
{
    int32_t size = typeSize(encoding);
    if (size < 0)
        return nullptr;
    return newObject<VValue>(bytes, uint64_t(size), encoding);
}

VSmartPtr<VValue> VValue::valueWithPointer(const void* pointer)
{
    // Boxes the address itself, not the memory behind it; nothing here keeps that memory alive.
    return boxed(pointer, kPointerEncoding);
}

VSmartPtr<VValue> VValue::valueWithRange(const VRange& range)
{
    return boxed(range, kRangeEncoding);
}

VSmartPtr<VValue> VValue::valueWithPoint(const VPoint& point)
{
    return boxed(point, kPointEncoding);
}

VSmartPtr<VValue> VValue::valueWithSize(const VSize& size)
{
    return boxed(size, kSizeEncoding);
}

VSmartPtr<VValue> VValue::valueWithRect(const VRect& rect)
{
    return boxed(rect, kRectEncoding);
}

VSmartPtr<VValue> VValue::valueWithIntPoint(const VIntPoint& point)
{
    return boxed(point, kIntPointEncoding);
}

VSmartPtr<VValue> VValue::valueWithIntSize(const VIntSize& size)
{
    return boxed(size, kIntSizeEncoding);
}

VSmartPtr<VValue> VValue::valueWithIntRect(const VIntRect& rect)
{
    return boxed(rect, kIntRectEncoding);
}

int32_t VValue::typeSize(const char* encoding)
{
    if (!encoding || !*encoding)
        return -1;
    const char* text = encoding;
    int64_t size = parseEncoding(text);
    // The size is tested first because a failure at the terminating NUL, as in "^", leaves text
    // one past the end. Leftover text also fails: "ii" is two encodings, not one.
    if (size < 0 || *text || size > INT32_MAX)
        return -1;
    return int32_t(size);
}

template <class T> T VValue::read() const
{
    T record;
    // Copying into a local avoids any need for the byte buffer to be aligned for T.
    memcpy(static_cast<void*>(&record), m_bytes.items(), sizeof(T));
    return record;
}

// The records the header's accessors read. An optimising build inlines every
// use in this file and would emit none of them for the other files.
template void* VValue::read<void*>() const;
template VRange VValue::read<VRange>() const;
template VPoint VValue::read<VPoint>() const;
template VSize VValue::read<VSize>() const;
template VRect VValue::read<VRect>() const;
template VIntPoint VValue::read<VIntPoint>() const;
template VIntSize VValue::read<VIntSize>() const;
template VIntRect VValue::read<VIntRect>() const;

void VValue::getValue(void* destination) const
{
    if (m_bytes.count())
        memcpy(destination, m_bytes.items(), size_t(m_bytes.count()));
}

bool VValue::isEqual(const VObject* other) const
{
    const VValue* value = vCast<VValue>(other);
    if (!value)
        return false;
    if (value == this)
        return true;
    // Records compare as raw bytes, so doubles 0.0 and -0.0 differ. Empty values skip memcmp since
    // their storage is null; the encoding needs no such check because it holds at least its NUL.
    return m_bytes.count() == value->m_bytes.count()
        && (m_bytes.count() == 0 || !memcmp(m_bytes.items(), value->m_bytes.items(), size_t(m_bytes.count())))
        && m_typeEncoding.count() == value->m_typeEncoding.count()
        && !memcmp(m_typeEncoding.items(), value->m_typeEncoding.items(), size_t(m_typeEncoding.count()));
}

// Leaves the encoding out, so values with equal bytes but different encodings share a hash and
// isEqual tells them apart. Equal values still hash alike, as the dictionaries need.
uint64_t VValue::hash() const
{
    uint64_t n = m_bytes.count();
    const uint8_t* p = m_bytes.items();
    if (n == 0)
        return 0;
    if (n < 8) {
        // Short values fold their bytes into 32 bits.
        uint32_t folded = 0;
        // Bytes 4 to 6 are ORed over bytes 0 to 2: 01 00 00 00 02 folds to 3. The result is then
        // sign-extended to 64 bits.
        for (uint64_t i = 0; i < n; ++i)
            folded |= uint32_t(p[i]) << (8 * (i % 4));
        return uint64_t(int64_t(int32_t(folded)));
    }
    uint64_t words = n / 8;
    if (words > kHashWordLimit)
        words = kHashWordLimit;
    // Starting from the length, whole words are XORed: the range 3, 5 gives 16 ^ 3 ^ 5 = 22, and
    // so does 5, 3. Bytes past the last whole word, or past byte 128, count only through the
    // length.
    uint64_t h = n;
    for (uint64_t i = 0; i < words; ++i) {
        uint64_t word;
        memcpy(&word, p + 8 * i, 8);
        h ^= word;
    }
    return h;
}

VSmartPtr<VString> VValue::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCString("<VValue: ");
    // The match is on the whole text, so a record with another name falls to the generic form. A
    // range of 3 and 5 prints as "<VValue: VRange 3.5>"; the dot separates two fields, and
    // integers are narrowed to int for %d.
    const char* encoding = objCType();
    if (!strcmp(encoding, kRangeEncoding)) {
        VRange r = rangeValue();
        text->appendCFormat("VRange %d.%d", int(r.location), int(r.length));
    } else if (!strcmp(encoding, kPointEncoding)) {
        VPoint p = pointValue();
        text->appendCFormat("VPoint %f.%f", p.x, p.y);
    } else if (!strcmp(encoding, kSizeEncoding)) {
        VSize s = sizeValue();
        text->appendCFormat("VSize %f.%f", s.width, s.height);
    } else if (!strcmp(encoding, kRectEncoding)) {
        VRect r = rectValue();
        text->appendCFormat("VRect %f.%f %f.%f", r.x, r.y, r.width, r.height);
    } else if (!strcmp(encoding, kIntPointEncoding)) {
        VIntPoint p = intPointValue();
        text->appendCFormat("VIntPoint %d.%d", int(p.x), int(p.y));
    } else if (!strcmp(encoding, kIntSizeEncoding)) {
        VIntSize s = intSizeValue();
        text->appendCFormat("VIntSize %d.%d", int(s.width), int(s.height));
    } else if (!strcmp(encoding, kIntRectEncoding)) {
        VIntRect r = intRectValue();
        text->appendCFormat("VIntRect %d.%d %d.%d", int(r.x), int(r.y), int(r.width), int(r.height));
    } else if (!strcmp(encoding, kPointerEncoding)) {
        text->appendCFormat("ptr 0x%08llx", (unsigned long long)uintptr_t(pointerValue()));
    } else {
        text->appendCFormat("type %s size %d", encoding, int(m_bytes.count()));
    }
    text->appendCharacter('>');
    return text;
}

NSObject* VValue::toNSObject() const
{
    return VCocoaBridge::valueToNSObject(this);
}

VSmartPtr<VValue> VValue::valueWithNSValue(const NSValue* value)
{
    return VCocoaBridge::valueWithNSValue(value);
}

VSmartPtr<VObject> VValue::copy() const
{
    return newObject<VValue>(m_bytes.items(), m_bytes.count(), objCType());
}
