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
#endif

namespace {

#ifdef V_OBJECT_CHECKS
// A destroyed object's count is parked far below zero, so that a retain or
// release from its destructor chain is caught instead of reviving it.
constexpr int32_t kDestroyingCount = INT32_MIN / 2;

struct LiveObjects {
    std::mutex mutex;
    // Looked up by the class name as it stands: a destroy makes no
    // temporary string (no allocation on the way out of an object).
    std::map<std::string, int64_t, std::less<>> byClass;
    int64_t total = 0;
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
        auto it = objects.byClass.find(std::string_view(className()));
        if (it != objects.byClass.end() && --it->second == 0)
            objects.byClass.erase(it);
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
        ++objects.byClass[className()];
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
