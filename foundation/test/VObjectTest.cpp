/*
 * Exercises the reference-counted object model: holders, casts between classes and interfaces, the
 * operations that the root class supplies, and destruction. The small class tree puts one
 * interface on the base and more on the derived class, so a cast has several addresses inside one
 * object to choose from. The fixture notes the number of live objects before each test and demands
 * the same number afterwards, so a reference that a test leaks makes that test fail.
 */
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>

namespace {

// Counts runs of the VTestBase destructor, those for derived objects included. It is atomic
// because in the two-thread test either thread may run the destructor.
std::atomic<int> s_destroyed { 0 };

class MTestReadable : public MObject {
    V_INTERFACE(MTestReadable, MObject)
public:
    virtual int readValue() = 0;
};

class MTestReadableMore : public MTestReadable {
    V_INTERFACE(MTestReadableMore, MTestReadable)
public:
    virtual int readMore() = 0;
};

class MTestCancellable : public MObject {
    V_INTERFACE(MTestCancellable, MObject)
public:
    virtual void cancelIt() = 0;
};

// No class here implements this interface, so a cast to it has to answer null.
class MTestUnused : public MObject {
    V_INTERFACE(MTestUnused, MObject)
};

class VTestBase : public VObject, public MTestReadable {
    V_OBJECT(VTestBase, VObject, MTestReadable)
public:
    ~VTestBase() override { ++s_destroyed; }
    int readValue() override { return 7; }
};

// MTestReadable is in this class twice, once through VTestBase and once through MTestReadableMore.
// A direct static_cast to it would be ambiguous, which is why the cast test goes through
// VTestBase. The readValue override serves both.
class VTestDerived : public VTestBase, public MTestCancellable, public MTestReadableMore {
    V_OBJECT(VTestDerived, VTestBase, MTestCancellable, MTestReadableMore)
public:
    void cancelIt() override { cancelled = true; }
    int readValue() override { return 8; }
    int readMore() override { return 9; }
    bool cancelled = false;
};

class ObjectModel : public testing::Test {
protected:
    void SetUp() override
    {
        s_destroyed = 0;
        m_liveAtStart = VObject::liveObjectTotal();
    }
    // Compares with the total at the start and not with zero, so objects that were alive before
    // the test do no harm.
    void TearDown() override { EXPECT_EQ(VObject::liveObjectTotal(), m_liveAtStart); }
    int64_t m_liveAtStart = 0;
};

}

TEST_F(ObjectModel, HolderCountsAndDestroysOnce)
{
    VSmartPtr<VTestBase> first = newObject<VTestBase>();
    EXPECT_EQ(first->retainCount(), 1);
    EXPECT_EQ(VObject::liveObjectCount("VTestBase"), 1);
    {
        VSmartPtr<VTestBase> second = first;
        EXPECT_EQ(first->retainCount(), 2);
        // A move hands the reference over: the count stays at 2 and the source holder is left
        // empty.
        VSmartPtr<VTestBase> moved = std::move(second);
        EXPECT_EQ(first->retainCount(), 2);
        EXPECT_FALSE(second);
    }
    EXPECT_EQ(first->retainCount(), 1);
    first = first; // self-assignment keeps the object
    EXPECT_EQ(first->retainCount(), 1);
    first.reset();
    EXPECT_EQ(s_destroyed, 1);
    EXPECT_EQ(VObject::liveObjectCount("VTestBase"), 0);
}

TEST_F(ObjectModel, AssignmentRetainsNewBeforeReleasingOld)
{
    // The only reference to b lives inside a; assigning b over a must not
    // destroy b before it is stored.
    struct VHolderObject : public VObject {
        VSmartPtr<VObject> inner;
    };
    VSmartPtr<VObject> holder;
    {
        auto outer = newObject<VHolderObject>();
        outer->inner = newObject<VTestBase>();
        holder = outer;
    }
    // A raw pointer adds no reference, so the holder inside the outer object remains the single
    // owner of inner.
    VObject* inner = static_cast<VHolderObject*>(holder.get())->inner.get();
    // In order: inner is retained and its count goes from 1 to 2, then the outer object is
    // released and its destructor takes inner back to 1. With the two steps swapped, inner would
    // reach 0 and be gone before the retain.
    holder = inner;
    EXPECT_EQ(holder.get(), inner);
    EXPECT_EQ(holder->retainCount(), 1);
    EXPECT_STREQ(holder->className(), "VTestBase");
}

