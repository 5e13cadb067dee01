/*
 * Implements byte buffers: a shared base with comparison, searching, hex conversion and loading, a
 * fixed form over one block of memory, and a growable form over m_storage. The base reaches the
 * contents only through bytes() and length(), so its operations serve both forms. Factories either
 * copy the caller's bytes or adopt the block, and a flag in the fixed form decides whether the
 * destructor frees it. File and stream loading grow a mutable buffer chunk by chunk and trim it to
 * what arrived. Most edits of the mutable form end in replaceBytesInRange, which moves the tail
 * and resizes the storage.
 */
#include "foundation/containers/VData.h"

#include "foundation/base/VCharacters.h"
#include "foundation/io/VInputStream.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VCocoaBridge.h"
#include "host/Foundation/NSData.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The step in which files are read into memory.
constexpr uint64_t kReadChunk = 2048;

// Data of this length and more is described by its length only.
constexpr uint64_t kDescriptionByteLimit = 64;

// The hash reads at most this many 8-byte words.
constexpr uint64_t kHashWordLimit = 16;

}

// Copies the smaller of the requested and the available length. The caller is not told how much
// was copied, and the rest of the buffer is left untouched.
void VData::getBytes(void* buffer, uint64_t length) const
{
    if (!buffer)
        return;
    uint64_t own = this->length();
    uint64_t count = length < own ? length : own;
    if (count)
        memcpy(buffer, bytes(), count);
}

// The result owns a copy of the bytes and does not depend on this object. The range is not checked
// here, so the caller must keep it inside the data.
VSmartPtr<VData> VData::subdataWithRange(uint64_t location, uint64_t length) const
{
    return newObject<VConstData>(length ? bytes() + location : nullptr, length);
}

// Compares contents, so fixed and mutable data with the same bytes are equal. Two empty objects
// are equal without their pointers being looked at.
bool VData::isEqual(const VObject* other) const
{
    const VData* data = vCast<VData>(other);
    if (!data)
        return false;
    if (data == this)
        return true;
    uint64_t length = this->length();
    if (length != data->length())
        return false;
    return length == 0 || memcmp(bytes(), data->bytes(), length) == 0;
}

// Starts from the length and XORs in whole 8-byte words from the front, at most 128 bytes. For 20
// bytes it mixes in two words and ignores the last 4 bytes; below 8 bytes the length alone is the
// hash. Equal data hash equally, but changing a mutable object can change its hash.
uint64_t VData::hash() const
{
    uint64_t length = this->length();
    if (length == 0)
        return 0;
    uint64_t words = length / 8;
    if (words > kHashWordLimit)
        words = kHashWordLimit;
    const uint8_t* p = bytes();
    uint64_t h = length;
    for (uint64_t i = 0; i < words; ++i) {
        uint64_t word;
        // Copied rather than read through a cast pointer, because the bytes need not be aligned
        // for a 64-bit load.
        memcpy(&word, p + i * 8, 8);
        h ^= word;
    }
    return h;
}

VSmartPtr<VString> VData::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCString("<data: ");
    uint64_t length = this->length();
    if (length >= kDescriptionByteLimit) {
        text->appendCFormat("huge amount (%d) of uninteresting bytes", int32_t(length));
    } else if (length) {
        // Two digits per byte; at most 63 bytes reach this branch, so 126 of the 128 places are
        // used.
        VUnichar digits[2 * kDescriptionByteLimit];
        const uint8_t* p = bytes();
        for (uint64_t i = 0; i < length; ++i)
            byteToHexCharacters(p[i], digits + 2 * i, true);
        text->appendCharacters(digits, 2 * length);
    }
    text->appendCharacter('>');
    return text;
}

VSmartPtr<VObject> VData::copy() const
{
    return newObject<VConstData>(bytes(), length());
}

VSmartPtr<VObject> VData::mutableCopy() const
{
    return newObject<VMutableData>(bytes(), length());
}

NSObject* VData::toNSObject() const
{
    return VCocoaBridge::dataToNSObject(bytes(), length());
}

