/*
 * Checks how a callback stores listeners and calls them: in the order they were added, either
 * within invoke or later on the main thread. Several tests log calls to the shared s_calls, which
 * they clear first; for queued calls a test pumps the main thread until their effect shows.
 * Ownership runs through the tests: a stored listener does not retain its target, while a queued
 * call does until it has run. The last test adds and removes listeners while another thread
 * invokes.
 */
#include "foundation/base/VCallback.h"

#include "foundation/base/VSelector.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VThread.h"
#include "host/Foundation/NSObject.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// No lock guards the log, so it is for listeners that run on the test's own thread; the
// cross-thread tests use atomics instead.
std::vector<std::string> s_calls;

class VTestListener : public VObject {
    V_OBJECT(VTestListener, VObject)
public:
    explicit VTestListener(const char* tag = "listener") : m_tag(tag) { }

    void onValue(int32_t value) { s_calls.push_back(std::string(m_tag) + ":" + std::to_string(value)); }
    virtual void onVirtual(int32_t value) { s_calls.push_back("base:" + std::to_string(value)); }

    void onObject(VSmartPtr<VString> text)
    {
        // Read while the by-value argument is alive, so the count includes the reference this call
        // holds.
        m_seenCount = text->retainCount();
        s_calls.push_back(std::string(m_tag) + ":" + text->UTF8String());
    }

    int32_t m_seenCount = 0;
    // Must be set before removeSelf or addAnother is called, as both use it without a null check.
    // The callback is not owned.
    VCallback<int32_t>* m_callback = nullptr;

    void removeSelf(int32_t value)
    {
        s_calls.push_back(std::string(m_tag) + " removes itself:" + std::to_string(value));
        m_callback->removeTarget(this);
    }

    void addAnother(int32_t value)
    {
        s_calls.push_back(std::string(m_tag) + " adds:" + std::to_string(value));
        // Adds just one listener however often it is invoked. It adds onValue and not itself, so
        // an invocation that goes on to the new listener comes to an end.
        if (!m_added) {
            m_added = true;
            m_callback->addMemberListener(this, &VTestListener::onValue);
        }
    }

private:
    // A bare pointer, so the text must outlive the listener; the tests pass literals.
    const char* m_tag;
    bool m_added = false;
};

// Overrides only onVirtual, so that a call made through a base member pointer shows which version
// runs.
class VTestDerivedListener : public VTestListener {
    V_OBJECT(VTestDerivedListener, VTestListener)
public:
    void onVirtual(int32_t value) override { s_calls.push_back("derived:" + std::to_string(value)); }
};

class MTestSink : public MObject {
    V_INTERFACE(MTestSink, MObject)
public:
    virtual void sink(int32_t value) = 0;
};

// With two bases the MTestSink part can lie at another address than the object itself, which
// removal by target has to see through.
class VTestSinkObject : public VObject, public MTestSink {
    V_OBJECT(VTestSinkObject, VObject, MTestSink)
public:
    void sink(int32_t value) override { s_calls.push_back("sink:" + std::to_string(value)); }
};

TEST(VCallbackTest, InvokesListenersInOrderAndRemovesByTarget)
{
    s_calls.clear();
    VCallback<int32_t> callback;
    callback.invoke(1);
    EXPECT_TRUE(s_calls.empty());

    auto a = newObject<VTestListener>("a");
    auto b = newObject<VTestListener>("b");
    auto unrelated = newObject<VTestListener>("unrelated");
    callback.addMemberListener(a.get(), &VTestListener::onValue);
    callback.addMemberListener(b.get(), &VTestListener::onValue);
    // The same target and method may be added twice; the second entry is not merged with the first
    // and gets a call of its own.
    callback.addMemberListener(a.get(), &VTestListener::onValue);
    callback.invoke(7);
    EXPECT_EQ(s_calls, (std::vector<std::string> { "a:7", "b:7", "a:7" }));
    // Listeners never hold their targets.
    EXPECT_EQ(a->retainCount(), 1);

    // A target without listeners is ignored; removing a takes both of its entries, so the count
    // goes from 3 to 1.
    callback.removeTarget(unrelated.get());
    EXPECT_EQ(callback.count(), 3u);
    callback.removeTarget(a.get());
    EXPECT_EQ(callback.count(), 1u);
    s_calls.clear();
    callback.invoke(8);
    EXPECT_EQ(s_calls, (std::vector<std::string> { "b:8" }));
}

