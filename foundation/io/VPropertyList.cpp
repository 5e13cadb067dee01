/*
 * Turns the bytes of a binary property list into an object tree. propertyListWithBytes checks the
 * trailer and sets up one slot per object, then readObject decodes the top object and goes through
 * readCollection for a collection, which calls readObject again for the elements. The slots own
 * the decoded objects until the end, so a pointer from readObject is borrowed. Failures come back
 * as negative results up the recursion, and a final sweep over the slots releases whatever was
 * made.
 */
#include "foundation/io/VPropertyList.h"

#include "foundation/base/VConsole.h"
#include "foundation/base/VMemory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/io/VFileManager.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint64_t kTrailerSize = 32;
constexpr uint64_t kHeaderSize = 8;

// Open marks a collection whose elements are being read. Unread is zero, so a zeroed table starts
// out right.
enum SlotState : uint32_t { kSlotUnread = 0, kSlotOpen = 1, kSlotDone = 2 };

// What the reader knows of one object of the list.
struct Slot {
    VObject* object;
    uint32_t state;
    // The size of the tree below the object, capped just above the limit.
    uint32_t weight;
};

void report(const char* message)
{
    if (consoleVerbosity.load(std::memory_order_relaxed) >= 3)
        consolePrint("%s", message);
}

int32_t outOfBounds()
{
    report("VPropertyList: out of bounds");
    return kVResultFail;
}

