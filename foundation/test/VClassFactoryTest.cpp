/*
 * Exercises the class registry: ordered chains of implementations per name, lookup by pointer or
 * by text, cached singletons, delayed releases and termination. Most tests build their own
 * factory, so registrations do not leak between them; the macro test and the child-process test
 * use the shared one. Small local classes report what happened through file-level state: a cancel
 * counter, a list of destructions with their times, a fake clock and a pointer to the current
 * factory. Tests have to reset that state before they use it, because it outlives each of them.
 */
#include "foundation/base/VClassFactory.h"

#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VThread.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The interface the chains are keyed on. Tests tell implementations apart only by the string that
// shapeName() returns.
class MTestShape : public MObject {
    V_INTERFACE(MTestShape, MObject)
public:
    virtual const char* shapeName() = 0;
};

// The # operator turns the class name into the returned string, so each generated class identifies
// itself without further code.
#define V_TEST_SHAPE(Name)                                                                            \
    class Name : public VObject, public MTestShape {                                                  \
        V_OBJECT(Name, VObject, MTestShape)                                                           \
    public:                                                                                           \
        const char* shapeName() override { return #Name; }                                            \
    };

V_TEST_SHAPE(VTestShapeA)
V_TEST_SHAPE(VTestShapeB)
V_TEST_SHAPE(VTestShapeC)
V_TEST_SHAPE(VTestShapeD)
V_TEST_SHAPE(VTestRegisteredShape)

template <class T> VObject* makeObject() { return new T; }

// Returns the name of the n-th implementation in a chain, or an empty string when nothing was
// created or the object lacks the interface. The created object dies on return, so the name is
// handed back as a std::string.
std::string shapeAt(VClassFactory* factory, bool byPointer, const char* name, int32_t n)
{
    VSmartPtr<VObject> object = factory->createImplementation(byPointer, name, n);
    MTestShape* shape = vCast<MTestShape>(object.get());
    return shape ? shape->shapeName() : "";
}

TEST(VClassFactoryTest, ChainOrderFollowsPriorities)
{
    auto factory = newObject<VClassFactory>();
    const char* key = MTestShape::kClassName;
    // Arguments are the implementation's own name, the name it implements, its maker and its
    // priority. The two names are what later allow lookup both as a shape and as the class itself.
    factory->registerImplementation(VTestShapeA::kClassName, key, &makeObject<VTestShapeA>, 1);
    factory->registerImplementation(VTestShapeB::kClassName, key, &makeObject<VTestShapeB>, 1);
    factory->registerImplementation(VTestShapeC::kClassName, key, &makeObject<VTestShapeC>, 1);
    EXPECT_EQ(factory->countImplementations(true, key), 3);
    // With equal priorities the first entry stays at the head and a newcomer goes right behind it:
    // A, then A B, then A C B. The order is therefore not simply that of registration.
    EXPECT_EQ(shapeAt(factory.get(), true, key, 0), "VTestShapeA");
    EXPECT_EQ(shapeAt(factory.get(), true, key, 1), "VTestShapeC");
    EXPECT_EQ(shapeAt(factory.get(), true, key, 2), "VTestShapeB");
    EXPECT_EQ(shapeAt(factory.get(), true, key, 3), "");

    // A lower priority value becomes the head; a higher one walks past the
    // entries of lower value.
    factory->registerImplementation(VTestShapeD::kClassName, key, &makeObject<VTestShapeD>, 0);
    EXPECT_EQ(factory->countImplementations(true, key), 4);
    const char* expected[] = { "VTestShapeD", "VTestShapeA", "VTestShapeC", "VTestShapeB" };
    for (int32_t n = 0; n < 4; ++n)
        EXPECT_EQ(shapeAt(factory.get(), true, key, n), expected[n]) << n;
    // Four entries occupy positions 0 to 3, so 4 is just past the end. A position outside the
    // chain, negative ones included, gives null.
    EXPECT_EQ(factory->createImplementation(true, key, 4), nullptr);
    EXPECT_EQ(factory->createImplementation(true, key, -1), nullptr);

    // Every implementation is also registered under its own name.
    EXPECT_EQ(factory->countImplementations(true, VTestShapeB::kClassName), 1);
    EXPECT_EQ(shapeAt(factory.get(), true, VTestShapeB::kClassName, 0), "VTestShapeB");
    factory->dumpModules();
}

TEST(VClassFactoryTest, PriorityWalkStopsAtFirstEntryNotBelow)
{
    auto factory = newObject<VClassFactory>();
    const char* key = MTestShape::kClassName;
    factory->registerImplementation(VTestShapeA::kClassName, key, &makeObject<VTestShapeA>, 1);
    factory->registerImplementation(VTestShapeB::kClassName, key, &makeObject<VTestShapeB>, 5);
    factory->registerImplementation(VTestShapeC::kClassName, key, &makeObject<VTestShapeC>, 3);
    // A(1) -> B(5): the walk passes A (1 < 3), stops at B (5 is not below 3)
    // and inserts after it.
    EXPECT_EQ(shapeAt(factory.get(), true, key, 0), "VTestShapeA");
    // The chain ends up as 1, 5, 3, so it is not sorted by priority. Changing the walk to a full
    // sort would move C ahead of B and alter which implementation callers get.
    EXPECT_EQ(shapeAt(factory.get(), true, key, 1), "VTestShapeB");
    EXPECT_EQ(shapeAt(factory.get(), true, key, 2), "VTestShapeC");
}

TEST(VClassFactoryTest, NamesMatchByPointerOrByText)
{
    auto factory = newObject<VClassFactory>();
    factory->registerClass(VTestShapeA::kClassName, &makeObject<VTestShapeA>);
    // The copy has the same characters at another address. Lookup with true compares addresses and
    // misses it; lookup with false compares text and finds it.
    std::string copy = VTestShapeA::kClassName;
    EXPECT_EQ(factory->createImplementation(true, copy.c_str(), 0), nullptr);
    EXPECT_EQ(factory->countImplementations(true, copy.c_str()), 0);
    EXPECT_EQ(factory->singleton(true, copy.c_str()), nullptr);
    EXPECT_EQ(shapeAt(factory.get(), false, copy.c_str(), 0), "VTestShapeA");
    EXPECT_EQ(factory->countImplementations(false, copy.c_str()), 1);
    EXPECT_EQ(factory->countImplementations(true, "VUnknownClass"), 0);
}

TEST(VClassFactoryTest, SecondRegistrationOfAKeyIsIgnored)
{
    auto factory = newObject<VClassFactory>();
    factory->registerClass(VTestShapeA::kClassName, &makeObject<VTestShapeA>);
    // Same key, but a maker for a different class, so the name returned below shows which of the
    // two registrations survived.
    factory->registerClass(VTestShapeA::kClassName, &makeObject<VTestShapeB>);
    EXPECT_EQ(factory->countImplementations(true, VTestShapeA::kClassName), 1);
    EXPECT_EQ(shapeAt(factory.get(), true, VTestShapeA::kClassName, 0), "VTestShapeA");
}

TEST(VClassFactoryTest, CreatedObjectsHoldOneReference)
{
    auto factory = newObject<VClassFactory>();
    factory->registerClass(VTestShapeA::kClassName, &makeObject<VTestShapeA>);
    VSmartPtr<VObject> object = factory->createImplementation(true, VTestShapeA::kClassName, 0);
    ASSERT_TRUE(object);
    // The maker returns a bare new object, and the factory has to pass on that first reference
    // without adding one. A count of 2 would keep the object alive after the pointer is cleared,
    // and the live count below would not reach 0.
    EXPECT_EQ(object->retainCount(), 1);
    object = nullptr;
    EXPECT_EQ(VObject::liveObjectCount("VTestShapeA"), 0);
}

// Registered at start, as every class file does.
}
V_REGISTER_IMPLEMENTATION(VTestRegisteredShape, MTestShape, 1)
namespace {

TEST(VClassFactoryTest, RegistrationMacrosAndTypedAccessors)
{
    // Holds only while a single shape is registered through the macro. Shapes A to D are
    // registered in factories local to their tests and do not show up in the shared one.
    EXPECT_EQ(VClassFactory::count<MTestShape>(), 1);
    VSmartPtr<MTestShape> shape = VClassFactory::create<MTestShape>();
    ASSERT_TRUE(shape);
    EXPECT_STREQ(shape->shapeName(), "VTestRegisteredShape");
    VSmartPtr<VTestRegisteredShape> byOwnName = VClassFactory::create<VTestRegisteredShape>();
    EXPECT_TRUE(byOwnName);
    // create() makes a new instance per call. The two pointers have different static types, so
    // object() is used to compare the underlying objects.
    EXPECT_NE(byOwnName.get()->object(), shape->object());

    VSmartPtr<MTestShape> first = VClassFactory::singleton<MTestShape>();
    VSmartPtr<MTestShape> second = VClassFactory::singleton<MTestShape>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
}

// Singletons for the termination tests.
std::atomic<int> s_cancelled { 0 };
// Makers take no arguments, so the outer singleton's constructor finds its factory here. It must
// be set before that singleton is first requested.
VClassFactory* s_factory = nullptr;

class VTestInnerSingleton : public VObject {
    V_OBJECT(VTestInnerSingleton, VObject)
};

class VTestOuterSingleton : public VObject, public MCancellable {
    V_OBJECT(VTestOuterSingleton, VObject, MCancellable)
public:
    // Calls singleton() again while the factory is still busy creating this object, so the factory
    // has to tolerate being re-entered from a maker.
    VTestOuterSingleton() : m_inner(s_factory->singleton(true, VTestInnerSingleton::kClassName)) { }
    void cancel() override { ++s_cancelled; }

private:
    // Keeps the inner singleton alive as long as the outer one exists, which is what forces
    // termination to take more than one pass.
    VSmartPtr<VObject> m_inner;
};

class VTestHeldSingleton : public VObject {
    V_OBJECT(VTestHeldSingleton, VObject)
};

TEST(VClassFactoryTest, SingletonsAreCachedAndWoundDownInPasses)
{
    auto factory = newObject<VClassFactory>();
    s_factory = factory.get();
    s_cancelled = 0;
    factory->registerClass(VTestInnerSingleton::kClassName, &makeObject<VTestInnerSingleton>);
    factory->registerClass(VTestOuterSingleton::kClassName, &makeObject<VTestOuterSingleton>);
    factory->registerClass(VTestHeldSingleton::kClassName, &makeObject<VTestHeldSingleton>);

    VSmartPtr<VObject> first = factory->singleton(true, VTestOuterSingleton::kClassName);
    VSmartPtr<VObject> second = factory->singleton(true, VTestOuterSingleton::kClassName);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    // One reference belongs to the registry and one each to first and second. Both locals are then
    // cleared so that only the registry holds the outer singleton at termination.
    EXPECT_EQ(first->retainCount(), 3);
    first = nullptr;
    second = nullptr;

    VSmartPtr<VObject> held = factory->singleton(true, VTestHeldSingleton::kClassName);
    EXPECT_EQ(VObject::liveObjectCount("VTestInnerSingleton"), 1);

    // The inner singleton has two holders at this point, the registry and the outer object.
    // Destroying the outer one drops its m_inner, and only then is the registry the last holder of
    // the inner one.
    factory->terminate();
    // The outer singleton was cancelled and released first; the inner one,
    // which only the outer held besides the registry, went in a later pass.
    EXPECT_EQ(s_cancelled.load(), 1);
    EXPECT_EQ(VObject::liveObjectCount("VTestOuterSingleton"), 0);
    EXPECT_EQ(VObject::liveObjectCount("VTestInnerSingleton"), 0);
    // The one held outside stays, with the outside reference only.
    EXPECT_EQ(held->retainCount(), 1);
    // After termination a singleton request gives null even for a class that is still registered
    // and still has a living instance.
    EXPECT_EQ(factory->singleton(true, VTestHeldSingleton::kClassName), nullptr);
    // Creating and counting still work after termination.
    EXPECT_TRUE(factory->createImplementation(true, VTestHeldSingleton::kClassName, 0));
    held = nullptr;
    EXPECT_EQ(VObject::liveObjectCount("VTestHeldSingleton"), 0);
    s_factory = nullptr;
}

// A clock that the factory's pauses move forward.
double s_fakeNow = 0;
double fakeNow() { return s_fakeNow; }
// Advances the clock instead of blocking, so a wait of several seconds takes no real time.
void fakeSleep(double seconds) { s_fakeNow += seconds; }

std::vector<std::pair<std::string, double>> s_releases;

class VTestReleased : public VObject {
    V_OBJECT(VTestReleased, VObject)
public:
    explicit VTestReleased(const char* tag) : m_tag(tag) { }
    // Records tag and fake time at destruction, so the order of the list is the order in which
    // objects really died.
    ~VTestReleased() override { s_releases.emplace_back(m_tag, s_fakeNow); }

private:
    const char* m_tag;
};

TEST(VClassFactoryTest, ReleaseLaterSweepHonoursDeadlines)
{
    auto factory = newObject<VClassFactory>();
    // Set before releaseLater() so that the deadline is measured on the fake clock: 1000 plus 1.0
    // gives 1001.
    factory->setTimeSource(&fakeNow, &fakeSleep);
    s_fakeNow = 1000;
    s_releases.clear();
    {
        auto object = newObject<VTestReleased>("soon");
        // The factory has to keep its own reference, because the local one ends with this block.
        // Its later release is then the one that destroys the object.
        factory->releaseLater(object.get(), 1.0);
    }
    // Half a second before the deadline the sweep must leave the object alone; at 1001.01 it must
    // let it go.
    s_fakeNow = 1000.5;
    factory->releaseLaterSweep();
    EXPECT_TRUE(s_releases.empty());
    s_fakeNow = 1001.01;
    factory->releaseLaterSweep();
    ASSERT_EQ(s_releases.size(), 1u);
    EXPECT_EQ(s_releases[0].first, "soon");
}

TEST(VClassFactoryTest, TerminationWaitsOnlyForReleasesDueSoon)
{
    auto factory = newObject<VClassFactory>();
    factory->setTimeSource(&fakeNow, &fakeSleep);
    s_fakeNow = 5000;
    s_releases.clear();
    {
        auto soon = newObject<VTestReleased>("in 3 s");
        auto late = newObject<VTestReleased>("in 60 s");
        factory->releaseLater(soon.get(), 3.0);
        factory->releaseLater(late.get(), 60.0);
    }
    factory->terminate();
    ASSERT_EQ(s_releases.size(), 2u);
    // The release due in 60 s is not waited for and happens at once, with the clock still at 5000.
    // The one due in 3 s is waited for, so it comes second although its deadline is earlier.
    EXPECT_EQ(s_releases[0].first, "in 60 s");
    EXPECT_DOUBLE_EQ(s_releases[0].second, 5000);
    EXPECT_EQ(s_releases[1].first, "in 3 s");
    EXPECT_GE(s_releases[1].second, 5003.0);
    // The upper bound limits how far the factory's pauses may overshoot: less than 0.2 s past the
    // deadline at 5003.
    EXPECT_LT(s_releases[1].second, 5003.2);
}

TEST(VClassFactoryTest, ReleaseLaterRunsOnTheMainThread)
{
    auto factory = newObject<VClassFactory>();
    s_releases.clear();
    {
        auto object = newObject<VTestReleased>("main");
        factory->releaseLater(object.get(), 0.02);
    }
    // Nothing may be released before the main thread gets to run its pending work. No fake clock
    // is installed here, so the 0.02 s delay passes in real time.
    EXPECT_TRUE(s_releases.empty());
    EXPECT_TRUE(pumpMainThreadUntil([] { return !s_releases.empty(); }, 5.0));
}

// Termination of the shared registry ends the process's registry for good,
// so these run in a child process.
std::atomic<bool> s_bodyDone { false };

class VTestWorker : public VObject {
    V_OBJECT(VTestWorker, VObject)
public:
    void body()
    {
        // The loop ends only through cancellation, so the body cannot finish unless termination
        // cancels the thread.
        while (!VThread::currentThread()->isCancelled())
            VThread::sleep(0.001);
        // Delays the flag by 50 ms after the cancel. A termination that cancelled without waiting
        // would reach exit() while the flag is still false and return 1.
        VThread::sleep(0.05);
        s_bodyDone = true;
    }
};

TEST(VClassFactoryDeathTest, TerminationCancelsAndWaitsForRegisteredThreads)
{
    // In this style the child runs the test binary afresh instead of continuing from a fork, which
    // matters because the body starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto worker = newObject<VTestWorker>();
            VSmartPtr<VThread> thread = VThread::threadWithMember(worker.get(), &VTestWorker::body, "worker", true);
            // A registered thread that never starts is not waited for.
            VSmartPtr<VThread> idle = VThread::threadWithMember(worker.get(), &VTestWorker::body, "idle", true);
            thread->start();
            VClassFactory::releaseSharedFactory();
            exit(s_bodyDone ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}
