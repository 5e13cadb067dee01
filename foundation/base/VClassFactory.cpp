/*
 * Maps names to factory functions, creates objects from them, and caches the ones used as
 * singletons. It also holds objects for a delayed release and tracks running threads, so that one
 * shutdown can bring everything down in order. Names are looked up in its own table first and then
 * in added libraries. Registration goes through a shared factory whose live count decides when
 * terminate runs. One mutex guards the singletons, threads and delayed releases, and it is dropped
 * around singleton factories, delayed releases and thread joins, so any state read before such a
 * gap must be read again after it.
 */
#include "foundation/base/VClassFactory.h"

#include "foundation/base/VConsole.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VThread.h"

#include <cstdarg>
#include <cstring>
#include <utility>
#include <vector>

namespace {

const char kModule[] = "ClassFactory";

// The registry's own entries use the foundation's formats ("%N"), which the
// compiler's printf checks do not know.
void logFactory(int32_t level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    logMessageV(kModule, nullptr, level, format, arguments);
    va_end(arguments);
}

// The first entry for a key sits by value in the modules vector; further implementations of the
// same key are heap nodes linked through next and deleted by the factory's destructor. A plain
// class has its own name in both name fields.
struct ModuleEntry {
    const char* keyName;
    const char* implementationName;
    VClassFactoryFunction factory;
    // The lowest number becomes the head of the chain, which is what singleton() and
    // createImplementation() with n of 0 use.
    int32_t priority;
    ModuleEntry* next;
};

// Owns one reference to the object. The deadline is on the clock of State::now, in seconds.
struct ReleaseLaterEntry {
    VObject* object;
    double deadline;
};

double wallClockSinceReferenceDate() { return timeIntervalSinceReferenceDate(); }

void sleepSeconds(double seconds) { VThread::sleep(seconds); }

// The shared factory: one reference held here. No lock guards its creation:
// it happens during static registration, before a second thread exists.
VClassFactory* gSharedFactory = nullptr;
// Starts at 1 when the shared factory is created and rises only through retainSharedFactory; plain
// sharedFactory calls leave it alone. Reaching 0 triggers termination.
uint64_t gLiveCount = 0;
// A terminated shared factory is forgotten but never destroyed: late releases
// may still reach it.
VClassFactory* gRetiredFactory = nullptr;

// Comparing by pointer is cheap but tells apart equal texts stored at different addresses.
// Comparing by text needs both names, so a null name matches nothing.
bool namesMatch(bool byPointer, const char* a, const char* b)
{
    if (byPointer)
        return a == b;
    return a && b && strcmp(a, b) == 0;
}

}

struct VClassFactory::State {
    VMutexInlineRec mutex;
    // Runs parallel to singletons: the key at an index belongs to the object at the same index, so
    // both vectors must be changed together under the lock.
    std::vector<uint64_t> singletonPositions;
    std::vector<VSmartPtr<VObject>> singletons;
    // Set at the end of terminate; from then on singleton() returns null and caches nothing.
    bool singletonsGone = false;
    std::vector<VSmartPtr<VThread>> threads;
    std::vector<VSmartPtr<MObject>> libraries;
    std::vector<ReleaseLaterEntry> releaseLater;
    std::vector<ModuleEntry> modules;
    bool terminating = false;
    NowFunction now = &wallClockSinceReferenceDate;
    SleepFunction sleep = &sleepSeconds;

    // Searches the chain heads only, since all entries of a chain share one key. The position
    // doubles as a singleton cache key, so entries must never be removed or reordered.
    int64_t positionOf(bool byPointer, const char* name) const
    {
        for (uint64_t position = 0; position < modules.size(); ++position) {
            if (namesMatch(byPointer, modules[position].keyName, name))
                return int64_t(position);
        }
        return -1;
    }

    VClassFactoryLib* library(uint64_t index) const
    {
        // The cast holds because addLibrary, the one place that fills the vector, accepts only
        // VClassFactoryLib objects.
        return static_cast<VClassFactoryLib*>(libraries[index].get());
    }
};

VClassFactory::VClassFactory() : m_state(new State) { }

