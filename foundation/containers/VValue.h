#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VRange.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VGeometry.h"
#include "foundation/containers/VTRawArray.h"

#include <cstdint>

class NSValue;

// A plain record boxed as an object: a range, a point, a size, a rectangle, a
// pointer, or any bytes with a type encoding. The record's bytes are kept in
// memory order together with the encoding text; a value never changes after
// construction and may be shared between threads.
//
// The encodings of the geometry records name the record and are fixed texts:
// "{VPoint=ff}", "{VSize=ff}" and "{VRect=ffff}" say "f" although the records
// hold doubles, and the makers always store the full record.
class VValue final : public VObject {
    V_OBJECT(VValue, VObject)
public:
    VValue(const void* bytes, uint64_t length, const char* encoding);

    static VSmartPtr<VValue> valueWithBytes(const void* bytes, uint64_t length, const char* encoding);
    // typeSize(encoding) bytes; an encoding whose size cannot be parsed gives
    // an empty holder.
    static VSmartPtr<VValue> valueWithBytesOfType(const void* bytes, const char* encoding);
    static VSmartPtr<VValue> valueWithPointer(const void* pointer);
    static VSmartPtr<VValue> valueWithRange(const VRange& range);
    static VSmartPtr<VValue> valueWithPoint(const VPoint& point);
    static VSmartPtr<VValue> valueWithSize(const VSize& size);
    static VSmartPtr<VValue> valueWithRect(const VRect& rect);
    static VSmartPtr<VValue> valueWithIntPoint(const VIntPoint& point);
    static VSmartPtr<VValue> valueWithIntSize(const VIntSize& size);
    static VSmartPtr<VValue> valueWithIntRect(const VIntRect& rect);

    // The byte size of one value of an encoding, without alignment padding,
    // or -1 when the text is not one whole encoding.
    static int32_t typeSize(const char* encoding);

    // Readers copy the first bytes out without looking at the encoding; the
    // caller knows the value holds at least that many.
    void* pointerValue() const { return read<void*>(); }
    VRange rangeValue() const { return read<VRange>(); }
    VPoint pointValue() const { return read<VPoint>(); }
    VSize sizeValue() const { return read<VSize>(); }
    VRect rectValue() const { return read<VRect>(); }
    VIntPoint intPointValue() const { return read<VIntPoint>(); }
    VIntSize intSizeValue() const { return read<VIntSize>(); }
    VIntRect intRectValue() const { return read<VIntRect>(); }
    const char* objCType() const { return reinterpret_cast<const char*>(m_typeEncoding.items()); }
    // Copies all stored bytes.
    void getValue(void* destination) const;
    uint64_t byteCount() const { return m_bytes.count(); }

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;
    NSObject* toNSObject() const override;
    // The Cocoa value's bytes and type encoding; empty for nil.
    static VSmartPtr<VValue> valueWithNSValue(const NSValue* value);

private:
    template <class T> T read() const;

    VTRawArray<uint8_t> m_bytes;
    // The encoding text with its terminating NUL byte.
    VTRawArray<uint8_t> m_typeEncoding;
};
