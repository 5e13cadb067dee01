#include "foundation/base/VObject.h"

#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VCocoaBridge.h"

#include <cstdio>
#include <cstdlib>

#ifdef V_OBJECT_CHECKS
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#endif

namespace {

#ifdef V_OBJECT_CHECKS
// A destroyed object's count is parked far below zero, so that a retain or
// release from its destructor chain is caught instead of reviving it.
constexpr int32_t kDestroyingCount = INT32_MIN / 2;

struct LiveObjects {
    std::mutex mutex;
    // By the class name. Classes of one name (a class in an anonymous
    // namespace of two files) share a count. Counts stay once made, at zero
    // when none is live, so the slots below stay valid.
    std::map<std::string, int64_t, std::less<>> byClass;
    // By the address of a class's name: each class has one, and every retain
    // from none and every destroy looks its count up here, so the name is
    // compared as text only on the class's first object.
    std::unordered_map<const char*, int64_t*> byKey;
    int64_t total = 0;

    // Under the mutex.
    int64_t& countOf(const char* className)
    {
        auto cached = byKey.find(className);
        if (cached != byKey.end())
            return *cached->second;
        auto named = byClass.try_emplace(className, 0).first;
        byKey.emplace(className, &named->second);
        return named->second;
    }

    // Under the mutex: the count a destroy lowers, found without allocating
    // on the way out of an object; none for a class that was never counted
    // or has none live (one first retained from a base's constructor was
    // counted under the base's name).
    int64_t* liveCountOf(const char* className)
    {
        auto cached = byKey.find(className);
        int64_t* count = nullptr;
        if (cached != byKey.end()) {
            count = cached->second;
        } else {
            auto named = byClass.find(std::string_view(className));
            count = named == byClass.end() ? nullptr : &named->second;
        }
        return count && *count > 0 ? count : nullptr;
    }
};

LiveObjects& liveObjects()
{
    static LiveObjects* objects = new LiveObjects;
    return *objects;
}

void objectModelFault(const char* what, const VObject* object)
{
    fprintf(stderr, "VObject: %s (%p)\n", what, static_cast<const void*>(object));
    fflush(stderr);
    abort();
}
#endif

}

void* VObject::castTo(VClassKey key)
{
    if (key == VObject::kClassName || key == MObject::kClassName)
        return static_cast<void*>(this);
    return nullptr;
}

void VObject::destroy()
{
#ifdef V_OBJECT_CHECKS
    {
        LiveObjects& objects = liveObjects();
        std::lock_guard<std::mutex> lock(objects.mutex);
        if (int64_t* count = objects.liveCountOf(className()))
            --*count;
        --objects.total;
    }
    m_retainCount.store(kDestroyingCount, std::memory_order_relaxed);
#endif
    delete this;
}

void VObject::releasedToZero(int32_t after) const
{
#ifdef V_OBJECT_CHECKS
    if (after < 0)
        objectModelFault(after < kDestroyingCount / 2 ? "release during destruction" : "release below zero", this);
    // From the last release on the count is parked, so that a retain from
    // another thread (a loop about to call the object) is caught instead of
    // reviving an object on its way out; one that came in between is caught
    // here.
    int32_t expected = 0;
    if (!m_retainCount.compare_exchange_strong(expected, kDestroyingCount, std::memory_order_acq_rel))
        objectModelFault("retained after its last release", this);
#else
    if (after < 0)
        return;
#endif
    const_cast<VObject*>(this)->destroy();
}

#ifdef V_OBJECT_CHECKS
void VObject::retainChecked(int32_t before) const
{
    if (before < 0)
        objectModelFault("retain during destruction", this);
    if (before == 0) {
        LiveObjects& objects = liveObjects();
        std::lock_guard<std::mutex> lock(objects.mutex);
        ++objects.countOf(className());
        ++objects.total;
    }
}

int64_t VObject::liveObjectCount(const char* className)
{
    LiveObjects& objects = liveObjects();
    std::lock_guard<std::mutex> lock(objects.mutex);
    auto it = objects.byClass.find(std::string_view(className ? className : ""));
    return it == objects.byClass.end() ? 0 : it->second;
}

int64_t VObject::liveObjectTotal()
{
    LiveObjects& objects = liveObjects();
    std::lock_guard<std::mutex> lock(objects.mutex);
    return objects.total;
}
#endif

bool VObject::isEqual(const VObject* other) const
{
    return other == this;
}

uint64_t VObject::hash() const
{
    return uint64_t(reinterpret_cast<uintptr_t>(this));
}

VSmartPtr<VString> VObject::description() const
{
    return VString::stringWithCString(className());
}

VSmartPtr<VObject> VObject::copy() const
{
    return nullptr;
}

VSmartPtr<VObject> VObject::mutableCopy() const
{
    return nullptr;
}

NSObject* VObject::toNSObject() const
{
    return nullptr;
}

VSmartPtr<VObject> VObject::objectWithNSObject(const NSObject* object)
{
    return VCocoaBridge::objectWithNSObject(object);
}

NSObject* VObject::autoreleasedNSObject(const VObject* object)
{
    return VCocoaBridge::autoreleasedNSObject(object);
}

bool VObject::isEqualObjects(const VObject* a, const VObject* b)
{
    if (!a || !b)
        return !a && !b;
    return a->isEqual(b);
}

void MObject::retainObject(MObject* object)
{
    if (object)
        object->object()->retain();
}

void MObject::releaseObject(MObject* object)
{
    if (object)
        object->object()->release();
}

int32_t MObject::retainCountOfObject(MObject* object)
{
    return object ? object->object()->retainCount() : 0;
}

void MObject::copyObject(MObject* object, VSmartPtr<VObject>& out)
{
    out = object ? object->object()->copy() : nullptr;
}

void MObject::mutableCopyObject(MObject* object, VSmartPtr<VObject>& out)
{
    out = object ? object->object()->mutableCopy() : nullptr;
}

bool MObject::isEqualObject(MObject* object, MObject* other)
{
    return VObject::isEqualObjects(object ? object->object() : nullptr, other ? other->object() : nullptr);
}

uint64_t MObject::hashObject(MObject* object)
{
    return object ? object->object()->hash() : 0;
}

void MObject::descriptionOfObject(MObject* object, VSmartPtr<VString>& out)
{
    out = object ? object->object()->description() : nullptr;
}
