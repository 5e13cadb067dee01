#include "host/Foundation/NSObject.h"

#include <vector>

namespace {

// The objects autoreleased on this thread and not yet released. Pools mark a
// position in it; what lies beyond the mark when a pool ends is theirs.
struct PendingReleases {
    std::vector<NSObject*> objects;

    void releaseFrom(uint64_t mark)
    {
        // A release may autorelease further objects; they belong to the same
        // pool and go too.
        while (objects.size() > mark) {
            NSObject* object = objects.back();
            objects.pop_back();
            object->release();
        }
    }

    ~PendingReleases() { releaseFrom(0); }
};

PendingReleases& pendingReleases()
{
    thread_local PendingReleases pending;
    return pending;
}

}

NSObject* NSObject::autorelease()
{
    pendingReleases().objects.push_back(this);
    return this;
}

NSAutoreleasePool::NSAutoreleasePool() : m_mark(pendingReleases().objects.size()) { }

NSAutoreleasePool::~NSAutoreleasePool() { drain(); }

void NSAutoreleasePool::drain() { pendingReleases().releaseFrom(m_mark); }

uint64_t NSAutoreleasePool::pendingCount() { return pendingReleases().objects.size(); }