VClassFactory::~VClassFactory()
{
    logFactory(3, "class factory terminated");
    for (ModuleEntry& entry : m_state->modules) {
        // The heads go with the vector; only the linked nodes need deleting, and each next is read
        // before its node is freed.
        ModuleEntry* node = entry.next;
        while (node) {
            ModuleEntry* next = node->next;
            delete node;
            node = next;
        }
    }
    for (ReleaseLaterEntry& entry : m_state->releaseLater)
        entry.object->release();
    delete m_state;
}

VSmartPtr<VClassFactory> VClassFactory::sharedFactory()
{
    if (!gSharedFactory) {
        gSharedFactory = new VClassFactory;
        // This is the global's own reference, which keeps the factory alive between the smart
        // pointers handed to callers.
        gSharedFactory->retain();
        ++gLiveCount;
    }
    return VSmartPtr<VClassFactory>(gSharedFactory);
}

void VClassFactory::releaseSharedFactory()
{
    // Guards the unsigned count, which would wrap around if it were lowered below zero.
    if (gLiveCount == 0)
        return;
    if (--gLiveCount > 0)
        return;
    VClassFactory* factory = gSharedFactory;
    // The global must still be set during terminate: ending threads remove themselves through
    // unregisterThread, which does nothing once the global is null, and terminate waits until its
    // thread list is empty.
    if (factory)
        factory->terminate();
    gRetiredFactory = factory;
    gSharedFactory = nullptr;
    VNumber::releaseSharedNumbers();
}

// The first call makes sure a factory exists, which already counts as 1, so on a fresh process
// this returns 2.
uint64_t VClassFactory::retainSharedFactory()
{
    (void)sharedFactory();
    return ++gLiveCount;
}

uint64_t VClassFactory::sharedFactoryLiveCount()
{
    return gLiveCount;
}

// The constant result lets a call initialise a static variable, which runs the registration during
// start-up.
bool VClassFactory::registerClassAtStart(const char* name, VClassFactoryFunction factory)
{
    sharedFactory()->registerClass(name, factory);
    return true;
}

bool VClassFactory::registerImplementationAtStart(const char* implementationName, const char* interfaceName,
    VClassFactoryFunction factory, int32_t priority)
{
    sharedFactory()->registerImplementation(implementationName, interfaceName, factory, priority);
    return true;
}

void VClassFactory::registerClass(const char* name, VClassFactoryFunction factory)
{
    // Duplicates are detected by the address of the name. The same text at another address gets
    // its own entry, and a lookup by text then finds the one registered first.
    if (m_state->positionOf(true, name) >= 0) {
        logFactory(2, "Module %s ALREADY REGISTERED!", name);
        return;
    }
    m_state->modules.push_back(ModuleEntry { name, name, factory, 1, nullptr });
}

void VClassFactory::registerImplementation(const char* implementationName, const char* interfaceName,
    VClassFactoryFunction factory, int32_t priority)
{
    // The implementation also becomes creatable under its own name. If that name is already known,
    // this only logs, and the entry under the interface is still made.
    registerClass(implementationName, factory);
    int64_t position = m_state->positionOf(true, interfaceName);
    if (position < 0) {
        m_state->modules.push_back(ModuleEntry { interfaceName, implementationName, factory, priority, nullptr });
        return;
    }
    ModuleEntry& head = m_state->modules[uint64_t(position)];
    // The head is overwritten in place, so its position, and with it the singleton cache key,
    // stays the same. With a head of priority 5 and a newcomer of 3, a copy of the 5 keeps the old
    // tail and is linked behind the 3.
    if (priority < head.priority) {
        // The newcomer takes the head's place; the former head follows it.
        head.next = new ModuleEntry(head);
        head.implementationName = implementationName;
        head.factory = factory;
        head.priority = priority;
        return;
    }
    ModuleEntry* entry = &head;
    while (entry->priority < priority && entry->next)
        entry = entry->next;
    entry->next = new ModuleEntry { interfaceName, implementationName, factory, priority, entry->next };
}

// A name in the own table is answered from its chain alone. Otherwise the libraries are asked in
// the order they were added and the first positive count wins; counts are not summed.
int32_t VClassFactory::countImplementations(bool byPointer, const char* name)
{
    int64_t position = m_state->positionOf(byPointer, name);
    if (position >= 0) {
        int32_t count = 0;
        for (const ModuleEntry* entry = &m_state->modules[uint64_t(position)]; entry; entry = entry->next)
            ++count;
        return count;
    }
    for (uint64_t index = 0; index < m_state->libraries.size(); ++index) {
        int32_t count = m_state->library(index)->countImplementations(byPointer, name);
        if (count > 0)
            return count;
    }
    return 0;
}