TEST(VCallbackTest, VirtualFunctionsAndInterfaceTargets)
{
    s_calls.clear();
    VCallback<int32_t> callback;
    auto derived = newObject<VTestDerivedListener>();
    VTestListener* asBase = derived.get();
    // The member pointer and target are both named by the base class, yet the call goes to the
    // derived override, as the log shows.
    callback.addMemberListener(asBase, &VTestListener::onVirtual);
    auto sinkObject = newObject<VTestSinkObject>();
    MTestSink* sink = sinkObject.get();
    callback.addMemberListener(sink, &MTestSink::sink);
    callback.invoke(3);
    EXPECT_EQ(s_calls, (std::vector<std::string> { "derived:3", "sink:3" }));
    // The interface pointer and the full object name the same target.
    callback.removeTarget(sinkObject.get());
    EXPECT_EQ(callback.count(), 1u);
    callback.removeTarget(sink);
    callback.removeTarget(derived.get());
    EXPECT_TRUE(callback.isEmpty());
}

TEST(VCallbackTest, HolderArgumentsAreCopiedPerListener)
{
    s_calls.clear();
    VCallback<VSmartPtr<VString>> callback;
    auto listener = newObject<VTestListener>("l");
    callback.addMemberListener(listener.get(), &VTestListener::onObject);
    VSmartPtr<VString> text = VString::stringWithCString("hello");
    int32_t before = text->retainCount();
    callback.invoke(text);
    // One reference more than before: the listener's own parameter, which is given back when it
    // returns.
    EXPECT_EQ(listener->m_seenCount, before + 1);
    EXPECT_EQ(text->retainCount(), before);
    EXPECT_EQ(s_calls, (std::vector<std::string> { "l:hello" }));
}

TEST(VCallbackTest, ChangesDuringAnInvocation)
{
    struct Case {
        const char* name;
        std::vector<std::string> expected;
    };
    // A listener that removes itself shifts the next one into its place,
    // which that invocation skips.
    {
        s_calls.clear();
        VCallback<int32_t> callback;
        auto remover = newObject<VTestListener>("r");
        auto next = newObject<VTestListener>("n");
        auto last = newObject<VTestListener>("z");
        remover->m_callback = &callback;
        callback.addMemberListener(remover.get(), &VTestListener::removeSelf);
        callback.addMemberListener(next.get(), &VTestListener::onValue);
        callback.addMemberListener(last.get(), &VTestListener::onValue);
        // The listeners stand at 0, 1 and 2. Once r has removed itself n is at 0 and z at 1, and
        // the invocation goes on at 1, so n misses this value and first gets the next one.
        callback.invoke(1);
        EXPECT_EQ(s_calls, (std::vector<std::string> { "r removes itself:1", "z:1" }));
        s_calls.clear();
        callback.invoke(2);
        EXPECT_EQ(s_calls, (std::vector<std::string> { "n:2", "z:2" }));
    }
    // A listener added during the invocation is called in it.
    {
        s_calls.clear();
        VCallback<int32_t> callback;
        auto adder = newObject<VTestListener>("x");
        adder->m_callback = &callback;
        callback.addMemberListener(adder.get(), &VTestListener::addAnother);
        callback.invoke(5);
        EXPECT_EQ(s_calls, (std::vector<std::string> { "x adds:5", "x:5" }));
    }
    // Both callbacks are gone, so this also shows that the listener removed during its own call
    // was freed.
    EXPECT_EQ(VObject::liveObjectCount("VSelectorBase"), 0);
}

