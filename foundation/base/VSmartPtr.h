#pragma once

#include "foundation/base/VObject.h"

#include <cstddef>
#include <type_traits>
#include <utility>

// The holder of one strong reference. A non-empty holder owns exactly one
// reference to its object; for an interface type the holder keeps the
// interface pointer and counts the full object behind it.
//
// Assignment retains the new object before it releases the old one, so
// assigning a holder to itself (or to a holder of an object that only the old
// one kept alive through a chain) is harmless.
template <class T> class VSmartPtr {
public:
    VSmartPtr() = default;
    VSmartPtr(std::nullptr_t) { }
    VSmartPtr(T* object) : m_object(object) { retainPointer(object); }
    VSmartPtr(const VSmartPtr& other) : m_object(other.m_object) { retainPointer(m_object); }
    VSmartPtr(VSmartPtr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    VSmartPtr(const VSmartPtr<U>& other) : m_object(other.get())
    {
        retainPointer(m_object);
    }

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    VSmartPtr(VSmartPtr<U>&& other) noexcept : m_object(other.leakReference())
    {
    }

    ~VSmartPtr() { releasePointer(m_object); }

    VSmartPtr& operator=(const VSmartPtr& other)
    {
        assign(other.m_object);
        return *this;
    }

    VSmartPtr& operator=(VSmartPtr&& other) noexcept
    {
        if (this != &other) {
            T* old = m_object;
            m_object = other.m_object;
            other.m_object = nullptr;
            releasePointer(old);
        }
        return *this;
    }

    VSmartPtr& operator=(T* object)
    {
        assign(object);
        return *this;
    }

    VSmartPtr& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }

    void reset()
    {
        T* old = m_object;
        m_object = nullptr;
        releasePointer(old);
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator!() const { return m_object == nullptr; }

    // Gives up the reference without releasing it; the caller now owns it.
    [[nodiscard]] T* leakReference()
    {
        T* object = m_object;
        m_object = nullptr;
        return object;
    }

    // Takes over a reference that the caller already owns.
    static VSmartPtr adopt(T* object)
    {
        VSmartPtr holder;
        holder.m_object = object;
        return holder;
    }

    // A new holder of the pointer through which the object answers U's key,
    // or an empty holder.
    template <class U> VSmartPtr<U> cast() const { return VSmartPtr<U>(vCast<U>(m_object)); }

    static void retainPointer(T* object)
    {
        if (!object)
            return;
        if constexpr (std::is_base_of_v<VObject, T>)
            object->retain();
        else
            MObject::retainObject(object);
    }

    static void releasePointer(T* object)
    {
        if (!object)
            return;
        if constexpr (std::is_base_of_v<VObject, T>)
            object->release();
        else
            MObject::releaseObject(object);
    }

private:
    void assign(T* object)
    {
        retainPointer(object);
        T* old = m_object;
        m_object = object;
        releasePointer(old);
    }

    T* m_object = nullptr;
};

template <class T, class U> inline bool operator==(const VSmartPtr<T>& a, const VSmartPtr<U>& b)
{
    return a.get() == b.get();
}

template <class T> inline bool operator==(const VSmartPtr<T>& a, std::nullptr_t) { return !a.get(); }

template <class T> inline bool operator==(const VSmartPtr<T>& a, const T* b) { return a.get() == b; }

// Creates an object with the foundation's allocator and hands out its first
// reference.
template <class T, class... Arguments> inline VSmartPtr<T> newObject(Arguments&&... arguments)
{
    return VSmartPtr<T>(new T(std::forward<Arguments>(arguments)...));
}

template <class T> inline VSmartPtr<T> VObject::copyAs() const
{
    return copy().template cast<T>();
}

template <class T> inline VSmartPtr<T> VObject::mutableCopyAs() const
{
    return mutableCopy().template cast<T>();
}