// Counts n from 0 at the head of the chain. A negative n or one past the end gives null without
// asking the libraries, because the name is known here; they are tried only for names missing from
// the own table.
VSmartPtr<VObject> VClassFactory::createImplementation(bool byPointer, const char* name, int32_t n)
{
    int64_t position = m_state->positionOf(byPointer, name);
    if (position >= 0) {
        if (n < 0)
            return nullptr;
        const ModuleEntry* entry = &m_state->modules[uint64_t(position)];
        for (int32_t index = 0; entry && index < n; ++index)
            entry = entry->next;
        if (!entry)
            return nullptr;
        return VSmartPtr<VObject>(entry->factory());
    }
    for (uint64_t index = 0; index < m_state->libraries.size(); ++index) {
        VSmartPtr<VObject> object = m_state->library(index)->createImplementation(byPointer, name, n);
        if (object)
            return object;
    }
    return nullptr;
}

VSmartPtr<VObject> VClassFactory::singleton(bool byPointer, const char* name)
{
    // Held through the cache lookup, released around the construction and taken again to store the
    // result.
    VMutexLocker locker(m_state->mutex);
    if (m_state->singletonsGone)
        return nullptr;
    int64_t position = m_state->positionOf(byPointer, name);
    uint64_t cacheKey;
    VClassFactoryLib* library = nullptr;
    int32_t libraryPosition = 0;
    if (position >= 0) {
        cacheKey = uint64_t(position);
    } else if (!m_state->libraries.empty()) {
        library = m_state->library(0);
        libraryPosition = library->positionOfName(byPointer, name);
        if (libraryPosition < 0)
            return nullptr;
        // Library positions are placed after the own ones: with 40 modules, position 3 in the
        // library becomes key 43. The two ranges stay apart as long as modules keeps its size.
        cacheKey = m_state->modules.size() + uint64_t(libraryPosition);
    } else {
        return nullptr;
    }
    for (uint64_t index = 0; index < m_state->singletonPositions.size(); ++index) {
        if (m_state->singletonPositions[index] == cacheKey)
            return m_state->singletons[index];
    }
    // The factory runs outside the lock so that it may use the registry.
    VClassFactoryFunction factory = position >= 0 ? m_state->modules[uint64_t(position)].factory : nullptr;
    // Holds a reference to the library while the lock is open.
    VSmartPtr<MObject> protectedLibrary(library);
    locker.unlock();
    VSmartPtr<VObject> object;
    if (factory)
        object = VSmartPtr<VObject>(factory());
    else
        object = library->createObjectAtPosition(libraryPosition, 0);
    locker.relock();
    // A failed creation is not cached, so the next request tries again.
    if (!object)
        return nullptr;
    // terminate may have finished while the factory ran. The caller then still gets its object,
    // but the registry no longer keeps it.
    if (!m_state->singletonsGone) {
        m_state->singletonPositions.push_back(cacheKey);
        m_state->singletons.push_back(object);
    }
    return object;
}

// Takes a reference that keeps the object alive until its deadline, then schedules a sweep on the
// main thread. With the clock at 100 and a delay of 2 the deadline is 102.
void VClassFactory::releaseLater(VObject* object, double delay)
{
    if (!object)
        return;
    {
        VMutexLocker locker(m_state->mutex);
        object->retain();
        m_state->releaseLater.push_back(ReleaseLaterEntry { object, m_state->now() + delay });
    }
    performOnMainThreadAfterDelay(
        VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VClassFactory::releaseLaterSweep)), delay);
}

