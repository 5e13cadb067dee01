#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

// The process-wide registry that binds names to implementations.
//
// Every source file that defines a registrable class ends with one of the
// registration macros below; they run before main, in link order. From then on
// code asks the registry, by the class key of an interface, for a new instance
// of an implementation, for the number of implementations or for the
// process-wide singleton of that interface. The registry also keeps objects
// alive for a while on request, records the threads that must be waited for
// when the process ends, and winds all of this down in a fixed order.

class VThread;

// Allocates and constructs a new object and answers it with a count of 0; the
// registry takes the first reference.
using VClassFactoryFunction = VObject* (*)();

// A loadable set of implementations, consulted for names that are not in the
// registry's own table.
class VClassFactoryLib : public MObject {
    V_INTERFACE(VClassFactoryLib, MObject)
public:
    virtual VSmartPtr<VObject> createObjectAtPosition(int32_t position, int32_t reserved) = 0;
    virtual int32_t positionOfName(bool byPointer, const char* name) = 0;
    virtual VSmartPtr<VObject> createImplementation(bool byPointer, const char* name, int32_t n) = 0;
    virtual int32_t countImplementations(bool byPointer, const char* name) = 0;
};

class VClassFactory : public VObject {
    V_OBJECT(VClassFactory, VObject)
public:
    VClassFactory();
    ~VClassFactory() override;

    // The shared factory, created on first use.
    static VSmartPtr<VClassFactory> sharedFactory();
    // Lowers the live count; at zero terminates the shared factory and forgets it.
    static void releaseSharedFactory();
    // Raises the live count of the shared factory, so that it takes one more
    // releaseSharedFactory to terminate it (a test that runs a program's
    // termination keeps the registry so for the tests after it), and answers
    // the count.
    static uint64_t retainSharedFactory();
    static uint64_t sharedFactoryLiveCount();

    // Registers a class under its own key. A second registration of the same key
    // pointer is logged and ignored.
    void registerClass(const char* name, VClassFactoryFunction factory);
    // Registers an implementation under its own name and inserts it into the
    // chain of the interface; a lower priority comes first.
    void registerImplementation(const char* implementationName, const char* interfaceName,
        VClassFactoryFunction factory, int32_t priority);

    // With byPointer set a name matches only the same pointer (callers pass a
    // class key); with it clear names are compared as C strings.
    int32_t countImplementations(bool byPointer, const char* name);
    // A new instance of the n-th implementation of the name (0 is the head), or
    // an empty holder.
    VSmartPtr<VObject> createImplementation(bool byPointer, const char* name, int32_t n);
    // The cached instance of the name's head implementation, made on first use;
    // empty after termination or for a name that is not registered.
    VSmartPtr<VObject> singleton(bool byPointer, const char* name);

    // Keeps one reference to the object until now + delay seconds.
    void releaseLater(VObject* object, double delay);
    // Releases the objects whose time has come and schedules the next sweep.
    void releaseLaterSweep();

    // Threads to wait for at termination, on the shared factory.
    static void registerThread(VThread* thread);
    static void unregisterThread(VThread* thread);
    // The same on this factory.
    void addThread(VThread* thread);
    void removeThread(VThread* thread);

    // Winds down: release-later objects, registered threads, cancellable
    // singletons, then the singletons themselves.
    void terminate();

    void dumpModules();

    void addLibrary(VClassFactoryLib* library);

    // The clock that release-later deadlines are measured by, in seconds since
    // 2001-01-01, and the pause between looks at termination. Tests replace
    // them so that long waits pass at once.
    using NowFunction = double (*)();
    using SleepFunction = void (*)(double seconds);
    void setTimeSource(NowFunction now, SleepFunction sleep);

    // Typed accessors over the shared factory, by the class key of T.
    template <class T> static VSmartPtr<T> create(int32_t n = 0)
    {
        VSmartPtr<VObject> object = sharedFactory()->createImplementation(true, T::kClassName, n);
        return object.template cast<T>();
    }

    template <class T> static VSmartPtr<T> singleton()
    {
        VSmartPtr<VObject> object = sharedFactory()->singleton(true, T::kClassName);
        return object.template cast<T>();
    }

    template <class T> static int32_t count() { return sharedFactory()->countImplementations(true, T::kClassName); }

    // Used by the registration macros; answers true so that it can initialise a
    // namespace-scope constant.
    static bool registerClassAtStart(const char* name, VClassFactoryFunction factory);
    static bool registerImplementationAtStart(const char* implementationName, const char* interfaceName,
        VClassFactoryFunction factory, int32_t priority);

private:
    struct State;
    State* m_state;
};

#define V_CLASS_FACTORY_CONCAT2(a, b) a##b
#define V_CLASS_FACTORY_CONCAT(a, b) V_CLASS_FACTORY_CONCAT2(a, b)

// Written at the end of a class's source file: registers the class under its
// own key with a factory that makes a new instance.
#define V_REGISTER_CLASS(Class)                                                                       \
    namespace {                                                                                       \
    [[maybe_unused]] const bool V_CLASS_FACTORY_CONCAT(gRegisteredClass, __LINE__) =                 \
        VClassFactory::registerClassAtStart(Class::kClassName, []() -> VObject* { return new Class; }); \
    }

// Written at the end of an implementation's source file: registers Class under
// its own key and as an implementation of Interface with the given priority.
#define V_REGISTER_IMPLEMENTATION(Class, Interface, priority)                                         \
    namespace {                                                                                       \
    [[maybe_unused]] const bool V_CLASS_FACTORY_CONCAT(gRegisteredImplementation, __LINE__) =        \
        VClassFactory::registerImplementationAtStart(                                                 \
            Class::kClassName, Interface::kClassName, []() -> VObject* { return new Class; }, (priority)); \
    }
