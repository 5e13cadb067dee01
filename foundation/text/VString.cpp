/*
 * Stores text as UTF-16 units and makes, converts, parses, compares, searches and edits it. One
 * class backs both kinds of string and a flag tells mutable from immutable, so several makers
 * build the text through the editing methods and then clear the flags. Storage ends in a zero unit
 * and belongs to the string only when its capacity is non-zero; an edit first moves borrowed text
 * into a block of its own. Edits mark the string changed, and the next conversion request then
 * frees the cached conversions, so pointers handed out from the cache last until that request or
 * the string's end.
 */
#include "foundation/text/VString.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VFormatEngine.h"
#include "foundation/text/VUTF8.h"
#include "foundation/threads/VCocoaBridge.h"
#include "host/CoreFoundation/VCFBundle.h"
#include "host/Foundation/NSString.h"

#include <bit>
#include <cstring>
#include <mutex>

namespace {

// The text of every string made without text; never written.
const VUnichar kEmptyCharacters[1] = { 0 };

// Blocks from this many units up are not shrunk after a conversion.
constexpr uint64_t kLargeBlockUnits = 256 * 1024;

// Tags of the cached conversions besides the C-string encodings.
constexpr uint32_t kCacheTagUTF16 = 0x94000100u;
// None of the encodings that platformEncoding names has this value, so the entry cannot be
// mistaken for a C string in one of them. The tag above is different: it is also the encoding that
// maps to UTF-16LE, so cStringUsingEncoding called with that value shares the entry
// UTF16Characters made.
constexpr uint32_t kCacheTagFileSystem = 0x10001u;

// Above this many units a conversion is not attempted: no buffer for it could
// be sized without overflowing.
constexpr uint64_t kMaximumConvertibleLength = (uint64_t(1) << 60) / 8;

// The string cache lock: guards the addition and removal of every string's
// cached conversions. It is constant-initialised, so it exists before any
// static initialiser of the program runs and can make a string.
std::recursive_mutex stringCacheLock;

uint32_t platformEncoding(int32_t encoding)
{
    // The cast matters for the large values: 0x90000100 and its neighbours do not fit in an
    // int32_t and arrive as negative numbers, which would match none of these cases.
    switch (uint32_t(encoding)) {
    case 1:
        return kVCFStringEncodingASCII;
    case 4:
        return kVCFStringEncodingUTF8;
    case 10:
        return kVCFStringEncodingUnicode;
    case 11:
        return kVCFStringEncodingWindowsCyrillic;
    case 0x90000100u:
        return kVCFStringEncodingUTF16BE;
    case 0x94000100u:
        return kVCFStringEncodingUTF16LE;
    case 0x98000100u:
        return kVCFStringEncodingUTF32BE;
    case 0x9C000100u:
        return kVCFStringEncodingUTF32LE;
    default:
        // An encoding not listed here does not fail; its text is read and written as Mac Roman.
        return kVCFStringEncodingMacRoman;
    }
}

// The largest number of bytes the text can take in the encoding, without
// terminator.
uint64_t encodedSizeFor(uint32_t platform, uint64_t length)
{
    switch (platform) {
    case kVCFStringEncodingUTF8:
        // One UTF-16 unit takes at most 3 bytes of UTF-8. A surrogate pair needs 4 bytes but
        // counts as 2 units, so it stays below its share of 6. The product cannot overflow because
        // both callers first refuse lengths above kMaximumConvertibleLength.
        return 3 * length;
    case kVCFStringEncodingASCII:
    case kVCFStringEncodingWindowsCyrillic:
    case kVCFStringEncodingMacRoman:
        // These encodings use a single byte for a character, so the unit count is already the
        // bound.
        return length;
    default:
        return VCFString::encodedSizeBound(length);
    }
}

VCFStringView viewOf(const VString* string)
{
    // A null string reads as empty text. The methods that go through this view, such as setString,
    // insertString and compareInRange, thereby accept a null argument without a test of their own.
    return string ? string->CFString() : VCFStringView { kEmptyCharacters, 0 };
}

VMutableStringCFString* implementation(const VString* string)
{
    // The downcast holds because makeString creates this class for immutable strings too; whether
    // a string may be edited is told by kFlagMutable, not by its class. Constness is dropped so
    // that const methods can reach the cache and the flags.
    return static_cast<VMutableStringCFString*>(const_cast<VString*>(string));
}

// bits must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined for a
// 64-bit value.
inline uint64_t rotateLeft(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// Parses the text from its end as the integer parser does; see getLongLongValue.
// limit is the largest magnitude allowed for the sign read.
VResult parseInteger(const VUnichar* s, uint64_t length, int32_t base, bool allowMinus, uint64_t* magnitude,
    bool* negative)
{
    // The text is read from the right: trailing white space, digits, one optional sign, then
    // leading white space up to the start. For " -42 " in base 10 the loop adds 2 * 1 and 4 * 10,
    // the sign sets negative, and the remaining blank is accepted. "12 34" fails, since after 34
    // and the blank a "2" is left over. On failure magnitude is not written, so callers must test
    // the result before they use it.
    uint64_t end = length;
    while (end > 0 && isWhitespaceCharacter(s[end - 1]))
        --end;
    // Empty or entirely blank text is a failure, not a zero.
    if (!end)
        return -1;
    uint64_t value = 0;
    uint64_t multiplier = 1;
    bool multiplierOverflowed = false;
    bool overflow = false;
    uint64_t i = end;
    uint64_t digits = 0;
    while (i > 0) {
        VUnichar c = s[i - 1];
        int digit;
        if (isDigitASCII(c))
            digit = c - '0';
        else if (isLowerASCII(c))
            digit = c - 'a' + 10;
        else if (isUpperASCII(c))
            digit = c - 'A' + 10;
        else
            break;
        // A letter whose value reaches base ends the digits rather than failing at once; the steps
        // after the loop then accept nothing but a sign or white space in its place. In base 16
        // the "x" of "0x1F" counts as 33, ends the loop and makes the call fail, so a "0x" prefix
        // is not understood.
        if (!isDigitASCII(c) && digit >= base)
            break;
        // A zero digit adds nothing whatever its place, so long runs of leading zeros do not count
        // as overflow. In base 10 the multiplier 10^19 still fits in 64 bits and 10^20 does not: a
        // 21st digit from the right is accepted when it is 0 and overflows when it is 1.
        if (digit) {
            uint64_t term;
            if (multiplierOverflowed || __builtin_mul_overflow(uint64_t(digit), multiplier, &term)
                || __builtin_add_overflow(value, term, &value))
                overflow = true;
        }
        // After an overflow the multiplier holds a wrapped value. The flag keeps it from being
        // used again and from being multiplied back into something that looks valid.
        if (!multiplierOverflowed && __builtin_mul_overflow(multiplier, uint64_t(base), &multiplier))
            multiplierOverflowed = true;
        // Counted apart from value, because "0" and a text without digits both leave value at 0
        // and only the second must fail.
        ++digits;
        --i;
    }
    if (!digits)
        return -1;
    *negative = false;
    // With allowMinus false a "-" is not consumed here and the loop below rejects it, so the
    // unsigned parser refuses "-1" while "+1" passes.
    if (i > 0 && (s[i - 1] == '+' || (allowMinus && s[i - 1] == '-'))) {
        *negative = s[i - 1] == '-';
        --i;
    }
    while (i > 0) {
        if (!isWhitespaceCharacter(s[i - 1]))
            return -1;
        --i;
    }
    if (overflow)
        return -1;
    *magnitude = value;
    return 0;
}

}

// MARK: - Storage and makers

struct VMutableStringCFString::CachedConversion {
    // The cache is a singly linked list with the newest entry first. Entries are added at its head
    // and are not taken out singly; dropCache frees the whole list.
    CachedConversion* next;
    uint32_t tag;
    uint32_t reserved;
    // The text follows the header in the same block. The alignment allows the bytes to be read
    // back as VUnichar when the entry holds UTF-16.
    alignas(8) char bytes[];
};

VString::~VString()
{
    // A capacity of 0 means the units are borrowed, either the shared empty text or a caller's
    // literal, and must not be freed.
    if (m_capacity)
        freeMemory(m_characters);
}

// The makers share these; they reach the storage of the classes.
struct VStringInternals {
// Sets up a string so that m_characters is never null: it starts at the shared empty unit, with no
// block allocated. The first edit that needs room replaces it, because the capacity is still 0.
static VSmartPtr<VMutableStringCFString> makeString(bool isMutable)
{
    VSmartPtr<VMutableStringCFString> string = newObject<VMutableStringCFString>();
    string->m_characters = const_cast<VUnichar*>(kEmptyCharacters);
    if (isMutable)
        string->m_flags = VMutableStringCFString::kFlagMutable;
    return string;
}

// An immutable string holding a copy of the units.
static VSmartPtr<VString> makeImmutableCopy(const VUnichar* units, uint64_t count)
{
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(false);
    // For no units the string stays on the shared empty text. A block of its own would go together
    // with a capacity of 0 and so would never be freed.
    if (count) {
        VUnichar* storage = static_cast<VUnichar*>(allocateMemory((count + 1) * sizeof(VUnichar)));
        memcpy(storage, units, count * sizeof(VUnichar));
        storage[count] = 0;
        string->m_characters = storage;
        string->m_length = count;
        // The capacity leaves out the terminator: the block holds count + 1 units. The destructor
        // and reserveForAppend rely on this reading of the field.
        string->m_capacity = count;
    }
    return string;
}

static VSmartPtr<VMutableString> makeMutableCopy(const VUnichar* units, uint64_t count)
{
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(true);
    string->appendCharacters(units, count);
    // Appending has set kFlagChanged. No conversion can have been cached yet, so the mark is
    // cleared and the first conversion has nothing to drop.
    string->m_flags = VMutableStringCFString::kFlagMutable;
    return string;
}

static VSmartPtr<VMutableString> makeMutableCopy(const std::u16string& text)
{
    return VStringInternals::makeMutableCopy(text.data(), text.size());
}

// Decodes bytes into a string being made (step 2 of the decoding rules).
static VSmartPtr<VString> makeDecoded(const void* bytes, uint64_t length, int32_t encoding)
{
    // The length is tested before the pointer, so a null pointer with length 0 gives an empty
    // string, while a null pointer with a length gives null, as bytes that do not decode do.
    if (!length)
        return VStringInternals::makeString(false);
    if (!bytes)
        return nullptr;
    uint32_t platform = platformEncoding(encoding);
    // One unit for each byte is enough room: a 3-byte UTF-8 sequence becomes 1 unit and a 4-byte
    // one becomes 2. For 300 bytes holding 100 three-byte characters, 200 units stay unused, which
    // is above the limit of 64 below, so the block is cut to 101 units.
    VUnichar* storage = static_cast<VUnichar*>(allocateMemory((length + 1) * sizeof(VUnichar)));
    uint64_t produced = 0;
    if (!VCFString::decode(platform, encoding == kVStringEncodingUnicode, static_cast<const uint8_t*>(bytes), length,
            storage, &produced)) {
        freeMemory(storage);
        return nullptr;
    }
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(false);
    // Bytes can decode to no units at all. The block is freed here because a string with a
    // capacity of 0 would not free it.
    if (!produced) {
        freeMemory(storage);
        return string;
    }
    // Multi-byte text leaves the buffer partly unused; a small block gives
    // the rest back. A large one keeps it: its untouched pages cost nothing,
    // and shrinking it would keep the allocator from reusing the block.
    if (length - produced > 64 && length < kLargeBlockUnits)
        storage = static_cast<VUnichar*>(reallocateMemory(storage, (produced + 1) * sizeof(VUnichar)));
    storage[produced] = 0;
    string->m_characters = storage;
    string->m_length = produced;
    string->m_capacity = produced;
    return string;
}
};

VSmartPtr<VString> VString::string()
{
    return VStringInternals::makeString(false);
}

VSmartPtr<VString> VString::stringWithConstant(const VUnichar* literal, uint64_t length)
{
    // The literal is not copied when it is terminated, so it must outlive the string and
    // everything that shares it. The unit at literal[length] is read to find this out and must
    // therefore be readable.
    if (!literal || !length)
        return VStringInternals::makeString(false);
    // The storage of a string always ends in a zero unit; a literal cut short
    // of its end is copied.
    if (literal[length])
        return VStringInternals::makeImmutableCopy(literal, length);
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(false);
    // The capacity stays 0, which marks the units as borrowed: the destructor leaves them alone.
    string->m_characters = const_cast<VUnichar*>(literal);
    string->m_length = length;
    return string;
}

VString* VString::constantString(const char* utf8, uint64_t byteLength)
{
    VSmartPtr<VString> string = VStringInternals::makeDecoded(utf8, byteLength, kVStringEncodingUTF8);
    if (!string) {
        // A literal that is not UTF-8 keeps its bytes as Mac Roman rather
        // than vanish.
        string = VStringInternals::makeDecoded(utf8, byteLength, kVStringEncodingMacRoman);
    }
    // The reference is never given back: the string lives as long as the
    // program.
    return string.leakReference();
}

VSmartPtr<VString> VString::stringWithCFString(VCFStringView string)
{
    // A view without characters gives an empty string even if its length is not 0.
    return VStringInternals::makeImmutableCopy(string.characters, string.characters ? string.length : 0);
}

VSmartPtr<VString> VString::stringWithNSString(const NSString* string)
{
    return VCocoaBridge::stringWithNSString(string);
}

VSmartPtr<VString> VString::stringWithCString(const char* cString, int32_t encoding)
{
    // Null in gives null out, whereas "" gives an empty string. The length comes from strlen, so
    // the text ends at its first zero byte; text that contains zero bytes has to come through
    // stringWithBytes.
    if (!cString)
        return nullptr;
    return VStringInternals::makeDecoded(cString, strlen(cString), encoding);
}

VSmartPtr<VString> VString::stringWithUTF8String(const char* cString)
{
    return stringWithCString(cString, kVStringEncodingUTF8);
}

VSmartPtr<VString> VString::stringWithBytes(const void* bytes, uint64_t length, int32_t encoding)
{
    return VStringInternals::makeDecoded(bytes, length, encoding);
}

VSmartPtr<VString> VString::stringWithData(const VSmartPtr<VData>& data, int32_t encoding)
{
    if (!data)
        return nullptr;
    return VStringInternals::makeDecoded(data->bytes(), data->length(), encoding);
}

VSmartPtr<VString> VString::stringWithUTF16String(const VUnichar* units)
{
    if (!units)
        return nullptr;
    uint64_t count = 0;
    while (units[count])
        ++count;
    return VStringInternals::makeImmutableCopy(units, count);
}

VSmartPtr<VString> VString::stringWithContentsOfFile(const VSmartPtr<VString>& path, int32_t encoding)
{
    VSmartPtr<VMutableData> data = VData::dataWithContentsOfFile(path);
    if (!data)
        return nullptr;
    // Null stands both for a file that gave no data and for contents that do not decode. Data of
    // length 0 makes an empty string.
    return VStringInternals::makeDecoded(data->bytes(), data->length(), encoding);
}

VSmartPtr<VString> VString::stringWithFormat(const VString* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VSmartPtr<VString> string = stringWithFormatV(format, arguments);
    va_end(arguments);
    return string;
}

VSmartPtr<VString> VString::stringWithFormatV(const VString* format, va_list arguments)
{
    // The text is built in a mutable string, then made immutable in place, which avoids a copy.
    // The formatter consumes arguments; a caller that needs them again must have made its own
    // va_copy.
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(true);
    (void)string->appendFormatV(format, arguments);
    // Clears the mutable mark and kFlagChanged together. This is right only while nobody else
    // holds the string and no conversion has been cached, so it must stay the last step before the
    // string is handed out. From here on copy answers the string itself.
    string->m_flags = 0;
    return string;
}

VSmartPtr<VString> VString::stringWithCStringFormat(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VSmartPtr<VString> string = stringWithCStringFormatV(format, arguments);
    va_end(arguments);
    return string;
}

VSmartPtr<VString> VString::stringWithCStringFormatV(const char* format, va_list arguments)
{
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(true);
    (void)string->appendCFormatV(format, arguments);
    string->m_flags = 0;
    return string;
}

VSmartPtr<VMutableString> VMutableString::string()
{
    return VStringInternals::makeString(true);
}

VSmartPtr<VMutableString> VMutableString::stringWithString(const VSmartPtr<VString>& string)
{
    // A null source gives an empty mutable string, not null.
    VCFStringView text = viewOf(string.get());
    return VStringInternals::makeMutableCopy(text.characters, text.length);
}

VSmartPtr<VMutableString> VMutableString::stringWithCString(const char* cString, int32_t encoding)
{
    if (!cString)
        return nullptr;
    return stringWithBytes(cString, strlen(cString), encoding);
}

VSmartPtr<VMutableString> VMutableString::stringWithBytes(const void* bytes, uint64_t length, int32_t encoding)
{
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(true);
    if (!length)
        return string;
    // Bytes that do not decode discard the new string, so the caller gets the whole text or null.
    if (!bytes || !string->appendDecodedBytes(bytes, length, encoding))
        return nullptr;
    string->m_flags = VMutableStringCFString::kFlagMutable;
    return string;
}

VSmartPtr<VMutableString> VMutableString::stringWithData(const VSmartPtr<VData>& data, int32_t encoding)
{
    if (!data)
        return nullptr;
    return stringWithBytes(data->bytes(), data->length(), encoding);
}

VSmartPtr<VMutableString> VMutableString::stringWithFormat(const VString* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VSmartPtr<VMutableString> string = stringWithFormatV(format, arguments);
    va_end(arguments);
    return string;
}

VSmartPtr<VMutableString> VMutableString::stringWithFormatV(const VString* format, va_list arguments)
{
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(true);
    (void)string->appendFormatV(format, arguments);
    return string;
}

// MARK: - Root operations

VMutableStringCFString::~VMutableStringCFString()
{
    dropCache();
}

bool VMutableStringCFString::isEqual(const VObject* other) const
{
    const VMutableStringCFString* string = vCast<VMutableStringCFString>(other);
    if (!string)
        return false;
    if (string == this)
        return true;
    // The lengths are compared first, so memcmp stays within both texts. The comparison is unit by
    // unit without normalisation: an accented letter stored as one unit differs from the same
    // letter stored with a combining mark. The hash reads the same units, so equal strings hash
    // alike.
    return string->m_length == m_length && !memcmp(string->m_characters, m_characters, m_length * sizeof(VUnichar));
}

// The string hash, fixed for good: dictionaries order their keys by it, and
// property lists and description texts follow that order. Equal texts hash
// equally on every run and every machine.
//
// The units are read four at a time as 64-bit words of little-endian order
// (unit 0 in the low 16 bits). Two lanes take the words in turn: word 2k goes
// to lane a, word 2k+1 to lane b; a last short word (1 to 3 units, padded
// with zero units) goes to the lane whose turn it is. A lane takes a word w
// as lane ^= rotl(w * c1, 31) * c2 (lane a) or rotl(w * c2, 33) * c1 (lane b),
// then lane = rotl(lane, 27) * 5 + 0x52DCE729 (lane a) or rotl(lane, 31) * 5 +
// 0x38495AB5 (lane b). Lane a starts at 0x9E3779B97F4A7C15 ^ length * c3,
// lane b at 0xC2B2AE3D27D4EB4F ^ length. The result is h = a ^ rotl(b, 17)
// finished as h ^= h >> 33, h *= 0xFF51AFD7ED558CCD, h ^= h >> 29.
uint64_t VMutableStringCFString::hashCharacters(const VUnichar* characters, uint64_t length)
{
    constexpr uint64_t c1 = 0x87C37B91114253D5ull;
    constexpr uint64_t c2 = 0x4CF5AD432745937Full;
    constexpr uint64_t c3 = 0xC2B2AE3D27D4EB4Full;
    // The length goes into both starting values because a short last word is padded with zero
    // units. "ab" and "ab" followed by a real zero unit form the same word and differ here alone.
    uint64_t a = 0x9E3779B97F4A7C15ull ^ (length * c3);
    uint64_t b = 0xC2B2AE3D27D4EB4Full ^ length;
    auto mixA = [&](uint64_t word) {
        a ^= rotateLeft(word * c1, 31) * c2;
        a = rotateLeft(a, 27) * 5 + 0x52DCE729;
    };
    auto mixB = [&](uint64_t word) {
        b ^= rotateLeft(word * c2, 33) * c1;
        b = rotateLeft(b, 31) * 5 + 0x38495AB5;
    };
    auto wordAt = [&](uint64_t at) -> uint64_t {
        if constexpr (std::endian::native == std::endian::little) {
            uint64_t word;
            // memcpy is used because the units need not lie on an 8-byte boundary. The other
            // branch assembles the same value by shifts, which keeps the hash equal on machines of
            // either byte order.
            memcpy(&word, characters + at, sizeof(word));
            return word;
        } else {
            return uint64_t(characters[at]) | (uint64_t(characters[at + 1]) << 16)
                | (uint64_t(characters[at + 2]) << 32) | (uint64_t(characters[at + 3]) << 48);
        }
    };
    uint64_t i = 0;
    for (; i + 8 <= length; i += 8) {
        mixA(wordAt(i));
        mixB(wordAt(i + 4));
    }
    // Tracks whose turn it is after the pairs. With 11 units the loop takes 8 and the last 3 go to
    // lane a. With 13 units the loop takes 8, lane a takes the next 4, and the last unit goes to
    // lane b.
    bool laneA = true;
    if (i + 4 <= length) {
        mixA(wordAt(i));
        i += 4;
        laneA = false;
    }
    if (i < length) {
        uint64_t word = 0;
        for (int shift = 0; i < length; ++i, shift += 16)
            word |= uint64_t(characters[i]) << shift;
        if (laneA)
            mixA(word);
        else
            mixB(word);
    }
    uint64_t h = a ^ rotateLeft(b, 17);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
    return h;
}

uint64_t VMutableStringCFString::hash() const
{
    return hashCharacters(m_characters, m_length);
}

VSmartPtr<VString> VMutableStringCFString::description() const
{
    return VSmartPtr<VString>(const_cast<VMutableStringCFString*>(this));
}

VSmartPtr<VObject> VMutableStringCFString::copy() const
{
    // An immutable text never changes, so its copy is the string itself.
    if (!(m_flags & kFlagMutable))
        return VSmartPtr<VObject>(const_cast<VMutableStringCFString*>(this));
    // A mutable string gives an immutable snapshot, which later edits of the original do not
    // reach.
    return VStringInternals::makeImmutableCopy(m_characters, m_length);
}

VSmartPtr<VObject> VMutableStringCFString::mutableCopy() const
{
    return VStringInternals::makeMutableCopy(m_characters, m_length);
}

NSObject* VMutableStringCFString::toNSObject() const
{
    return VCocoaBridge::stringToNSObject(m_characters, m_length);
}

// MARK: - Cached conversions

void VMutableStringCFString::dropCache() const
{
    // The list is detached in one step before it is freed, so the string no longer refers to
    // entries that are going away. The destructor and cachedConversion call this, the latter with
    // the cache lock held.
    CachedConversion* entry = m_cache.exchange(nullptr, std::memory_order_acq_rel);
    while (entry) {
        CachedConversion* next = entry->next;
        freeMemory(entry);
        entry = next;
    }
}

const char* VMutableStringCFString::cachedConversion(uint32_t tag) const
{
    // Only a mutable string changes, and only its one user asks it for
    // conversions meanwhile, so the changed state needs no lock of its own.
    if (!(m_flags & kFlagChanged)) {
        // This search runs without the lock. It works because an entry is complete before it
        // becomes the head of the list and is not altered afterwards. A changed string skips it,
        // since its entries still show the old text.
        for (CachedConversion* entry = m_cache.load(std::memory_order_acquire); entry; entry = entry->next) {
            if (entry->tag == tag)
                return entry->bytes;
        }
    }
    // One lock serves all strings and stays held while the text is converted, so a long conversion
    // in one string delays new conversions in others. Requests that find their entry above do not
    // wait.
    std::lock_guard<std::recursive_mutex> lock(stringCacheLock);
    if (m_flags & kFlagChanged) {
        dropCache();
        const_cast<VMutableStringCFString*>(this)->m_flags &= uint8_t(~kFlagChanged);
    }
    // Searched again under the lock: another thread may have added the same conversion after the
    // first search, and a second entry for the tag would be wasted.
    for (CachedConversion* entry = m_cache.load(std::memory_order_acquire); entry; entry = entry->next) {
        if (entry->tag == tag)
            return entry->bytes;
    }
    if (m_length > kMaximumConvertibleLength)
        return nullptr;
    VCFStringView text { m_characters, m_length };
    uint64_t size;
    if (tag == kCacheTagUTF16)
        size = (m_length + 1) * sizeof(VUnichar);
    else if (tag == kCacheTagFileSystem)
        size = VCFString::maximumSizeOfFileSystemRepresentation(m_length);
    else
        size = encodedSizeFor(platformEncoding(int32_t(tag)), m_length) + 1;
    // The buffer is sized for the worst case before converting. Five units in UTF-8 get 3 * 5 + 1
    // = 16 bytes; if one of them takes 2 bytes and the rest 1, then 6 are written, the terminator
    // follows at index 6, and used becomes 7.
    CachedConversion* entry = static_cast<CachedConversion*>(allocateMemory(sizeof(CachedConversion) + size));
    uint64_t used = size;
    if (tag == kCacheTagUTF16) {
        memcpy(entry->bytes, m_characters, m_length * sizeof(VUnichar));
        reinterpret_cast<VUnichar*>(entry->bytes)[m_length] = 0;
    } else if (tag == kCacheTagFileSystem) {
        if (!VCFString::fileSystemRepresentation(text, entry->bytes, size)) {
            // A conversion that fails is not remembered: the entry is freed before it joins the
            // list, and the next request tries again.
            freeMemory(entry);
            return nullptr;
        }
    } else {
        int32_t encoding = int32_t(tag);
        uint64_t written = 0;
        // The encoder is offered size - 1 bytes, which keeps the last one free for the terminator
        // written below.
        if (!VCFString::encode(platformEncoding(encoding), encoding == kVStringEncodingUnicode, text,
                reinterpret_cast<uint8_t*>(entry->bytes), size - 1, &written)) {
            freeMemory(entry);
            return nullptr;
        }
        entry->bytes[written] = 0;
        used = written + 1;
        // Text of multi-byte characters leaves the buffer partly unused; as
        // above, only a small block gives the rest back.
        if (size - used > 256 && size < kLargeBlockUnits * sizeof(VUnichar))
            entry = static_cast<CachedConversion*>(reallocateMemory(entry, sizeof(CachedConversion) + used));
    }
    entry->tag = tag;
    entry->reserved = 0;
    // A relaxed load is enough because additions happen under the lock. The store that follows
    // must be a release: it pairs with the acquire load of the unlocked search, so a reader that
    // sees the entry also sees its tag, its link and its bytes.
    entry->next = m_cache.load(std::memory_order_relaxed);
    m_cache.store(entry, std::memory_order_release);
    return entry->bytes;
}

const char* VString::cStringUsingEncoding(int32_t encoding) const
{
    // Answers null when the text cannot be encoded or is too long to convert. The pointer belongs
    // to the string and must not be freed by the caller.
    return implementation(this)->cachedConversion(uint32_t(encoding));
}

const VUnichar* VString::UTF16Characters() const
{
    // An immutable string's own storage is already terminated and never
    // changes; a mutable one hands out a copy that survives its next edit.
    if (!(implementation(this)->m_flags & VMutableStringCFString::kFlagMutable))
        return m_characters;
    return reinterpret_cast<const VUnichar*>(implementation(this)->cachedConversion(kCacheTagUTF16));
}

const char* VString::fileSystemRepresentation() const
{
    return implementation(this)->cachedConversion(kCacheTagFileSystem);
}

VSmartPtr<VData> VString::dataUsingEncoding(int32_t encoding) const
{
    // Empty text gives empty data rather than null, so null is left to mean that the conversion
    // failed. The data carries no terminator, unlike the cached C strings.
    if (!m_length)
        return VData::dataWithBytes(nullptr, 0);
    if (m_length > kMaximumConvertibleLength)
        return nullptr;
    uint32_t platform = platformEncoding(encoding);
    uint64_t size = encodedSizeFor(platform, m_length);
    uint64_t written = 0;
    // The test uses the worst-case size, not the real one. In UTF-8 a text of 1365 units needs at
    // most 4095 bytes and goes through the stack; one of 1366 units could need 4098 and is encoded
    // straight into the data object, which is then cut to the bytes written.
    if (size <= 4095) {
        uint8_t buffer[4096];
        if (!VCFString::encode(platform, false, CFString(), buffer, size, &written))
            return nullptr;
        return VData::dataWithBytes(buffer, written);
    }
    VSmartPtr<VMutableData> data = VMutableData::dataWithLength(size);
    if (!VCFString::encode(platform, false, CFString(), data->mutableBytes(), size, &written))
        return nullptr;
    data->setLength(written);
    return data;
}

// MARK: - Substrings, parsing and comparison

VSmartPtr<VString> VString::stringByAppendingString(const VSmartPtr<VString>& other) const
{
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(true);
    string->appendCharacters(m_characters, m_length);
    if (other)
        string->appendCharacters(other->m_characters, other->m_length);
    string->m_flags = 0;
    return string;
}

VSmartPtr<VString> VString::stringByAppendingFormat(const VString* format, ...) const
{
    va_list arguments;
    va_start(arguments, format);
    VSmartPtr<VString> string = stringByAppendingFormatV(format, arguments);
    va_end(arguments);
    return string;
}

VSmartPtr<VString> VString::stringByAppendingFormatV(const VString* format, va_list arguments) const
{
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(true);
    string->appendCharacters(m_characters, m_length);
    (void)string->appendFormatV(format, arguments);
    string->m_flags = 0;
    return string;
}

VSmartPtr<VString> VString::substringWithRange(uint64_t location, uint64_t length) const
{
    // The range is taken as given, so location + length must not exceed the length of the string.
    // The units are copied, so the result does not depend on the receiver's later life.
    return VStringInternals::makeImmutableCopy(m_characters + location, length);
}

VSmartPtr<VString> VString::substringFromIndex(uint64_t index) const
{
    // index may equal the length, which gives an empty string, but must not exceed it: the
    // subtraction is unsigned and would wrap to a huge length.
    return substringWithRange(index, m_length - index);
}

VSmartPtr<VString> VString::substringToIndex(uint64_t index) const
{
    return substringWithRange(0, index);
}

VResult VString::getLongLongValue(int64_t* value, int32_t base) const
{
    uint64_t magnitude = 0;
    bool negative = false;
    VResult result = parseInteger(m_characters, m_length, base, true, &magnitude, &negative);
    if (result.isFailure())
        return result;
    // A value beyond the signed range fails instead of wrapping.
    if (negative ? magnitude > uint64_t(INT64_MAX) + 1 : magnitude > uint64_t(INT64_MAX))
        return -1;
    // The negation is done on unsigned values so that the lowest number works: a magnitude of 2^63
    // has no positive int64_t, yet 0 - 2^63 converts to INT64_MIN. A null value is allowed and
    // makes the call a pure check of the text.
    if (value)
        *value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return 0;
}

VResult VString::getUnsignedLongLongValue(uint64_t* value, int32_t base) const
{
    uint64_t magnitude = 0;
    bool negative = false;
    // The full 64-bit range is open here: 18446744073709551615 passes and the next higher number
    // fails as an overflow.
    VResult result = parseInteger(m_characters, m_length, base, false, &magnitude, &negative);
    if (result.isFailure())
        return result;
    if (value)
        *value = magnitude;
    return 0;
}

VResult VString::getLongValue(int64_t* value, int32_t base) const
{
    return getLongLongValue(value, base);
}

VResult VString::getIntValue(int32_t* value, int32_t base) const
{
    int64_t wide = 0;
    VResult result = getLongLongValue(&wide, base);
    if (result.isFailure())
        return result;
    // Parsed at 64 bits first so that a number too large for 32 bits gets its own result, -4,
    // apart from the -1 for text that is not a number. 3000000000 takes this way.
    if (wide < INT32_MIN || wide > INT32_MAX)
        return -4;
    if (value)
        *value = int32_t(wide);
    return 0;
}

VResult VString::getDoubleValue(double* value) const
{
    // No text makes this fail; the result reports success whatever the text holds.
    if (value)
        *value = VCFString::doubleValue(CFString());
    return 0;
}

int32_t VString::intValue() const
{
    int32_t value = 0;
    // A failure of any kind becomes 0, so "12abc" and "3000000000" both answer 0 and cannot be
    // told from "0". Callers that need the difference use getIntValue.
    return getIntValue(&value, 10).isFailure() ? 0 : value;
}

int64_t VString::longValue() const
{
    int64_t value = 0;
    return getLongValue(&value, 10).isFailure() ? 0 : value;
}

int64_t VString::longLongValue() const
{
    int64_t value = 0;
    return getLongLongValue(&value, 10).isFailure() ? 0 : value;
}

uint64_t VString::unsignedLongLongValue() const
{
    uint64_t value = 0;
    return getUnsignedLongLongValue(&value, 10).isFailure() ? 0 : value;
}

double VString::doubleValue() const
{
    double value = 0;
    (void)getDoubleValue(&value);
    return value;
}

VRange VString::rangeOfString(const VSmartPtr<VString>& other, uint32_t options, uint64_t location,
    uint64_t length) const
{
    VRange range { VNotFound, 0 };
    if (!other)
        return range;
    uint64_t foundAt = 0, foundLength = 0;
    // The search sees a view that starts at location, so foundAt counts from there and is moved
    // back to the string's own index: a match 2 units into a search from 5 is reported at 7. The
    // range must lie within the string.
    if (VCFString::find(VCFStringView { m_characters + location, length }, other->CFString(), options, &foundAt,
            &foundLength))
        range = VRange { location + foundAt, foundLength };
    return range;
}

VRange VString::rangeOfStringWithOptions(const VSmartPtr<VString>& other, uint32_t options) const
{
    return rangeOfString(other, options, 0, m_length);
}

VRange VString::rangeOfString(const VSmartPtr<VString>& other) const
{
    return rangeOfString(other, 0, 0, m_length);
}

bool VString::hasPrefix(const VSmartPtr<VString>& other) const
{
    // Null and empty arguments answer false: an empty string does not count as a prefix. The units
    // must match exactly, with no folding of case.
    return other && other->m_length && other->m_length <= m_length
        && !memcmp(m_characters, other->m_characters, other->m_length * sizeof(VUnichar));
}

bool VString::hasSuffix(const VSmartPtr<VString>& other) const
{
    // The length test comes first because m_length - other->m_length is unsigned and would wrap
    // for a longer argument.
    return other && other->m_length && other->m_length <= m_length
        && !memcmp(m_characters + m_length - other->m_length, other->m_characters,
            other->m_length * sizeof(VUnichar));
}

int64_t VString::compare(const VSmartPtr<VString>& other) const
{
    return compareWithOptions(other, 0);
}

int64_t VString::compareWithOptions(const VSmartPtr<VString>& other, uint32_t options) const
{
    uint64_t otherLength = other ? other->m_length : 0;
    // The whole receiver takes part: cutting it to the other's length would
    // order "file10" before "file9" when digit runs compare by value.
    int64_t order = compareInRange(other, options, 0, m_length);
    if (order)
        return order;
    // Options may make texts of different length compare as equal. The length then decides, with
    // the shorter text first, so 0 is left for texts of the same length. A null argument counts as
    // empty and equals an empty receiver.
    if (m_length == otherLength)
        return 0;
    return m_length < otherLength ? -1 : 1;
}

int64_t VString::compareInRange(const VSmartPtr<VString>& other, uint32_t options, uint64_t location,
    uint64_t length) const
{
    // Bits outside the mask are dropped and do not reach the comparison. Location and length cut
    // the receiver alone; the other string takes part as a whole.
    return VCFString::compare(VCFStringView { m_characters + location, length }, viewOf(other.get()),
        options & kVStringCompareOptionsMask);
}

int32_t VString::compareCString(const char* cString, int32_t encoding) const
{
    const char* mine = cStringUsingEncoding(encoding);
    // A receiver that cannot be written in the encoding sorts before everything. A null argument
    // compares like "".
    if (!mine)
        return -1;
    return strcmp(mine, cString ? cString : "");
}

// MARK: - Derived strings

VSmartPtr<VMutableString> VString::lowercaseString() const
{
    // The work is done on a mutable copy, so the receiver keeps its text even when it is mutable
    // itself, and the caller may go on editing the result.
    VSmartPtr<VMutableString> string = mutableCopyAsMutableString();
    string->lowercase();
    return string;
}

VSmartPtr<VMutableString> VString::uppercaseString() const
{
    VSmartPtr<VMutableString> string = mutableCopyAsMutableString();
    string->uppercase();
    return string;
}

VSmartPtr<VMutableString> VString::stringByTrimmingWhitespace() const
{
    VSmartPtr<VMutableString> string = mutableCopyAsMutableString();
    string->trimWhitespace();
    return string;
}

VSmartPtr<VMutableArray> VString::componentsSeparatedByString(const VSmartPtr<VString>& separator) const
{
    VSmartPtr<VMutableArray> components = VMutableArray::array();
    // An empty text has no components, not a single empty one.
    if (!m_length)
        return components;
    uint64_t position = 0;
    while (true) {
        VRange found = rangeOfString(separator, 0, position, m_length - position);
        // The rest of the text becomes the last component. A null separator is never found and
        // gives the whole text as one component.
        if (found.location == VNotFound) {
            components->addObject(substringWithRange(position, m_length - position));
            break;
        }
        components->addObject(substringWithRange(position, found.location - position));
        position = found.location + found.length;
        // A separator at the very end adds no empty component after it: "a,b," split at "," gives
        // "a" and "b". One at the start does count: ",a" gives an empty string and "a".
        if (position >= m_length)
            break;
    }
    return components;
}

VSmartPtr<VString> VString::stringByAddingPercentEscapes(int32_t) const
{
    std::u16string escaped;
    // A failure gives null rather than partly escaped text; the removing method below does the
    // same.
    if (!VCFString::addingPercentEscapes(CFString(), &escaped))
        return nullptr;
    return VStringInternals::makeImmutableCopy(escaped.data(), escaped.size());
}

VSmartPtr<VString> VString::stringByRemovingPercentEscapes(int32_t) const
{
    std::u16string decoded;
    if (!VCFString::removingPercentEscapes(CFString(), &decoded))
        return nullptr;
    return VStringInternals::makeImmutableCopy(decoded.data(), decoded.size());
}

VSmartPtr<VString> VString::stringByReplacingOccurrencesOfString(const VSmartPtr<VString>& target,
    const VSmartPtr<VString>& replacement) const
{
    return stringByReplacingOccurrencesInRange(target, replacement, 0, 0, m_length);
}

VSmartPtr<VString> VString::stringByReplacingOccurrencesInRange(const VSmartPtr<VString>& target,
    const VSmartPtr<VString>& replacement, uint32_t options, uint64_t location, uint64_t length) const
{
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(true);
    // The copy holds the whole text and not just the range, so location and length mean the same
    // in both. Text outside the range reaches the result unchanged, and without a match the result
    // equals the receiver.
    string->appendCharacters(m_characters, m_length);
    (void)string->replaceOccurrencesInRange(target, replacement, options, location, length);
    string->m_flags = 0;
    return string;
}

VSmartPtr<VString> VString::stringByReplacingCharactersInRange(uint64_t location, uint64_t length,
    const VSmartPtr<VString>& replacement) const
{
    VSmartPtr<VMutableStringCFString> string = VStringInternals::makeString(true);
    string->appendCharacters(m_characters, m_length);
    string->replaceCharactersInRange(location, length, replacement);
    string->m_flags = 0;
    return string;
}

VSmartPtr<VMutableString> VString::decomposedString() const
{
    // Form D splits a character such as U+00E9 into a letter and a combining accent, 2 units
    // instead of 1; form C joins them. The compatibility forms KD and KC also replace presentation
    // characters, such as the "fi" ligature by two letters. Lengths and offsets of the receiver
    // thus do not carry over.
    return VStringInternals::makeMutableCopy(VCFString::normalize(CFString(), VCFNormalizationForm::D));
}

VSmartPtr<VMutableString> VString::precomposedString() const
{
    return VStringInternals::makeMutableCopy(VCFString::normalize(CFString(), VCFNormalizationForm::C));
}

VSmartPtr<VMutableString> VString::compatibilityDecomposedString() const
{
    return VStringInternals::makeMutableCopy(VCFString::normalize(CFString(), VCFNormalizationForm::KD));
}

VSmartPtr<VMutableString> VString::compatibilityPrecomposedString() const
{
    return VStringInternals::makeMutableCopy(VCFString::normalize(CFString(), VCFNormalizationForm::KC));
}

NSString* VString::NSStringValue() const
{
    return static_cast<NSString*>(VCocoaBridge::autoreleasedNSObject(this));
}

VSmartPtr<VString> VString::copyAsString() const
{
    // For an immutable string this is the same object; a mutable one gives a separate immutable
    // copy.
    return copy().cast<VString>();
}

VSmartPtr<VMutableString> VString::mutableCopyAsMutableString() const
{
    return mutableCopy().cast<VMutableString>();
}

// MARK: - Localised text

VSmartPtr<VString> VString::localizedStringForString(const VSmartPtr<VString>& key)
{
    if (!key)
        return nullptr;
    std::u16string text = VCFBundle::localizedStringForKey(key->CFString());
    return VStringInternals::makeImmutableCopy(text.data(), text.size());
}

VSmartPtr<VString> VString::localizedString(const char* key)
{
    if (!key)
        return nullptr;
    return localizedStringForString(stringWithUTF8String(key));
}

VSmartPtr<VString> VString::localizedString(const void*, const char* key)
{
    return localizedString(key);
}

NSString* VString::localizedNSString(const char* key)
{
    VSmartPtr<VString> text = localizedString(key);
    return text ? text->NSStringValue() : nullptr;
}

// MARK: - Editing

bool VMutableStringCFString::reserveForAppend(uint64_t extra)
{
    // Makes room for extra units beyond the present length. It may move the block, so pointers
    // into m_characters taken before the call must not be used after it.
    uint64_t needed = m_length + extra;
    if (needed <= m_capacity)
        return true;
    // Doubling keeps the cost of many small appends low. From no capacity the first block holds 16
    // units and the next 32; if 100 are needed at 32, doubling gives 64, which is too little, and
    // 100 is taken.
    uint64_t capacity = m_capacity < 8 ? 16 : m_capacity * 2;
    if (capacity < needed)
        capacity = needed;
    if (m_capacity) {
        m_characters = static_cast<VUnichar*>(reallocateMemory(m_characters, (capacity + 1) * sizeof(VUnichar)));
    } else {
        // A capacity of 0 means the present units are borrowed, so they are copied into a new
        // block instead of being passed to reallocateMemory.
        VUnichar* storage = static_cast<VUnichar*>(allocateMemory((capacity + 1) * sizeof(VUnichar)));
        memcpy(storage, m_characters, m_length * sizeof(VUnichar));
        storage[m_length] = 0;
        m_characters = storage;
    }
    m_capacity = capacity;
    return true;
}

void VMutableStringCFString::replaceUnits(uint64_t location, uint64_t length, const VUnichar* units, uint64_t count)
{
    // Puts count units in place of length units at location, the step that the other edits come
    // down to when they are not plain appends. location + length must not exceed the string's
    // length. Either length or count may be 0, which makes it an insertion or a deletion.
    m_flags |= kFlagChanged;
    // The replacement may lie inside this string's own storage.
    VUnichar* copyOfUnits = nullptr;
    if (count && units >= m_characters && units < m_characters + m_length + 1) {
        // The copy has to come before reserveForAppend, which may move the block the units lie in,
        // and before memmove, which may overwrite them. This is what lets a string be inserted
        // into or appended to itself.
        copyOfUnits = static_cast<VUnichar*>(allocateMemory(count * sizeof(VUnichar)));
        memcpy(copyOfUnits, units, count * sizeof(VUnichar));
        units = copyOfUnits;
    }
    if (count > length)
        reserveForAppend(count - length);
    else if (!m_capacity && (length || count))
        reserveForAppend(0);
    // The tail moves before the new units are written, because they may cover the place it leaves.
    // In "abcdef", replacing 2 units at 1 by "XYZ" leaves a tail of 3: "def" moves from index 3 to
    // 4, the new units fill 1 to 3, and the length becomes 7, giving "aXYZdef".
    uint64_t tail = m_length - location - length;
    // Without a capacity nothing is to be done: an edit that adds or removes units has obtained a
    // block above. The test also keeps the terminator from being written into the shared empty
    // text.
    if (m_capacity) {
        memmove(m_characters + location + count, m_characters + location + length, tail * sizeof(VUnichar));
        if (count)
            memcpy(m_characters + location, units, count * sizeof(VUnichar));
        m_length = m_length - length + count;
        m_characters[m_length] = 0;
    }
    if (copyOfUnits)
        freeMemory(copyOfUnits);
}

void VMutableStringCFString::appendStringUnchecked(const VString* other)
{
    appendCharacters(other->m_characters, other->m_length);
}

bool VMutableStringCFString::appendDecodedBytes(const void* bytes, uint64_t length, int32_t encoding)
{
    m_flags |= kFlagChanged;
    if (!length)
        return true;
    // Decodes directly behind the present text, with one unit of room for each byte as in
    // makeDecoded. Since length is not 0 here, the string owns its block afterwards.
    reserveForAppend(length);
    uint64_t produced = 0;
    if (!VCFString::decode(platformEncoding(encoding), encoding == kVStringEncodingUnicode,
            static_cast<const uint8_t*>(bytes), length, m_characters + m_length, &produced)) {
        // The decoder may have written over the old terminator before it failed. Restoring it,
        // with the length untouched, leaves the text as it was before the call.
        m_characters[m_length] = 0;
        return false;
    }
    m_length += produced;
    m_characters[m_length] = 0;
    return true;
}

void VMutableString::appendCString(const char* cString, int32_t encoding)
{
    if (!cString) {
        // A null string appends nothing but still counts as an edit, so the next conversion
        // request builds its result anew.
        implementation(this)->m_flags |= VMutableStringCFString::kFlagChanged;
        return;
    }
    (void)implementation(this)->appendDecodedBytes(cString, strlen(cString), encoding);
}

void VMutableString::appendUTF8CString(const char* cString)
{
    appendCString(cString, kVStringEncodingUTF8);
}

int32_t VMutableString::appendFormat(const VString* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int32_t count = appendFormatV(format, arguments);
    va_end(arguments);
    return count;
}

int32_t VMutableString::appendCFormat(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int32_t count = appendCFormatV(format, arguments);
    va_end(arguments);
    return count;
}

int32_t VMutableString::appendFormatV(const VString* format, va_list arguments)
{
    implementation(this)->m_flags |= VMutableStringCFString::kFlagChanged;
    if (!format)
        return 0;
    // Formatting a string into itself reads a copy of the format.
    VSmartPtr<VString> kept(const_cast<VString*>(format));
    // Appending may move or overwrite the storage, so the engine must not read its format from it
    // while it writes there.
    if (format == this)
        kept = VStringInternals::makeImmutableCopy(m_characters, m_length);
    return vFormatToString(this, kept->UTF16Characters(), kept->length(), arguments);
}

int32_t VMutableString::appendCFormatV(const char* format, va_list arguments)
{
    implementation(this)->m_flags |= VMutableStringCFString::kFlagChanged;
    if (!format)
        return 0;
    return vCFormatToString(this, format, arguments);
}

void VMutableString::appendString(const VSmartPtr<VString>& other)
{
    if (!other) {
        implementation(this)->m_flags |= VMutableStringCFString::kFlagChanged;
        return;
    }
    appendCharacters(other->m_characters, other->m_length);
}

void VMutableString::appendCharacters(const VUnichar* characters, uint64_t count)
{
    VMutableStringCFString* self = implementation(this);
    self->m_flags |= VMutableStringCFString::kFlagChanged;
    if (!count)
        return;
    // The units lie in this string's own storage, as when a string is appended to itself, and
    // growing the block could free them before they are read. replaceUnits copies them first.
    if (characters >= m_characters && characters < m_characters + m_length + 1) {
        self->replaceUnits(m_length, 0, characters, count);
        return;
    }
    self->reserveForAppend(count);
    memcpy(m_characters + m_length, characters, count * sizeof(VUnichar));
    m_length += count;
    m_characters[m_length] = 0;
}

void VMutableString::appendCharacter(VUnichar character)
{
    VMutableStringCFString* self = implementation(this);
    self->m_flags |= VMutableStringCFString::kFlagChanged;
    self->reserveForAppend(1);
    m_characters[m_length++] = character;
    m_characters[m_length] = 0;
}

void VMutableString::appendCharacterRepeated(VUnichar character, uint64_t count)
{
    VMutableStringCFString* self = implementation(this);
    self->m_flags |= VMutableStringCFString::kFlagChanged;
    if (!count)
        return;
    self->reserveForAppend(count);
    for (uint64_t i = 0; i < count; ++i)
        m_characters[m_length + i] = character;
    m_length += count;
    m_characters[m_length] = 0;
}

void VMutableString::appendUTF8Bytes(const void* bytes, uint64_t length)
{
    VMutableStringCFString* self = implementation(this);
    self->m_flags |= VMutableStringCFString::kFlagChanged;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    if (!b || !length)
        return;
    // No sequence gives more units than it has bytes, so this one reservation covers the loop,
    // which writes without further checks.
    self->reserveForAppend(length);
    uint64_t i = 0;
    while (i < length) {
        if (b[i] < 0x80) {
            m_characters[m_length++] = b[i++];
            continue;
        }
        int64_t sequence = utf8SequenceLength(b[i]);
        // Unlike appendDecodedBytes, this keeps what came before a bad or cut-off sequence and
        // drops the rest. For "ab" followed by the first 2 bytes of a 3-byte sequence, "ab" is
        // appended and the loop ends, with nothing reported to the caller.
        if (sequence <= 0 || uint64_t(sequence) > length - i)
            break;
        uint64_t produced = 0;
        if (!utf8ToUTF16(m_characters + m_length, b + i, uint64_t(sequence), &produced))
            break;
        m_length += produced;
        i += uint64_t(sequence);
    }
    // The loop leaves the text without its terminator; each way out of it, the early ones
    // included, comes through here.
    m_characters[m_length] = 0;
}

void VMutableString::appendCharactersOfString(const VSmartPtr<VString>& other, uint64_t location, uint64_t length)
{
    if (!length || !other)
        return;
    // location + length must lie within the other string. The other string may be this one, since
    // appendCharacters recognises its own storage.
    appendCharacters(other->m_characters + location, length);
}

void VMutableString::uppercase()
{
    // The mapping depends on the current locale, so the result is for display rather than for keys
    // that must agree between machines. The mapped text may have another length, which is why it
    // is put in through replaceUnits and not written over the units in place.
    std::u16string mapped = VCFString::uppercase(CFString(), VCFString::currentLocaleIdentifier());
    implementation(this)->replaceUnits(0, m_length, mapped.data(), mapped.size());
}

void VMutableString::lowercase()
{
    std::u16string mapped = VCFString::lowercase(CFString(), VCFString::currentLocaleIdentifier());
    implementation(this)->replaceUnits(0, m_length, mapped.data(), mapped.size());
}

void VMutableString::trimWhitespace()
{
    uint64_t start = 0, end = 0;
    VCFString::trimmedRange(CFString(), &start, &end);
    VMutableStringCFString* self = implementation(this);
    // The end is cut first, because cutting the front would shift the index held in end. For two
    // blanks, "ab" and one blank, start is 2 and end is 4: 1 unit goes at 4, then 2 units at 0,
    // and "ab" remains.
    self->replaceUnits(end, m_length - end, nullptr, 0);
    self->replaceUnits(0, start, nullptr, 0);
}

void VMutableString::replaceCharactersInRange(uint64_t location, uint64_t length, const VSmartPtr<VString>& replacement)
{
    VCFStringView text = viewOf(replacement.get());
    // A null replacement is read as empty text, so the range is simply deleted.
    implementation(this)->replaceUnits(location, length, text.characters, text.length);
}

uint64_t VMutableString::replaceOccurrencesInRange(const VSmartPtr<VString>& target,
    const VSmartPtr<VString>& replacement, uint32_t, uint64_t location, uint64_t length)
{
    VMutableStringCFString* self = implementation(this);
    self->m_flags |= VMutableStringCFString::kFlagChanged;
    // An empty target would match without moving the search forward, so it replaces nothing.
    if (!target || !target->m_length || !length)
        return 0;
    // The target and the replacement are read from copies when they are this
    // string itself.
    VSmartPtr<VString> what = target;
    VSmartPtr<VString> with = replacement;
    if (what.get() == this)
        what = VStringInternals::makeImmutableCopy(m_characters, m_length);
    if (with.get() == this)
        with = VStringInternals::makeImmutableCopy(m_characters, m_length);
    VCFStringView by = viewOf(with.get());
    uint64_t count = 0;
    uint64_t end = location + length;
    std::u16string result;
    // copied marks how much of the old text is already in result, and position marks where the
    // search goes on. copied starts at 0 so that the text before location is taken over with the
    // first match. In "xaya", replacing "a" by "bb" in the 2 units from index 2 finds the "a" at
    // 3, appends "xay" and "bb", and answers 1.
    uint64_t copied = 0;
    uint64_t position = location;
    while (position < end) {
        uint64_t foundAt = 0, foundLength = 0;
        // The search runs over the old text, which stays untouched until the end. Replaced text is
        // thus not searched again, and replacing "a" by "aa" comes to an end.
        if (!VCFString::find(VCFStringView { m_characters + position, end - position }, what->CFString(), 0, &foundAt,
                &foundLength))
            break;
        uint64_t at = position + foundAt;
        if (!count)
            result.reserve(m_length);
        result.append(m_characters + copied, at - copied);
        result.append(by.characters, by.length);
        copied = at + foundLength;
        position = copied;
        ++count;
    }
    // Without a match the storage is left as it is; result was not even given memory.
    if (!count)
        return 0;
    result.append(m_characters + copied, m_length - copied);
    self->replaceUnits(0, m_length, result.data(), result.size());
    return count;
}

uint64_t VMutableString::replaceOccurrencesOfString(const VSmartPtr<VString>& target,
    const VSmartPtr<VString>& replacement, uint32_t options)
{
    return replaceOccurrencesInRange(target, replacement, options, 0, m_length);
}

void VMutableString::setString(const VSmartPtr<VString>& other)
{
    // A null argument empties the string. Passing the string itself leaves its text as it was,
    // through the copy that replaceUnits makes.
    replaceCharactersInRange(0, m_length, other);
}

void VMutableString::deleteCharactersInRange(uint64_t location, uint64_t length)
{
    implementation(this)->replaceUnits(location, length, nullptr, 0);
}

void VMutableString::removeAllCharacters()
{
    // The block and its capacity are kept, so a string that is emptied and filled again need not
    // allocate until it outgrows them.
    deleteCharactersInRange(0, m_length);
}

void VMutableString::insertString(const VSmartPtr<VString>& other, uint64_t index)
{
    VCFStringView text = viewOf(other.get());
    // index may run from 0 to the length, where the insertion becomes an append. A null string
    // inserts nothing.
    implementation(this)->replaceUnits(index, 0, text.characters, text.length);
}

VMutableString* VMutableString::appendInt(int32_t value)
{
    (void)appendFormat(VSTR("%d"), value);
    // Answers the string itself so that calls can be chained.
    return this;
}

VMutableString* VMutableString::appendUnsigned(uint32_t value)
{
    (void)appendFormat(VSTR("%u"), value);
    return this;
}

VMutableString* VMutableString::appendInt64(int64_t value)
{
    (void)appendFormat(VSTR("%lld"), static_cast<long long>(value));
    // The cast matches what "%lld" takes from the argument list, a long long; int64_t is a plain
    // long on some platforms.
    return this;
}
