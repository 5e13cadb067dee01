#pragma once

#include "foundation/base/VMemory.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// A growable array of plain values: the storage under the object arrays, the
// buckets of the hash tables, the ranges of index sets, byte buffers and the
// closure lists of callbacks.
//
// The array stores T by value and does nothing to the elements themselves: it
// neither constructs, retains nor releases them, and new slots are not
// initialised. Owners that keep object pointers in it do their own reference
// counting. A zero-filled array is a valid empty array that sizes exactly.
//
// Growth: with kGrowPowerOfTwo the capacity is a power of two of at least 8 and
// is given back only when the need falls below half of it (never with
// kNeverShrink); without it the storage is reallocated to exactly the count on
// every resize and freed at a count of 0.
//
// Not thread-safe; the owner serialises access.
template <class T> class VTRawArray {
    static_assert(std::is_trivially_copyable_v<T>, "VTRawArray moves its elements as bytes");

public:
    // Flag bits.
    static constexpr uint8_t kGrowPowerOfTwo = 1;
    static constexpr uint8_t kNeverShrink = 2;

    VTRawArray() = default;
    explicit VTRawArray(uint8_t flags) : m_flags(flags) { }

    // A copy holds exactly the source's elements in a storage of its own.
    VTRawArray(const VTRawArray& other) : m_flags(other.m_flags) { copyElementsFrom(other); }

    VTRawArray(VTRawArray&& other) noexcept
        : m_items(other.m_items)
        , m_capacity(other.m_capacity)
        , m_count(other.m_count)
        , m_flags(other.m_flags)
    {
        other.m_items = nullptr;
        other.m_capacity = 0;
        other.m_count = 0;
    }

    VTRawArray& operator=(const VTRawArray& other)
    {
        if (this != &other) {
            freeStorage();
            m_flags = other.m_flags;
            copyElementsFrom(other);
        }
        return *this;
    }

    VTRawArray& operator=(VTRawArray&& other) noexcept
    {
        if (this != &other) {
            freeStorage();
            m_items = other.m_items;
            m_capacity = other.m_capacity;
            m_count = other.m_count;
            m_flags = other.m_flags;
            other.m_items = nullptr;
            other.m_capacity = 0;
            other.m_count = 0;
        }
        return *this;
    }

    ~VTRawArray() { freeStorage(); }

    T* items() { return m_items; }
    const T* items() const { return m_items; }
    uint64_t count() const { return m_count; }
    uint64_t capacity() const { return m_capacity; }
    // From now on the storage only grows.
    void setNeverShrink() { m_flags |= kNeverShrink; }
    uint8_t flags() const { return m_flags; }
    void setFlags(uint8_t flags) { m_flags = flags; }
    bool isEmpty() const { return m_count == 0; }

    T& operator[](uint64_t index) { return m_items[index]; }
    const T& operator[](uint64_t index) const { return m_items[index]; }

    T* begin() { return m_items; }
    T* end() { return m_items + m_count; }
    const T* begin() const { return m_items; }
    const T* end() const { return m_items + m_count; }

    // Resizes the storage by the growth rule and sets the count; new slots
    // hold whatever the allocator left there.
    void setCount(uint64_t count)
    {
        if (m_flags & kGrowPowerOfTwo) {
            // 8, doubled until it holds count.
            if (count > (uint64_t(1) << 62))
                abort();
            uint64_t slots = count <= 8 ? 8 : std::bit_ceil(count);
            if (m_capacity < count || (!(m_flags & kNeverShrink) && slots < (m_capacity >> 1)))
                resizeStorage(slots);
        } else if (count > 0) {
            resizeStorage(count);
        } else {
            freeMemoryIfNotNull(m_items);
            m_items = nullptr;
            m_capacity = 0;
        }
        m_count = count;
    }

    // Moves the elements after index down one place and drops the last one.
    // The index must be below the count.
    void removeObjectAtIndex(uint64_t index)
    {
        memmove(static_cast<void*>(m_items + index), m_items + index + 1, (m_count - index - 1) * sizeof(T));
        setCount(m_count - 1);
    }

    // Inserts value at index, which may equal the count.
    void insertAtIndex(uint64_t index, const T& value)
    {
        // The value may live in the storage that setCount is about to move.
        T copy = value;
        uint64_t oldCount = m_count;
        setCount(oldCount + 1);
        if (index < oldCount)
            memmove(static_cast<void*>(m_items + index + 1), m_items + index, (oldCount - index) * sizeof(T));
        m_items[index] = copy;
    }

    // Appends value at the end.
    void append(const T& value) { insertAtIndex(m_count, value); }

    // Replaces the length elements at location by sourceCount elements copied
    // from source (which may be null when sourceCount is 0).
    void replaceInRange(uint64_t location, uint64_t length, const T* source, uint64_t sourceCount)
    {
        uint64_t tail = m_count - location - length;
        if (sourceCount <= length) {
            copyIn(location, source, sourceCount);
            if (sourceCount < length) {
                memmove(static_cast<void*>(m_items + location + sourceCount), m_items + location + length,
                    tail * sizeof(T));
                setCount(m_count - (length - sourceCount));
            }
        } else {
            setCount(m_count + (sourceCount - length));
            memmove(static_cast<void*>(m_items + location + sourceCount), m_items + location + length,
                tail * sizeof(T));
            copyIn(location, source, sourceCount);
        }
    }

    // Grows the allocation to at least count elements, exactly, without
    // changing the count; never shrinks it.
    void reserve(uint64_t count)
    {
        if (count > m_capacity)
            resizeStorage(count);
    }

private:
    static void checkSlotCount(uint64_t slots)
    {
        // A wrapped byte size would hand back a short block that the caller
        // then writes past; stop instead.
        if (slots == 0 || slots > SIZE_MAX / sizeof(T))
            abort();
    }

    void resizeStorage(uint64_t slots)
    {
        checkSlotCount(slots);
        m_items = static_cast<T*>(reallocateMemory(m_items, size_t(slots) * sizeof(T)));
        m_capacity = slots;
    }

    void copyIn(uint64_t location, const T* source, uint64_t sourceCount)
    {
        if (sourceCount)
            memmove(static_cast<void*>(m_items + location), source, sourceCount * sizeof(T));
    }

    void copyElementsFrom(const VTRawArray& other)
    {
        if (other.m_count == 0) {
            m_items = nullptr;
            m_capacity = 0;
            m_count = 0;
            return;
        }
        m_items = static_cast<T*>(allocateMemory(size_t(other.m_count) * sizeof(T)));
        memcpy(static_cast<void*>(m_items), other.m_items, size_t(other.m_count) * sizeof(T));
        m_capacity = other.m_count;
        m_count = other.m_count;
    }

    void freeStorage()
    {
        freeMemoryIfNotNull(m_items);
        m_items = nullptr;
        m_capacity = 0;
        m_count = 0;
    }

    T* m_items = nullptr;
    uint64_t m_capacity = 0;
    uint64_t m_count = 0;
    uint8_t m_flags = 0;
};