// A big-endian value of any width; a value that does not fit 64 bits gives
// the largest one, which no bounds check lets pass.
inline uint64_t readBigEndian(const uint8_t* bytes, uint64_t width)
{
    uint64_t value = 0;
    for (uint64_t i = 0; i < width; ++i) {
        // A nonzero top byte would be shifted out by the next step. Nine bytes that start with 1
        // give the maximum, while nine that start with 0 give the value of the other eight.
        if (value >> 56)
            return UINT64_MAX;
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The last eight bytes of a wider big-endian value, or all of a narrower one.
inline uint64_t readLastEightBytes(const uint8_t* bytes, uint64_t width)
{
    if (width > 8) {
        bytes += width - 8;
        width = 8;
    }
    uint64_t value = 0;
    for (uint64_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

inline uint64_t addWeight(uint64_t a, uint64_t b)
{
    // Both weights are at most one above the limit, so the sum cannot wrap, and the capped result
    // fits the slot's 32 bits.
    uint64_t sum = a + b;
    return sum > VPropertyList::kMaximumExpandedObjects + 1 ? VPropertyList::kMaximumExpandedObjects + 1 : sum;
}

}

struct VPropertyListReader {
    const uint8_t* bytes;
    // Objects lie between the header and the trailer.
    uint64_t end;
    uint64_t objectCount;
    const uint8_t* offsetTable;
    uint64_t offsetIntSize;
    uint64_t objectRefSize;
    // Each read object holds the reference its slot keeps.
    Slot* slots;
    // The elements of the collections being read, innermost last.
    VTRawArray<VObject*> stack { VTRawArray<VObject*>::kGrowPowerOfTwo };
    uint32_t depth = 0;
};

VSmartPtr<VObject> VPropertyList::propertyListWithData(const VSmartPtr<VData>& data)
{
    if (!data)
        return nullptr;
    return propertyListWithBytes(data->bytes(), data->length());
}

VSmartPtr<VObject> VPropertyList::propertyListWithContentsOfFile(const VSmartPtr<VString>& path)
{
    VSmartPtr<VFileManager> manager = VFileManager::defaultManager();
    if (!manager || !path)
        return nullptr;
    return propertyListWithData(manager->contentsAtPath(path));
}

VSmartPtr<VObject> VPropertyList::propertyListWithBytes(const void* bytes, uint64_t length)
{
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // Seven characters are compared, so the last version digit may be anything. A length of 39
    // passes here but fails below, where the table offset has to be above 8 and under 39 - 32 = 7.
    if (!b || length <= 38 || memcmp(b, "bplist0", 7) != 0)
        return nullptr;
    const uint8_t* trailer = b + length - kTrailerSize;
    uint64_t offsetIntSize = trailer[6];
    uint64_t objectRefSize = trailer[7];
    uint64_t objectCount = readLastEightBytes(trailer + 8, 8);
    uint64_t topObject = readLastEightBytes(trailer + 16, 8);
    uint64_t offsetTableOffset = readLastEightBytes(trailer + 24, 8);
    constexpr uint64_t kLimit = uint64_t(1) << 63;
    if (objectCount >= kLimit || offsetTableOffset >= kLimit || objectCount == 0 || topObject >= objectCount)
        return nullptr;
    // With the table offset below the trailer, the subtraction in the count check further down
    // cannot wrap.
    if (offsetTableOffset <= kHeaderSize || offsetTableOffset >= length - kTrailerSize)
        return nullptr;
    // A zero width would divide by zero, the first in the count check below and the second in
    // readObject.
    if (offsetIntSize == 0 || objectRefSize == 0)
        return nullptr;
    // The whole offset table lies before the trailer.
    if (objectCount > (length - kTrailerSize - offsetTableOffset) / offsetIntSize)
        return nullptr;

    VPropertyListReader reader;
    reader.bytes = b;
    // In the smallest list, with one object byte at 8, a one-byte table at 9 and the trailer at
    // 10, the length is 42 and end is 10.
    reader.end = length - kTrailerSize;
    reader.objectCount = objectCount;
    reader.offsetTable = b + offsetTableOffset;
    reader.offsetIntSize = offsetIntSize;
    reader.objectRefSize = objectRefSize;
    // Zeroed pages of a large table cost nothing until an object is reached.
    reader.slots = static_cast<Slot*>(allocateZeroedMemory(size_t(objectCount) * sizeof(Slot)));

    VObject* root = nullptr;
    uint64_t weight = 0;
    int32_t result = readObject(reader, topObject, &root, &weight);
    VSmartPtr<VObject> answer;
    // The answer takes its own reference before the sweep below gives up those of the slots.
    if (result >= 0)
        answer = root;
    for (uint64_t i = 0; i < objectCount; ++i) {
        if (reader.slots[i].state == kSlotDone && reader.slots[i].object)
            reader.slots[i].object->release();
    }
    freeMemory(reader.slots);
    return answer;
}

// Moves *position past the integer: with 0x11 at position 20 the width is 2 and the new position
// is 23. Of a wider integer the last eight bytes count, and nothing is stored on failure.
int32_t VPropertyList::readSizedInteger(VPropertyListReader& reader, uint64_t* position, uint64_t* count)
{
    uint64_t p = *position;
    if (p >= reader.end)
        return outOfBounds();
    uint8_t marker = reader.bytes[p];
    if ((marker & 0xF0) != 0x10) {
        report("VPropertyList: bad int");
        return kVResultFail;
    }
    uint64_t width = uint64_t(1) << (marker & 0x0F);
    if (width > reader.end - p - 1)
        return outOfBounds();
    *count = readLastEightBytes(reader.bytes + p + 1, width);
    *position = p + 1 + width;
    return kVResultOK;
}

int32_t VPropertyList::readObject(VPropertyListReader& reader, uint64_t index, VObject** out, uint64_t* weight)
{
    // The table is not resized during the read, so this reference stays valid through the nested
    // reads below.
    Slot& slot = reader.slots[index];
    // A finished object is handed out again with its weight; the caller gets no reference of its
    // own.
    if (slot.state == kSlotDone) {
        *out = slot.object;
        *weight = slot.weight;
        return kVResultOK;
    }
    if (slot.state == kSlotOpen) {
        report("VPropertyList: recursive reference");
        return kVResultFail;
    }

    uint64_t offset = readBigEndian(reader.offsetTable + index * reader.offsetIntSize, reader.offsetIntSize);
    if (offset < kHeaderSize || offset >= reader.end)
        return outOfBounds();
    const uint8_t* bytes = reader.bytes;
    uint8_t marker = bytes[offset];
    uint8_t low = marker & 0x0F;
    uint64_t p = offset + 1;
    // The offset is below end, so this cannot wrap; a marker in the last byte leaves 0 available.
    uint64_t available = reader.end - p;
    VSmartPtr<VObject> made;
    // Tells a marker that stands for no object from a factory that returned null, which is a
    // failure.
    bool noObject = false;
    uint64_t madeWeight = 1;

    switch (marker >> 4) {
    case 0x0:
        if (marker == 0x08)
            made = VNumber::falseValue();
        else if (marker == 0x09)
            made = VNumber::trueValue();
        else if (marker == 0x00)
            noObject = true;
        else {
            report("unknown encoding in bin plist");
            return kVResultFail;
        }
        break;
    case 0x1: {
        if (low > 4) {
            report("int bigger than 16 bytes in bin plist");
            return kVResultFail;
        }
        uint64_t width = uint64_t(1) << low;
        if (width > available)
            return outOfBounds();
        uint64_t value = readLastEightBytes(bytes + p, width);
        // One, two and four bytes are unsigned, so 0x10 FF is 255. Eight bytes are signed, so
        // eight FF bytes give -1, and the sixteen-byte form carries unsigned values in its low
        // half.
        if (low <= 2)
            made = VNumber::numberWithUnsignedInt(uint32_t(value));
        else if (low == 3)
            made = VNumber::numberWithLongLong(int64_t(value));
        else
            made = VNumber::numberWithUnsignedLongLong(value);
        break;
    }
    case 0x2:
        if (low == 2) {
            if (available < 4)
                return outOfBounds();
            // The bytes are first assembled into an integer, whose bits are then taken as the
            // float.
            made = VNumber::numberWithFloat(std::bit_cast<float>(uint32_t(readLastEightBytes(bytes + p, 4))));
        } else if (low == 3) {
            if (available < 8)
                return outOfBounds();
            made = VNumber::numberWithDouble(std::bit_cast<double>(readLastEightBytes(bytes + p, 8)));
        } else {
            report("float less than 4 or bigger than 8 bytes in bin plist");
            return kVResultFail;
        }
        break;
    case 0x3:
        if (marker != 0x33) {
            report("unknown encoding in bin plist");
            return kVResultFail;
        }
        if (available < 8)
            return outOfBounds();
        made = VDate::dateWithTimeIntervalSinceReferenceDate(std::bit_cast<double>(readLastEightBytes(bytes + p, 8)));
        break;
    case 0x4:
    case 0x5:
    case 0x6:
    case 0xA:
    case 0xC:
    case 0xD: {
        uint64_t count = low;
        // The nibble F means that the count follows as an integer object: 0x5F 0x10 0x14 starts a
        // string of 20 bytes. p then points at the payload, so the space left is worked out again.
        if (low == 0x0F) {
            int32_t result = readSizedInteger(reader, &p, &count);
            if (result < 0)
                return result;
            available = reader.end - p;
        }
        uint8_t type = marker >> 4;
        if (type == 0x4) {
            if (count > available)
                return outOfBounds();
            made = newObject<VConstData>(bytes + p, count);
        } else if (type == 0x5) {
            if (count > available)
                return outOfBounds();
            made = VString::stringWithBytes(bytes + p, count, kVStringEncodingASCII);
            if (!made) {
                report("VPropertyList: bad string");
                return kVResultFail;
            }
        } else if (type == 0x6) {
            // The count is in two-byte units. Halving the space instead of doubling the count
            // keeps a huge count from wrapping.
            if (count > available / 2)
                return outOfBounds();
            made = VString::stringWithBytes(bytes + p, count * 2, kVStringEncodingUTF16BE);
            if (!made) {
                report("VPropertyList: bad string");
                return kVResultFail;
            }
        } else {
            uint64_t references = type == 0xD ? 2 : 1;
            // Divides for the same reason, which also bounds the products in readCollection. Three
            // pairs with two-byte references need 12 bytes; with 11 available, 11 / 2 / 2 is 2 and
            // the list is refused.
            if (count > available / reader.objectRefSize / references)
                return outOfBounds();
            // Marked before the elements are read, so a reference from below back to this
            // collection meets an open slot and fails instead of recursing.
            slot.state = kSlotOpen;
            VObject* collection = nullptr;
            int32_t result = readCollection(reader, type, p, count, &collection, &madeWeight);
            if (result < 0) {
                slot.state = kSlotUnread;
                return result;
            }
            made = VSmartPtr<VObject>::adopt(collection);
        }
        break;
    }
    case 0x8:
        // Accepted as no object; the bytes after the marker are not looked at.
        noObject = true;
        break;
    default:
        report("unknown encoding in bin plist");
        return kVResultFail;
    }

    if (!noObject && !made)
        return kVResultFail;
    // The reference moves to the slot, and propertyListWithBytes releases it after the read.
    VObject* object = made.leakReference();
    slot.object = object;
    slot.state = kSlotDone;
    slot.weight = uint32_t(madeWeight);
    *out = object;
    *weight = madeWeight;
    return kVResultOK;
}

int32_t VPropertyList::readCollection(VPropertyListReader& reader, uint8_t type, uint64_t position, uint64_t count,
    VObject** out, uint64_t* weight)
{
    // Checked before the depth is raised, so this return needs no matching decrement. The limit
    // bounds how much call stack nested collections can use.
    if (reader.depth >= kMaximumDepth) {
        report("VPropertyList: too deep");
        return kVResultFail;
    }
    ++reader.depth;
    const uint8_t* references = reader.bytes + position;
    uint64_t width = reader.objectRefSize;
    // Nested collections push above this mark and cut the stack back to their own, so on return
    // the elements of this one are the last again.
    uint64_t base = reader.stack.count();
    uint64_t total = 1;
    int32_t result = kVResultOK;
    // A dictionary stores all its keys and then its values, so pair i is made of references i and
    // count + i.
    uint64_t referenceCount = type == 0xD ? 2 * count : count;

    for (uint64_t i = 0; i < referenceCount; ++i) {
        uint64_t reference = readBigEndian(references + i * width, width);
        // readObject indexes the slots without a check of its own, so the number is checked here.
        if (reference >= reader.objectCount) {
            result = outOfBounds();
            break;
        }
        VObject* element = nullptr;
        uint64_t elementWeight = 0;
        result = readObject(reader, reference, &element, &elementWeight);
        if (result < 0) {
            if (type == 0xD && i >= count)
                report("VPropertyList: fail");
            break;
        }
        // A shared object counts at each reference. Arrays that each hold the one below twice
        // weigh 3, 7, 15 and so on above a leaf, so 24 of them pass the limit with just 25 objects
        // in the list.
        total = addWeight(total, elementWeight);
        if (total > kMaximumExpandedObjects) {
            report("VPropertyList: too many objects");
            result = kVResultFail;
            break;
        }
        // The stack holds a reference of its own, so that it can be emptied
        // the same way on every path.
        if (element)
            element->retain();
        reader.stack.append(element);
    }

    VObject* collection = nullptr;
    if (result >= 0) {
        // Taken only now, because appending during the nested reads may move the stack's storage.
        VObject** elements = reader.stack.items() + base;
        if (type == 0xD) {
            // A pair whose key or value reads as no object is left out; the
            // dictionary skips it.
            VSmartPtr<VDictionary> dictionary = VDictionary::initWithStrongReferences(elements, count, elements + count);
            collection = dictionary.leakReference();
        } else {
            // Elements that read as no object are left out.
            uint64_t kept = 0;
            for (uint64_t i = 0; i < count; ++i) {
                if (elements[i])
                    elements[kept++] = elements[i];
            }
            // Packing a, null, b gives a, b, b. The last b has to go, or the loop below would
            // release it once too often.
            for (uint64_t i = kept; i < count; ++i)
                elements[i] = nullptr;
            if (type == 0xA)
                collection = VArray::initWithStrongReferences(elements, kept).leakReference();
            else
                collection = VSet::initWithStrongReferences(elements, kept).leakReference();
        }
    }
    for (uint64_t i = base; i < reader.stack.count(); ++i) {
        if (VObject* element = reader.stack[i])
            element->release();
    }
    reader.stack.setCount(base);
    --reader.depth;
    if (result < 0)
        return result;
    *out = collection;
    *weight = total;
    return kVResultOK;
}
