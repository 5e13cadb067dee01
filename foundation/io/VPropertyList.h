#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VString;
struct VPropertyListReader;

// Reads a binary property list ("bplist00") back into foundation objects:
// immutable dictionaries, arrays and sets, strings, numbers, dates and
// constant data. The reader keeps no state and may run on any number of
// threads at once.
//
// Input comes from peers and files, so nothing in it is trusted: every
// offset, count and length is checked against the bytes, collections nest at
// most kMaximumDepth deep, a collection may not contain itself, and the tree
// that the references describe (a collection referenced twice counts twice)
// holds at most kMaximumExpandedObjects objects. Each object of the list is
// read once and shared by every reference to it. Malformed input gives null,
// with a console line saying why for the failures inside objects.
class VPropertyList {
public:
    VPropertyList() = delete;

    static constexpr uint32_t kMaximumDepth = 512;
    static constexpr uint64_t kMaximumExpandedObjects = uint64_t(1) << 24;

    // The root object, or null.
    static VSmartPtr<VObject> propertyListWithBytes(const void* bytes, uint64_t length);
    static VSmartPtr<VObject> propertyListWithData(const VSmartPtr<VData>& data);
    // The whole file, read through the default file manager.
    static VSmartPtr<VObject> propertyListWithContentsOfFile(const VSmartPtr<VString>& path);

private:
    // Reads object number index into out (null for the markers that stand
    // for no object) with the size of the tree below it; 0 or a failure.
    static int32_t readObject(VPropertyListReader& reader, uint64_t index, VObject** out, uint64_t* weight);
    // The count that follows a marker with the nibble F: an integer object
    // at *position, which moves past it.
    static int32_t readSizedInteger(VPropertyListReader& reader, uint64_t* position, uint64_t* count);
    static int32_t readCollection(VPropertyListReader& reader, uint8_t type, uint64_t position, uint64_t count,
        VObject** out, uint64_t* weight);
};