// Releases one expired object at a time and starts the scan over after each, because the list may
// change while the lock is open. When nothing has expired, it schedules itself for the nearest
// deadline, or stops if the list is empty.
void VClassFactory::releaseLaterSweep()
{
    VMutexLocker locker(m_state->mutex);
    double earliest = 0;
    for (;;) {
        double now = m_state->now();
        bool released = false;
        for (uint64_t index = 0; index < m_state->releaseLater.size(); ++index) {
            if (m_state->releaseLater[index].deadline < now) {
                VObject* object = m_state->releaseLater[index].object;
                // The entry leaves the list before the lock opens, so no other pass can release
                // the same reference twice.
                m_state->releaseLater.erase(m_state->releaseLater.begin() + int64_t(index));
                // The last release may run a destructor that calls back into the registry.
                locker.unlock();
                object->release();
                locker.relock();
                released = true;
                break;
            }
        }
        if (released)
            continue;
        earliest = 0;
        for (const ReleaseLaterEntry& entry : m_state->releaseLater) {
            // Zero stands for no deadline found yet, and after the loop for an empty list.
            if (earliest == 0 || entry.deadline < earliest)
                earliest = entry.deadline;
        }
        break;
    }
    double now = m_state->now();
    locker.unlock();
    if (earliest > 0) {
        // With the nearest deadline at 102.5 and the clock at 100, the next sweep comes in 2.5
        // seconds; a deadline that has passed meanwhile is clamped to 0 below.
        double delay = earliest - now;
        performOnMainThreadAfterDelay(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VClassFactory::releaseLaterSweep)),
            delay > 0 ? delay : 0);
    }
}

void VClassFactory::registerThread(VThread* thread) { sharedFactory()->addThread(thread); }

void VClassFactory::unregisterThread(VThread* thread)
{
    // A thread that ends after the registry has been let go has nobody to
    // tell.
    if (gSharedFactory)
        gSharedFactory->removeThread(thread);
}

void VClassFactory::addThread(VThread* thread)
{
    if (!thread)
        return;
    VMutexLocker locker(m_state->mutex);
    // Only a warning: the thread is still listed, so the waiting loop in terminate, which reads
    // the list afresh, joins it too.
    if (m_state->terminating)
        logFactory(2, "register thread while terminating!");
    m_state->threads.push_back(VSmartPtr<VThread>(thread));
}

void VClassFactory::removeThread(VThread* thread)
{
    // Takes over the list's reference so that a last release, and the thread object's destruction
    // with it, happens after the unlock below.
    VSmartPtr<VThread> removed;
    VMutexLocker locker(m_state->mutex);
    for (auto it = m_state->threads.begin(); it != m_state->threads.end(); ++it) {
        if (it->get() == thread) {
            removed = std::move(*it);
            m_state->threads.erase(it);
            break;
        }
    }
    locker.unlock();
}

// The order of adding matters: lookups ask the libraries in this order, and singleton() consults
// the first one.
void VClassFactory::addLibrary(VClassFactoryLib* library)
{
    if (!library)
        return;
    VMutexLocker locker(m_state->mutex);
    m_state->libraries.push_back(VSmartPtr<MObject>(library));
}

// A null argument restores the default for that function. Waiting deadlines were computed with the
// previous clock, so a replacement should come before any releaseLater call.
void VClassFactory::setTimeSource(NowFunction now, SleepFunction sleep)
{
    VMutexLocker locker(m_state->mutex);
    m_state->now = now ? now : &wallClockSinceReferenceDate;
    m_state->sleep = sleep ? sleep : &sleepSeconds;
}