// Unlike toNSObject, which passes on the bridge's result as it is, this autoreleases it, so the
// caller does not have to release it.
NSData* VData::NSDataValue() const
{
    NSObject* object = VCocoaBridge::dataToNSObject(bytes(), length());
    return object ? static_cast<NSData*>(object->autorelease()) : nullptr;
}

VSmartPtr<VData> VData::dataWithNSData(const NSData* data)
{
    return VCocoaBridge::dataWithNSData(data);
}

VSmartPtr<VData> VData::dataWithBytes(const void* bytes, uint64_t length)
{
    return newObject<VConstData>(bytes, length);
}

// The constructor's flag means "does not own", the reverse of freeWhenDone. Without freeWhenDone
// the caller must keep the block alive as long as this object; with it the block is released
// through freeMemory and must come from the matching allocator.
VSmartPtr<VData> VData::dataWithBytesNoCopy(void* bytes, uint64_t length, bool freeWhenDone)
{
    return newObject<VConstData>(bytes, length, !freeWhenDone);
}

VSmartPtr<VData> VData::dataWithOwnedBytes(void* bytes, uint64_t length)
{
    return newObject<VConstData>(bytes, length, false);
}

// Answers null when the file cannot be opened or a read fails, dropping what was read so far. An
// empty file gives an empty object, not null.
VSmartPtr<VMutableData> VData::dataWithContentsOfFile(const VSmartPtr<VString>& path)
{
    if (!path)
        return nullptr;
    const char* text = path->fileSystemRepresentation();
    if (!text)
        return nullptr;
    // The path is taken as it is: callers map the fixed paths they name onto
    // the host root themselves.
    int descriptor;
    // A signal can interrupt open before it finishes; that is no failure of the file, so the call
    // is repeated.
    do {
        descriptor = open(text, O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return nullptr;

    VSmartPtr<VMutableData> data = VMutableData::data();
    for (;;) {
        uint64_t before = data->length();
        // Makes room for a full chunk, then cuts back to what was read. A file of 5000 bytes takes
        // reads of 2048, 2048, 904 and 0, and the last pass trims 7048 back to 5000. The write
        // address is fetched again on each pass, as growing may move the storage.
        data->setLength(before + kReadChunk);
        ssize_t count = read(descriptor, data->mutableBytes() + before, kReadChunk);
        if (count < 0 && errno == EINTR) {
            // Drops the unused chunk before trying again; otherwise it would remain in the data as
            // bytes that were never read.
            data->setLength(before);
            continue;
        }
        if (count < 0) {
            close(descriptor);
            return nullptr;
        }
        // A short read is not the end of a file that is still being written;
        // only a read of nothing is.
        data->setLength(before + uint64_t(count));
        if (count == 0)
            break;
    }
    close(descriptor);
    return data;
}

VSmartPtr<VMutableData> VData::dataWithContentsOfStream(const VSmartPtr<VInputStream>& stream)
{
    if (!stream)
        return nullptr;
    VSmartPtr<VMutableData> data = VMutableData::data();
    for (;;) {
        uint64_t before = data->length();
        data->setLength(before + kReadChunk);
        uint64_t count = 0;
        VResult result = stream->readFully(data->mutableBytes() + before, kReadChunk, &count);
        // Trimmed before the result is examined, so a partial last chunk that arrives together
        // with the end of the stream is kept. The count is capped at the room that was made.
        data->setLength(before + (count < kReadChunk ? count : kReadChunk));
        // The end of the stream is tested ahead of failure, so that reaching it answers the
        // collected data and not null.
        if (result == kVResultEOF)
            return data;
        if (result.isFailure())
            return nullptr;
    }
}

namespace {

// Turns pairs of digits into bytes: "0aff" gives 0x0A and 0xFF, the pair at index 2 landing in
// out[1]. An odd length or one character that is no hex digit, a space included, makes the whole
// result null. Empty input is valid and gives empty data.
template <class Unit> VSmartPtr<VData> dataWithHexUnits(const Unit* units, uint64_t length)
{
    if (length % 2)
        return nullptr;
    if (length == 0)
        return newObject<VConstData>(nullptr, 0);
    uint8_t* out = static_cast<uint8_t*>(allocateMemory(size_t(length / 2)));
    for (uint64_t i = 0; i < length; i += 2) {
        VUnichar high = VUnichar(units[i]);
        VUnichar low = VUnichar(units[i + 1]);
        if (!isHexDigit(high) || !isHexDigit(low)) {
            freeMemory(out);
            return nullptr;
        }
        out[i / 2] = hexCharactersToByte(high, low);
    }
    // Hands the block over without copying; from here the new object frees it.
    return newObject<VConstData>(out, length / 2, false);
}

}

VSmartPtr<VData> VData::dataWithHexString(const VSmartPtr<VString>& string)
{
    if (!string)
        return nullptr;
    return dataWithHexUnits(string->UTF16Characters(), string->length());
}

VSmartPtr<VData> VData::dataWithHexCString(const char* text)
{
    if (!text)
        return nullptr;
    // Read as unsigned units, so that a byte with its top bit set widens to 128 to 255 whether or
    // not char is signed.
    return dataWithHexUnits(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

VSmartPtr<VData> VData::dataWithData(const VObject* object)
{
    if (!object)
        return nullptr;
    return object->copy().cast<VData>();
}

VRange VData::rangeOfBytesInRange(const void* needle, uint64_t needleLength, uint32_t options, VRange range) const
{
    const VRange notFound { VNotFound, 0 };
    uint64_t length = this->length();
    uint64_t location = range.location;
    // The location is tested first, so that length - location cannot wrap below zero. Comparing
    // with that difference also avoids adding location and range length, which could overflow.
    // With 10 bytes, a range of 5 at location 8 fails because only 2 remain.
    if (location > length || range.length > length - location || range.length < needleLength)
        return notFound;
    // An empty needle is found at the start of a valid range, before either pointer is used.
    if (needleLength == 0)
        return VRange { location, 0 };
    const uint8_t* start = bytes() + location;
    // An anchored search accepts the needle only at the edges of the range, the front before the
    // back. The length test above keeps the second address inside the range.
    if (options & kVDataSearchAnchored) {
        if (!memcmp(start, needle, needleLength))
            return VRange { location, needleLength };
        if (!memcmp(start + range.length - needleLength, needle, needleLength))
            return VRange { location + range.length - needleLength, needleLength };
        return notFound;
    }
    const void* found = memmem(start, range.length, needle, needleLength);
    if (!found)
        return notFound;
    // Converts the hit back to a position in the whole data: for "abcabc" with the range 1 to 5
    // and needle "abc", the hit lies 2 bytes past start, so the location is 3.
    return VRange { location + uint64_t(static_cast<const uint8_t*>(found) - start), needleLength };
}

VRange VData::rangeOfBytes(const void* needle, uint64_t needleLength, uint32_t options) const
{
    return rangeOfBytesInRange(needle, needleLength, options, VRange { 0, length() });
}

// The other object is used without a test, so it must not be null.
VRange VData::rangeOfData(const VData* other, uint32_t options, VRange range) const
{
    return rangeOfBytesInRange(other->bytes(), other->length(), options, range);
}

// Collects digits on the stack and appends them in batches of 256, that is 128 bytes. Two digits
// are added at a time and 256 is even, so the buffer fills exactly. 300 bytes give two full
// batches and one of 88 digits.
VSmartPtr<VMutableString> VData::hexString() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    uint64_t length = this->length();
    const uint8_t* p = bytes();
    VUnichar digits[256];
    uint64_t used = 0;
    for (uint64_t i = 0; i < length; ++i) {
        byteToHexCharacters(p[i], digits + used, false);
        used += 2;
        if (used == sizeof(digits) / sizeof(digits[0])) {
            text->appendCharacters(digits, used);
            used = 0;
        }
    }
    if (used)
        text->appendCharacters(digits, used);
    return text;
}

// Copies the bytes into a block of its own. A null pointer or a length of 0 allocates nothing and
// leaves the object empty.
VConstData::VConstData(const void* bytes, uint64_t length)
{
    if (!bytes || !length)
        return;
    m_bytes = static_cast<uint8_t*>(allocateMemory(size_t(length)));
    memcpy(m_bytes, bytes, size_t(length));
    m_length = length;
}

// Adopts the block without copying it. Unless doesNotOwn is set, the caller must not free it
// afterwards, even when the length is 0.
VConstData::VConstData(void* bytes, uint64_t length, bool doesNotOwn)
    : m_doesNotOwn(doesNotOwn)
{
    if (!bytes || !length) {
        // Bytes handed over with a length of 0 still belong to us to free.
        if (bytes && !doesNotOwn)
            freeMemory(bytes);
        m_doesNotOwn = false;
        return;
    }
    m_bytes = static_cast<uint8_t*>(bytes);
    m_length = length;
}

VConstData::~VConstData()
{
    if (!m_doesNotOwn)
        freeMemoryIfNotNull(m_bytes);
}

VMutableData::VMutableData() = default;

VMutableData::VMutableData(const void* bytes, uint64_t length)
{
    appendBytes(bytes, length);
}

// The flag separates capacity from length: with it the object has room but a length of 0, without
// it the object has that many zero bytes.
VMutableData::VMutableData(bool reserveOnly, uint64_t length)
{
    if (reserveOnly) {
        m_storage.reserve(length);
        return;
    }
    m_storage.setCount(length);
    if (length)
        memset(m_storage.items(), 0, size_t(length));
}

VSmartPtr<VMutableData> VMutableData::data()
{
    return newObject<VMutableData>();
}

VSmartPtr<VMutableData> VMutableData::dataWithBytes(const void* bytes, uint64_t length)
{
    return newObject<VMutableData>(bytes, length);
}

VSmartPtr<VMutableData> VMutableData::dataWithCapacity(uint64_t capacity)
{
    return newObject<VMutableData>(true, capacity);
}

VSmartPtr<VMutableData> VMutableData::dataWithLength(uint64_t length)
{
    return newObject<VMutableData>(false, length);
}

void VMutableData::setData(const VData* data)
{
    // Without this test the next step would empty the very bytes to be copied. A null source
    // simply leaves the object empty.
    if (data == this)
        return;
    m_storage.setCount(0);
    appendData(data);
}

void VMutableData::appendByte(uint8_t byte)
{
    uint64_t length = m_storage.count();
    m_storage.setCount(length + 1);
    m_storage.items()[length] = byte;
}

void VMutableData::appendBytes(const void* bytes, uint64_t length)
{
    if (!length)
        return;
    replaceBytesInRange(m_storage.count(), 0, bytes, length);
}

void VMutableData::appendData(const VData* data)
{
    if (!data || !data->length())
        return;
    if (data == this) {
        // The source moves when the storage grows.
        uint64_t length = m_storage.count();
        // Only the length is kept across the growth; both addresses are fetched afterwards, and
        // the first half is copied behind itself.
        m_storage.setCount(length * 2);
        memcpy(m_storage.items() + length, m_storage.items(), size_t(length));
        return;
    }
    appendBytes(data->bytes(), data->length());
}

// Swaps a range for newLength bytes and shifts what follows. Replacing 3 bytes at 1 of "abcdef"
// with "X" gives "aXef"; replacing 1 byte there with "XYZ" gives "aXYZcdef". Null bytes still
// resize the range but write nothing into it. The range must lie inside the data, because tail is
// unsigned and would wrap.
void VMutableData::replaceBytesInRange(uint64_t location, uint64_t length, const void* bytes, uint64_t newLength)
{
    uint64_t oldLength = m_storage.count();
    uint64_t tail = oldLength - location - length;
    if (newLength < length) {
        if (newLength && bytes)
            memmove(m_storage.items() + location, bytes, size_t(newLength));
        // When shrinking, the tail moves before the count is lowered, while its old place still
        // belongs to the storage.
        memmove(m_storage.items() + location + newLength, m_storage.items() + location + length, size_t(tail));
        m_storage.setCount(oldLength + newLength - length);
        return;
    }
    if (newLength != length) {
        // When growing, the order is reversed: the tail needs the new room before it can move.
        // memmove is used because its old and new places may overlap.
        m_storage.setCount(oldLength + newLength - length);
        if (tail)
            memmove(m_storage.items() + location + newLength, m_storage.items() + location + length, size_t(tail));
    }
    if (bytes && newLength)
        memmove(m_storage.items() + location, bytes, size_t(newLength));
}