TEST_F(ObjectModel, CastsFollowClassThenBaseThenInterfaces)
{
    VSmartPtr<VTestDerived> object = newObject<VTestDerived>();
    VTestDerived* full = object.get();

    EXPECT_EQ(vCast<VTestDerived>(full), full);
    EXPECT_EQ(vCast<VTestBase>(full), static_cast<VTestBase*>(full));
    EXPECT_EQ(vCast<VObject>(full), static_cast<VObject*>(full));
    // The interfaces bring in further MObject parts, so the MObject key needs one agreed answer:
    // the address of the VObject part.
    EXPECT_EQ(full->castTo(MObject::kClassName), static_cast<void*>(static_cast<VObject*>(full)));

    // MTestReadable is implemented by the base and (through MTestReadableMore)
    // by the derived class: the base's interface pointer is answered.
    MTestReadable* readable = vCast<MTestReadable>(full);
    EXPECT_EQ(readable, static_cast<MTestReadable*>(static_cast<VTestBase*>(full)));
    EXPECT_EQ(readable->readValue(), 8);
    MTestReadableMore* more = vCast<MTestReadableMore>(full);
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more->readMore(), 9);

    // Through an interface pointer the root operations act on the full object.
    MTestCancellable* cancellable = vCast<MTestCancellable>(full);
    ASSERT_NE(cancellable, nullptr);
    EXPECT_STREQ(cancellable->className(), "VTestDerived");
    // className gives back the key itself and not just equal text, so its result can be passed to
    // castTo.
    EXPECT_EQ(cancellable->className(), VTestDerived::kClassName);
    EXPECT_EQ(cancellable->object(), static_cast<VObject*>(full));
    EXPECT_EQ(cancellable->castTo(MObject::kClassName), static_cast<void*>(static_cast<VObject*>(full)));
    EXPECT_EQ(vCast<VTestDerived>(cancellable), full);
    // Goes from one interface straight to another, which works because the lookup starts from the
    // full object.
    EXPECT_EQ(vCast<MTestReadableMore>(cancellable), more);
    EXPECT_EQ(vCast<MTestUnused>(cancellable), nullptr);
    EXPECT_EQ(vCast<MTestUnused>(full), nullptr);

    // Keys compare by address: the same text elsewhere is another key.
    std::string sameText = "VTestDerived";
    EXPECT_EQ(full->castTo(sameText.c_str()), nullptr);
    static const char otherLiteral[] = "VObject";
    EXPECT_EQ(full->castTo(otherLiteral), nullptr);
    EXPECT_EQ(vCast<VTestDerived>(static_cast<MObject*>(nullptr)), nullptr);
}

TEST_F(ObjectModel, InterfaceHoldersCountTheFullObject)
{
    VSmartPtr<MTestCancellable> cancellable;
    {
        VSmartPtr<VTestDerived> object = newObject<VTestDerived>();
        cancellable = object.cast<MTestCancellable>();
        EXPECT_EQ(object->retainCount(), 2);
        // Both holders act on the one count of the object, whichever part of it they point to.
        // After this scope the interface holder alone keeps the object alive.
        EXPECT_EQ(MObject::retainCountOfObject(cancellable.get()), 2);
    }
    cancellable->cancelIt();
    EXPECT_EQ(s_destroyed, 0);
    VSmartPtr<MTestCancellable> copy = cancellable;
    EXPECT_EQ(MObject::retainCountOfObject(copy.get()), 2);
    copy.reset();
    cancellable.reset();
    EXPECT_EQ(s_destroyed, 1);
}

