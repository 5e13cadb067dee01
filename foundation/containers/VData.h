#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VRange.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"

#include <cstdint>

class NSData;
class VInputStream;
class VMutableData;
class VMutableString;
class VString;

// Options of the byte searches.
inline constexpr uint32_t kVDataSearchAnchored = 2;

// The immutable byte block: every protocol message, file read and property
// list passes through it. VData itself is abstract; VConstData holds a fixed
// block and VMutableData a growable one. Equality, hash and text form are the
// same for every subclass, so a constant and a mutable block with the same
// bytes are equal.
//
// A VConstData never changes and may be read from any number of threads; a
// VMutableData belongs to one owner at a time. Pointers from bytes() and
// mutableBytes() become invalid after any operation that changes the length.
class VData : public VObject {
    V_OBJECT(VData, VObject)
public:
    // Pointer to the first byte; null for an empty block.
    virtual const uint8_t* bytes() const = 0;
    // Copies min(length, own length) bytes; nothing for a null buffer.
    virtual void getBytes(void* buffer, uint64_t length) const;
    // A new constant block with a copy of the range, which the caller keeps
    // inside the data.
    virtual VSmartPtr<VData> subdataWithRange(uint64_t location, uint64_t length) const;
    virtual uint64_t length() const = 0;

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;
    VSmartPtr<VObject> mutableCopy() const override;
    // An NSData copy of the bytes.
    NSObject* toNSObject() const override;
    // The Cocoa data of the bytes, autoreleased.
    NSData* NSDataValue() const;
    // A copy of a Cocoa data object's bytes; empty for nil.
    static VSmartPtr<VData> dataWithNSData(const NSData* data);

    static VSmartPtr<VData> dataWithBytes(const void* bytes, uint64_t length);
    // The caller's bytes, freed with freeMemory at destruction only when
    // freeWhenDone is set.
    static VSmartPtr<VData> dataWithBytesNoCopy(void* bytes, uint64_t length, bool freeWhenDone);
    // Takes over bytes allocated with allocateMemory.
    static VSmartPtr<VData> dataWithOwnedBytes(void* bytes, uint64_t length);
    // The whole file at a path, or null. The path is used as it is: code that
    // names a fixed macOS path maps it onto the host root first.
    static VSmartPtr<VMutableData> dataWithContentsOfFile(const VSmartPtr<VString>& path);
    // Everything the stream delivers up to its end, read with readFully; null
    // on any other failure (its time-out included).
    static VSmartPtr<VMutableData> dataWithContentsOfStream(const VSmartPtr<VInputStream>& stream);
    // Bytes from hexadecimal text of either case, or null for a null or
    // odd-length text or a character that is not a hex digit.
    static VSmartPtr<VData> dataWithHexString(const VSmartPtr<VString>& string);
    static VSmartPtr<VData> dataWithHexCString(const char* text);
    // The object's copy when it is data, else null.
    static VSmartPtr<VData> dataWithData(const VObject* object);

    // Searches: see rangeOfBytesInRange. Absent is {VNotFound, 0}.
    VRange rangeOfBytesInRange(const void* needle, uint64_t needleLength, uint32_t options, VRange range) const;
    VRange rangeOfBytes(const void* needle, uint64_t needleLength, uint32_t options) const;
    VRange rangeOfData(const VData* other, uint32_t options, VRange range) const;

    // Two lower-case hex digits per byte, high nibble first.
    VSmartPtr<VMutableString> hexString() const;

protected:
    VData() = default;
};

class VConstData final : public VData {
    V_OBJECT(VConstData, VData)
public:
    // Null bytes or a length of 0 always give an empty block.
    // A copy of the bytes.
    VConstData(const void* bytes, uint64_t length);
    // The bytes themselves (allocated with allocateMemory unless doesNotOwn).
    VConstData(void* bytes, uint64_t length, bool doesNotOwn);
    ~VConstData() override;

    const uint8_t* bytes() const override { return m_bytes; }
    uint64_t length() const override { return m_length; }

private:
    uint8_t* m_bytes = nullptr;
    uint64_t m_length = 0;
    bool m_doesNotOwn = false;
};

// The growable block. Its storage grows by powers of two from 8 bytes and is
// given back when the need falls below half of it; a new empty block has no
// storage at all until it is first given a length.
class VMutableData final : public VData {
    V_OBJECT(VMutableData, VData)
public:
    VMutableData();
    VMutableData(const void* bytes, uint64_t length);
    // Reserves exactly length bytes (reserveOnly) or holds length zero bytes.
    VMutableData(bool reserveOnly, uint64_t length);
    ~VMutableData() override = default;

    static VSmartPtr<VMutableData> data();
    static VSmartPtr<VMutableData> dataWithBytes(const void* bytes, uint64_t length);
    static VSmartPtr<VMutableData> dataWithCapacity(uint64_t capacity);
    static VSmartPtr<VMutableData> dataWithLength(uint64_t length);

    const uint8_t* bytes() const override { return m_storage.count() ? m_storage.items() : nullptr; }
    uint64_t length() const override { return m_storage.count(); }

    uint8_t* mutableBytes() { return m_storage.items(); }
    uint64_t capacity() const { return m_storage.capacity(); }
    // From now on a shorter length keeps the storage, for a buffer that is
    // emptied and filled again message after message.
    void keepCapacity() { m_storage.setNeverShrink(); }

    // Bytes added at the end are not cleared.
    void setLength(uint64_t length) { m_storage.setCount(length); }
    void setData(const VData* data);
    void appendByte(uint8_t byte);
    void appendBytes(const void* bytes, uint64_t length);
    void appendData(const VData* data);
    // The range must lie inside the data. With null bytes and a longer
    // replacement the opened stretch is left unfilled.
    void replaceBytesInRange(uint64_t location, uint64_t length, const void* bytes, uint64_t newLength);
    void deleteBytesInRange(uint64_t location, uint64_t length) { replaceBytesInRange(location, length, nullptr, 0); }

private:
    VTRawArray<uint8_t> m_storage { VTRawArray<uint8_t>::kGrowPowerOfTwo };
};