TEST(VCallbackTest, ListenersAreFreedWithTheCallback)
{
    auto listener = newObject<VTestListener>();
    {
        VCallback<int32_t> callback;
        callback.addMemberListener(listener.get(), &VTestListener::onValue);
        // An asynchronous listener is an object in the list from the moment it is added, so two
        // are alive without any invocation.
        callback.addAsyncMemberListener(listener.get(), &VTestListener::onValue);
        EXPECT_EQ(VObject::liveObjectCount("VSelectorBase"), 2);
    }
    EXPECT_EQ(VObject::liveObjectCount("VSelectorBase"), 0);
}

// Written and read on different threads, hence atomic; being static, they are reset at the start
// of the test that uses them.
std::atomic<bool> s_invokeReturned { false };
std::atomic<bool> s_ranOnMain { false };
std::atomic<bool> s_ranAfterReturn { false };

class VTestAsyncTarget : public VObject {
    V_OBJECT(VTestAsyncTarget, VObject)
public:
    void onValue(int32_t value)
    {
        m_value = value;
        s_ranOnMain = VThread::isMainThread();
        // Samples the flag at the time of the call: it is true only if invoke had returned by
        // then, so the call was queued and not made inside invoke.
        s_ranAfterReturn = s_invokeReturned.load();
    }

    int32_t m_value = 0;
};

class VTestInvoker : public VObject {
    V_OBJECT(VTestInvoker, VObject)
public:
    VCallback<int32_t> m_callback;
    void body()
    {
        m_callback.invoke(42);
        // Set after invoke and not before, since the target reads it to tell whether invoke was
        // over.
        s_invokeReturned = true;
    }
};

TEST(VCallbackTest, AsyncListenerRunsOnMainThreadAndKeepsItsTarget)
{
    s_invokeReturned = false;
    s_ranOnMain = false;
    s_ranAfterReturn = false;
    auto invoker = newObject<VTestInvoker>();
    VSmartPtr<VTestAsyncTarget> target = newObject<VTestAsyncTarget>();
    invoker->m_callback.addAsyncMemberListener(target.get(), &VTestAsyncTarget::onValue);
    // Stays usable after target is cleared as long as the queued call holds the object; it is not
    // used after the pump below.
    VTestAsyncTarget* raw = target.get();

    VSmartPtr<VThread> thread = VThread::threadWithMember(invoker.get(), &VTestInvoker::body, "invoker", false);
    thread->start();
    // The queued call must still be waiting when this returns, since the counts below rely on it.
    ASSERT_TRUE(waitUntil([] { return s_invokeReturned.load(); }, 10.0));
    thread->join();
    invoker->m_callback.removeTarget(raw);
    // Only the queued call keeps the target now.
    target = nullptr;
    EXPECT_EQ(VObject::liveObjectCount("VTestAsyncTarget"), 1);
    EXPECT_EQ(raw->retainCount(), 1);

    // The target dies when the queued call lets go of it after running, so the flags are final
    // once the count is 0.
    ASSERT_TRUE(pumpMainThreadUntil([] { return VObject::liveObjectCount("VTestAsyncTarget") == 0; }, 5.0));
    EXPECT_TRUE(s_ranOnMain.load());
    EXPECT_TRUE(s_ranAfterReturn.load());
}

// Cocoa targets.
class VTestCocoaReceiver : public NSObject {
public:
    void received(VObject* first, VObject* second, VObject* third)
    {
        // Set to 3 on each call, whatever number of arguments was sent; the tests use it as the
        // sign that the message arrived.
        m_count = 3;
        m_arguments[0] = first;
        m_arguments[1] = second;
        m_arguments[2] = third;
    }

    VObject* m_arguments[3] = {};
    int m_count = 0;
};