TEST_F(ObjectModel, RootOperationsOfAPlainClass)
{
    VSmartPtr<VTestBase> a = newObject<VTestBase>();
    VSmartPtr<VTestBase> b = newObject<VTestBase>();
    EXPECT_FALSE(a->copy());
    EXPECT_FALSE(a->mutableCopy());
    // Filled beforehand, so that an empty result proves that copyObject overwrites the holder when
    // the class has no copy.
    VSmartPtr<VObject> out = b;
    MObject::copyObject(vCast<MTestReadable>(a.get()), out);
    EXPECT_FALSE(out);
    MObject::mutableCopyObject(vCast<MTestReadable>(a.get()), out);
    EXPECT_FALSE(out);
    EXPECT_EQ(a->toNSObject(), nullptr);

    VSmartPtr<VString> description = a->description();
    ASSERT_TRUE(description);
    VSmartPtr<VString> expected = VString::stringWithCString("VTestBase");
    EXPECT_TRUE(description->isEqual(expected.get()));
    VSmartPtr<VString> forwarded;
    MObject::descriptionOfObject(vCast<MTestReadable>(a.get()), forwarded);
    EXPECT_TRUE(VObject::isEqualObjects(forwarded.get(), expected.get()));

    EXPECT_TRUE(a->isEqual(a.get()));
    EXPECT_FALSE(a->isEqual(b.get()));
    // The hash is the address of the VObject part. An interface pointer may have another address,
    // so hashObject has to ask the object and not hash the pointer it was given.
    EXPECT_EQ(a->hash(), uint64_t(reinterpret_cast<uintptr_t>(static_cast<VObject*>(a.get()))));
    EXPECT_EQ(MObject::hashObject(vCast<MTestReadable>(a.get())), a->hash());
    EXPECT_TRUE(MObject::isEqualObject(vCast<MTestReadable>(a.get()), vCast<MTestReadable>(a.get())));

    // Null arguments are allowed on either side: two nulls are equal, a null and an object are
    // not.
    EXPECT_TRUE(VObject::isEqualObjects(nullptr, nullptr));
    EXPECT_FALSE(VObject::isEqualObjects(a.get(), nullptr));
    EXPECT_FALSE(VObject::isEqualObjects(nullptr, a.get()));
    EXPECT_TRUE(VObject::isEqualObjects(a.get(), a.get()));
}

// Each thread owns one of the two references, and the barrier lets both go at about the same
// moment. The many rounds give the race a chance to show; a lost update of the count would destroy
// the object twice or not at all.
TEST_F(ObjectModel, TwoThreadsReleasingTheLastReferencesDestroyOnce)
{
    for (int round = 0; round < 2000; ++round) {
        s_destroyed = 0;
        VTestBase* raw;
        VSmartPtr<VTestBase> one = newObject<VTestBase>();
        raw = one.get();
        VSmartPtr<VTestBase> two = one;
        std::barrier start(2);
        std::thread t1([&] {
            start.arrive_and_wait();
            one.reset();
        });
        std::thread t2([&] {
            start.arrive_and_wait();
            two.reset();
        });
        // Both threads use the holders and the barrier of this round, so they must have ended
        // before the count is read and the round's locals go away.
        t1.join();
        t2.join();
        (void)raw;
        ASSERT_EQ(s_destroyed, 1) << "round " << round;
    }
}

TEST_F(ObjectModel, ConvertingHoldersAndAdoption)
{
    VSmartPtr<VTestDerived> derived = newObject<VTestDerived>();
    VSmartPtr<VObject> base = derived;
    EXPECT_EQ(derived->retainCount(), 2);
    VSmartPtr<VTestBase> movedBase = std::move(derived);
    EXPECT_EQ(base->retainCount(), 2);
    // leakReference empties the holder without releasing, so raw now owns one reference. adopt
    // takes that reference over without a retain, and the count stays at 2 throughout. Without the
    // adopt the object would outlive the test and TearDown would fail.
    VTestBase* raw = movedBase.leakReference();
    EXPECT_EQ(base->retainCount(), 2);
    VSmartPtr<VTestBase> adopted = VSmartPtr<VTestBase>::adopt(raw);
    EXPECT_EQ(base->retainCount(), 2);
    EXPECT_TRUE(adopted == base);
}

using ObjectModelDeathTest = ObjectModel;

// The suffix DeathTest makes googletest run this suite ahead of the others, and the alias lets it
// share the fixture.
TEST_F(ObjectModelDeathTest, ReleaseBelowZeroAndRetainDuringDestructionAreCaught)
{
    // This style starts the test program anew for each death check and does not just fork, which
    // matters once threads exist. The statements run in the child process, so the counters checked
    // in this one are not touched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            // Never handed out through a holder: its count is still 0.
            VTestBase* raw = new VTestBase;
            raw->release();
        },
        "release below zero");

    struct VResurrecting : public VObject {
        // The count has already reached 0 here and the memory is about to be freed, so a new
        // reference could not keep the object alive.
        ~VResurrecting() override { retain(); }
    };
    EXPECT_DEATH({ newObject<VResurrecting>(); }, "retain during destruction");
}