// Shuts down in a fixed order: delayed releases, threads, then singletons. Threads must have ended
// before the singletons go, since their bodies may still be using them.
void VClassFactory::terminate()
{
    VMutexLocker locker(m_state->mutex);
    m_state->terminating = true;

    // Objects due within the next five seconds stay until their time; the
    // others are let go at once.
    while (!m_state->releaseLater.empty()) {
        double now = m_state->now();
        int64_t found = -1;
        for (uint64_t index = 0; index < m_state->releaseLater.size(); ++index) {
            double deadline = m_state->releaseLater[index].deadline;
            // With the clock at 100, deadlines of 99 and 108 are released now, while 103 stays
            // until the clock has passed it.
            if (deadline < now || deadline > now + 5.0) {
                found = int64_t(index);
                break;
            }
        }
        // Everything left is due soon, so sleep briefly with the lock open and look again. The
        // sleep function is copied first because setTimeSource may replace it meanwhile.
        if (found < 0) {
            SleepFunction sleep = m_state->sleep;
            locker.unlock();
            sleep(0.1);
            locker.relock();
            continue;
        }
        VObject* object = m_state->releaseLater[uint64_t(found)].object;
        m_state->releaseLater.erase(m_state->releaseLater.begin() + found);
        locker.unlock();
        object->release();
        locker.relock();
    }

    // A thread's cancel may reach objects that use the registry, and a
    // starting thread takes its own lock before the registry's: cancel
    // outside the registry's lock.
    std::vector<VSmartPtr<VThread>> threads = m_state->threads;
    locker.unlock();
    // The copied list holds references, so a thread that ends and unregisters during this loop
    // stays valid.
    for (const VSmartPtr<VThread>& thread : threads)
        thread->cancel();
    threads.clear();
    locker.relock();
    while (!m_state->threads.empty()) {
        VSmartPtr<VThread> thread = m_state->threads.front();
        // The name is read under the thread's lock, which a starting thread
        // holds while it takes the registry's: outside the registry's.
        locker.unlock();
        logFactory(3, "Waiting for thread %s", thread->name() ? thread->name() : "");
        thread->join();
        locker.relock();
        // A body that has returned takes itself off the list a moment after
        // it detached, which join does not wait for.
        while (!m_state->threads.empty() && m_state->threads.front() == thread) {
            SleepFunction sleep = m_state->sleep;
            locker.unlock();
            sleep(0.001);
            locker.relock();
        }
    }

    // Cancelling comes before the release passes, as references that a cancelled singleton drops
    // can bring others down to a count of one.
    for (uint64_t index = 0; index < m_state->singletons.size(); ++index) {
        VSmartPtr<VObject> singleton = m_state->singletons[index];
        if (auto cancellable = vCast<MCancellable>(singleton.get()))
            cancellable->cancel();
    }

    // Singletons held only by the registry go; one may hold others, which the
    // next pass finds free.
    for (;;) {
        bool removed = false;
        uint64_t index = 0;
        while (index < m_state->singletons.size()) {
            // A count of one means the registry holds the last reference. If A holds B and the
            // list is B, A, the first pass skips B and frees A, and the second frees B.
            if (m_state->singletons[index]->retainCount() == 1) {
                VSmartPtr<VObject> singleton = std::move(m_state->singletons[index]);
                // Both vectors lose the same index before the lock opens. The index is not
                // advanced, because the next singleton has moved into this place.
                m_state->singletons.erase(m_state->singletons.begin() + int64_t(index));
                m_state->singletonPositions.erase(m_state->singletonPositions.begin() + int64_t(index));
                removed = true;
                locker.unlock();
                singleton = nullptr;
                locker.relock();
            } else {
                ++index;
            }
        }
        // A pass that frees nothing cannot make another one succeed by itself, so the rest is held
        // from elsewhere.
        if (!removed || m_state->singletons.empty())
            break;
    }

    for (const VSmartPtr<VObject>& singleton : m_state->singletons) {
        if (singleton->retainCount() >= 2) {
            VSmartPtr<VString> description = singleton->description();
            // The registry's own reference is subtracted, so a count of 3 is reported as 2 outside
            // holders.
            logFactory(3, "singleton %N is still retained with %d count", description.get(),
                singleton->retainCount() - 1);
        }
    }
    std::vector<VSmartPtr<VObject>> singletons;
    // The remaining references move to a local vector and are dropped when it goes out of scope,
    // after the unlock. Setting singletonsGone under the same lock keeps new ones from being
    // cached in between.
    singletons.swap(m_state->singletons);
    m_state->singletonPositions.clear();
    m_state->singletonsGone = true;
    logFactory(3, "cleaned");
    locker.unlock();
}

// Prints each chain with index 0 as its head. Addresses appear beside the names because lookups by
// pointer depend on them, which shows equal names registered from different places.
void VClassFactory::dumpModules()
{
    for (const ModuleEntry& head : m_state->modules) {
        int32_t index = 0;
        for (const ModuleEntry* entry = &head; entry; entry = entry->next, ++index) {
            consolePrintString(VSTR("mod[%d] %s (%p) %s (%p) %d"), index, entry->keyName,
                static_cast<const void*>(entry->keyName), entry->implementationName,
                static_cast<const void*>(entry->implementationName), entry->priority);
        }
    }
}