TEST(VCallbackTest, CocoaSelectorsSendBoundArgumentsFirst)
{
    auto receiver = new VTestCocoaReceiver;
    VSmartPtr<VObject> bound = VString::stringWithCString("bound");
    VSmartPtr<VObject> second = VString::stringWithCString("second");
    VSmartPtr<VObject> third = VString::stringWithCString("third");
    SEL selector = V_COCOA_SELECTOR(VTestCocoaReceiver, received);
    // The closure keeps bound as the first argument of the message, but does not retain the
    // receiver, whose count stays at 1.
    VSmartPtr<VSelector> closure = VSelector::initWithCocoaTarget(receiver, selector, bound);
    EXPECT_TRUE(closure->isTargetObject(receiver));
    EXPECT_EQ(receiver->retainCount(), 1);

    // The closure's call argument follows its bound one; a Cocoa message of
    // three arguments is sent through a listener binding two.
    closure->performWithObject(second.get());
    EXPECT_EQ(receiver->m_arguments[0], bound.get());
    EXPECT_EQ(receiver->m_arguments[1], second.get());
    // The message carried two arguments, and the parameter left over arrives as null.
    EXPECT_EQ(receiver->m_arguments[2], nullptr);

    VCallback<VSmartPtr<VObject>, VSmartPtr<VObject>> callback;
    callback.addCocoaListener(receiver, selector);
    callback.invoke(second, third);
    EXPECT_EQ(receiver->m_arguments[0], second.get());
    EXPECT_EQ(receiver->m_arguments[1], third.get());

    // retainTarget and releaseTarget hold the target in pairs.
    closure->retainTarget();
    EXPECT_EQ(receiver->retainCount(), 2);
    EXPECT_TRUE(closure->isTargetObject(receiver));
    closure->releaseTarget();
    EXPECT_EQ(receiver->retainCount(), 1);

    callback.removeTarget(receiver);
    EXPECT_TRUE(callback.isEmpty());
    // Gives back the reference from new, after the callback has let go of its pointer to the
    // receiver.
    receiver->release();
}

TEST(VCallbackTest, AsyncCocoaListenerRunsLater)
{
    auto receiver = new VTestCocoaReceiver;
    VCallback<VSmartPtr<VObject>> callback;
    callback.addAsyncCocoaListener(receiver, V_COCOA_SELECTOR(VTestCocoaReceiver, received));
    VSmartPtr<VObject> text = VString::stringWithCString("queued");
    callback.invoke(text);
    EXPECT_EQ(receiver->m_count, 0);
    // The queued closure holds the Cocoa target until it has run.
    EXPECT_EQ(receiver->retainCount(), 2);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return receiver->m_count == 3; }, 5.0));
    EXPECT_EQ(receiver->m_arguments[0], text.get());
    EXPECT_EQ(receiver->retainCount(), 1);
    callback.removeTarget(receiver);
    receiver->release();
}

TEST(VCallbackTest, SelectorListenersSendDirectlyOrLater)
{
    auto receiver = new VTestCocoaReceiver;
    SEL selector = V_COCOA_SELECTOR(VTestCocoaReceiver, received);
    VSmartPtr<VObject> text = VString::stringWithCString("sent");

    VCallback<VSmartPtr<VObject>> direct;
    direct.addDirectSelectorListener(receiver, selector);
    direct.invoke(text);
    EXPECT_EQ(receiver->m_count, 3);
    EXPECT_EQ(receiver->m_arguments[0], text.get());
    direct.removeTarget(receiver);
    EXPECT_TRUE(direct.isEmpty());

    VCallback<VSmartPtr<VObject>> queued;
    queued.addSelectorListener(receiver, selector);
    // The direct call left 3 here; without the reset the wait below would end before the queued
    // message ran.
    receiver->m_count = 0;
    queued.invoke(text);
    EXPECT_EQ(receiver->m_count, 0);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return receiver->m_count == 3; }, 5.0));
    queued.removeTarget(receiver);
    receiver->release();
}

// Queued listeners carry up to three objects; integers reach a Cocoa method
// of a direct listener as its integer parameter.
class VTestCountingReceiver : public NSObject {
public:
    void failed(VObject* sender, int32_t code)
    {
        m_sender = sender;
        m_code = code;
    }
    VObject* m_sender = nullptr;
    int32_t m_code = 0;
};

TEST(VCallbackTest, QueuedSelectorListenersCarryThreeObjectsAndDirectOnesIntegers)
{
    auto receiver = new VTestCocoaReceiver;
    VSmartPtr<VObject> first = VString::stringWithCString("first");
    VSmartPtr<VObject> second = VString::stringWithCString("second");
    VSmartPtr<VObject> third = VString::stringWithCString("third");
    VCallback<VSmartPtr<VObject>, VSmartPtr<VObject>, VSmartPtr<VObject>> queued;
    queued.addSelectorListener(receiver, V_COCOA_SELECTOR(VTestCocoaReceiver, received));
    queued.invoke(first, second, third);
    EXPECT_EQ(receiver->m_count, 0);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return receiver->m_count == 3; }, 5.0));
    EXPECT_EQ(receiver->m_arguments[0], first.get());
    EXPECT_EQ(receiver->m_arguments[1], second.get());
    EXPECT_EQ(receiver->m_arguments[2], third.get());
    // A null in the middle keeps the later object in its place.
    receiver->m_count = 0;
    queued.invoke(first, nullptr, third);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return receiver->m_count == 3; }, 5.0));
    EXPECT_EQ(receiver->m_arguments[0], first.get());
    EXPECT_EQ(receiver->m_arguments[1], nullptr);
    EXPECT_EQ(receiver->m_arguments[2], third.get());
    queued.removeTarget(receiver);
    receiver->release();

    auto counting = new VTestCountingReceiver;
    VCallback<VSmartPtr<VObject>, VResult> direct;
    direct.addDirectSelectorListener(counting, V_COCOA_SELECTOR(VTestCountingReceiver, failed));
    // The negative result reaches the int32_t parameter unchanged, sign included.
    direct.invoke(first, VResult(-3));
    EXPECT_EQ(counting->m_sender, first.get());
    EXPECT_EQ(counting->m_code, -3);
    direct.removeTarget(counting);
    counting->release();
}

}

namespace {

// Counts its calls from whichever thread invokes it.
class VCountingListener : public VObject {
    V_OBJECT(VCountingListener, VObject)
public:
    void onValue(int32_t) { m_calls.fetch_add(1); }
    std::atomic<int64_t> m_calls { 0 };
};

}

// One thread invokes while another adds and removes listeners: no listener is
// freed under the invocation that took it, and the last ones stay.
TEST(VCallbackTest, ListenersComeAndGoWhileAnotherThreadInvokes)
{
    VCallback<int32_t> callback;
    VSmartPtr<VCountingListener> steady = newObject<VCountingListener>();
    callback.addMemberListener(steady.get(), &VCountingListener::onValue);
    std::atomic<bool> stop { false };
    std::thread invoker([&] {
        while (!stop.load())
            callback.invoke(1);
    });
    std::vector<VSmartPtr<VCountingListener>> passing;
    for (int round = 0; round < 20000; ++round) {
        VSmartPtr<VCountingListener> listener = newObject<VCountingListener>();
        // The other thread may or may not call this listener before it is removed again, so its
        // own calls are not checked.
        callback.addMemberListener(listener.get(), &VCountingListener::onValue);
        callback.removeTarget(listener.get());
        // Keeps 20 of the 20000 listeners alive to the end, the others being dropped with their
        // round.
        if (round % 1000 == 0)
            passing.push_back(listener);
    }
    stop.store(true);
    // No invocation is running after the join, so the count is read from a list at rest.
    invoker.join();
    EXPECT_EQ(callback.count(), 1u);
    EXPECT_GT(steady->m_calls.load(), 0);
}
