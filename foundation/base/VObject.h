#pragma once

#include "foundation/base/VMemory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The object model of the foundation and of the product.
//
// Every interface derives from MObject and every object from VObject. A class
// is identified by its class key: the address of a constant string holding its
// name, declared once per class by V_OBJECT or V_INTERFACE below. Keys are
// compared by address only, so a cast is a short chain of pointer comparisons.
//
// An object is created with a count of 0 and receives its first reference from
// the VSmartPtr through which its creator hands it out. retain and release may
// be called from any thread; the thread whose release brings the count to zero
// runs destroy, which runs the destructor chain and frees the memory.

using VClassKey = const char*;

class VObject;
class VString;
class NSObject;
template <class T> class VSmartPtr;

class MObject {
public:
    static constexpr char kClassName[] = "MObject";
    static VClassKey classKey() { return kClassName; }
    // True when key names this interface or one of its bases.
    static bool interfaceAnswers(VClassKey key) { return key == kClassName; }

    virtual ~MObject() = default;
    virtual VClassKey className() const = 0;
    virtual VObject* object() = 0;
    virtual void* castTo(VClassKey key) = 0;
    virtual void destroy() = 0;

    // Forwarders: each acts on the full object behind an interface pointer.
    static void retainObject(MObject* object);
    static void releaseObject(MObject* object);
    static int32_t retainCountOfObject(MObject* object);
    static void copyObject(MObject* object, VSmartPtr<VObject>& out);
    static void mutableCopyObject(MObject* object, VSmartPtr<VObject>& out);
    static bool isEqualObject(MObject* object, MObject* other);
    static uint64_t hashObject(MObject* object);
    static void descriptionOfObject(MObject* object, VSmartPtr<VString>& out);
};

class VObject : public MObject {
public:
    static constexpr char kClassName[] = "VObject";
    static VClassKey classKey() { return kClassName; }

    VObject() = default;
    VObject(const VObject&) = delete;
    VObject& operator=(const VObject&) = delete;
    ~VObject() override = default;

    VClassKey className() const override { return kClassName; }
    VObject* object() override { return this; }
    void* castTo(VClassKey key) override;
    void destroy() override;

    virtual bool isEqual(const VObject* other) const;
    virtual uint64_t hash() const;
    virtual VSmartPtr<VString> description() const;
    virtual VSmartPtr<VObject> copy() const;
    virtual VSmartPtr<VObject> mutableCopy() const;
    // The equivalent Cocoa object, retained for the caller.
    virtual NSObject* toNSObject() const;

    // Null-safe equality: two nulls are equal, a null and an object are not.
    static bool isEqualObjects(const VObject* a, const VObject* b);

    // Copies cast to the class or interface T; empty when the copy is not a T.
    template <class T> VSmartPtr<T> copyAs() const;
    template <class T> VSmartPtr<T> mutableCopyAs() const;

    // The Cocoa bridge: the foundation object equivalent to a Cocoa object
    // (empty when there is none), and the Cocoa object of a foundation object,
    // autoreleased in the current pool.
    static VSmartPtr<VObject> objectWithNSObject(const NSObject* object);
    static NSObject* autoreleasedNSObject(const VObject* object);

    void retain() const
    {
        int32_t before = m_retainCount.fetch_add(1, std::memory_order_relaxed);
#ifdef V_OBJECT_CHECKS
        retainChecked(before);
#else
        (void)before;
#endif
    }

    void release() const
    {
        int32_t after = m_retainCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (after <= 0)
            releasedToZero(after);
    }

    // Retains the object unless its count already reached zero (it is being
    // destroyed); for a list that does not own its entries and hands them out
    // while an entry's last owner may be letting go of it.
    bool tryRetain() const
    {
        int32_t count = m_retainCount.load(std::memory_order_relaxed);
        while (count > 0) {
            if (m_retainCount.compare_exchange_weak(count, count + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    int32_t retainCount() const { return m_retainCount.load(std::memory_order_relaxed); }

    static void* operator new(size_t size) { return allocateMemory(size); }
    static void operator delete(void* pointer) { freeMemory(pointer); }

#ifdef V_OBJECT_CHECKS
    // Live objects by class name, counted from their first reference to their
    // destruction, so that tests can check that nothing leaks.
    static int64_t liveObjectCount(const char* className);
    static int64_t liveObjectTotal();
#endif

private:
    void releasedToZero(int32_t after) const;
#ifdef V_OBJECT_CHECKS
    void retainChecked(int32_t before) const;
#endif

    mutable std::atomic<int32_t> m_retainCount { 0 };
};

// Cast helpers. vCast answers the pointer through which the object answers
// T's key, or null; it takes no reference.
template <class T, class S> inline T* vCast(S* object)
{
    return object ? static_cast<T*>(object->castTo(T::kClassName)) : nullptr;
}

template <class T, class S> inline const T* vCast(const S* object)
{
    return object ? static_cast<const T*>(const_cast<S*>(object)->castTo(T::kClassName)) : nullptr;
}

namespace VObjectDetail {

template <class Self> inline void* castToInterfaces(Self*, VClassKey) { return nullptr; }

template <class Self, class First, class... Rest> inline void* castToInterfaces(Self* self, VClassKey key)
{
    if (First::interfaceAnswers(key))
        return static_cast<void*>(static_cast<First*>(self));
    return castToInterfaces<Self, Rest...>(self, key);
}

}

// Declares the class key and the root operations of a class. Base is the base
// class; the interfaces it implements beyond its base's follow, in declaration
// order, and are answered after the base chain.
#define V_OBJECT(Class, Base, ...)                                                                    \
public:                                                                                               \
    static constexpr char kClassName[] = #Class;                                                      \
    static VClassKey classKey() { return kClassName; }                                                \
    VClassKey className() const override { return kClassName; }                                       \
    VObject* object() override { return this; }                                                       \
    void destroy() override { VObject::destroy(); }                                                   \
    void* castTo(VClassKey key) override                                                              \
    {                                                                                                 \
        if (key == kClassName)                                                                        \
            return static_cast<void*>(this);                                                          \
        if (void* answer = Base::castTo(key))                                                         \
            return answer;                                                                            \
        return VObjectDetail::castToInterfaces<Class __VA_OPT__(, ) __VA_ARGS__>(this, key);          \
    }                                                                                                 \
                                                                                                      \
private:

// Declares the class key of an interface and its base interface.
#define V_INTERFACE(Interface, BaseInterface)                                                         \
public:                                                                                               \
    static constexpr char kClassName[] = #Interface;                                                  \
    static VClassKey classKey() { return kClassName; }                                                \
    static bool interfaceAnswers(VClassKey key)                                                       \
    {                                                                                                 \
        return key == kClassName || BaseInterface::interfaceAnswers(key);                             \
    }                                                                                                 \
                                                                                                      \
private:
