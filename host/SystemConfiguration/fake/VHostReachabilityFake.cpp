/*
 * Chooses between fake and real watches, and drives the fake ones. Each fake watch registers
 * itself in one process-wide list; setFakeFlags walks that list and queues a main-thread call per
 * watch. A queued call holds the watch's shared part, not the watch, so it can outlive it.
 */
#include "host/Foundation/VHostMainThread.h"
#include "host/SystemConfiguration/VHostReachability.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

struct FakeWatch;

struct FakeState {
    std::mutex mutex;
    std::vector<FakeWatch*> watches;
    uint32_t flags = VHostReachability::kFlagReachable;
};

FakeState& fakeState()
{
    static FakeState state;
    return state;
}

struct FakeWatch final : VHostReachability {
    // The part that queued calls keep alive; alive tells them whether the watch still exists.
    struct Shared {
        std::atomic<bool> alive { true };
        Callback callback;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    explicit FakeWatch(Callback callback)
    {
        shared->callback = std::move(callback);
        std::lock_guard<std::mutex> lock(fakeState().mutex);
        fakeState().watches.push_back(this);
    }

    ~FakeWatch() override
    {
        // Cleared first, so a call already queued finds false and skips the callback.
        shared->alive = false;
        std::lock_guard<std::mutex> lock(fakeState().mutex);
        auto& watches = fakeState().watches;
        watches.erase(std::remove(watches.begin(), watches.end(), this), watches.end());
    }
};

std::atomic<bool> gUseFake { false };

}

std::unique_ptr<VHostReachability> createRealReachability(const std::string& host, VHostReachability::Callback callback);

std::unique_ptr<VHostReachability> VHostReachability::createWithHost(const std::string& host, Callback callback)
{
    // The fake ignores the host, so even text that is no address gets a watch.
    if (gUseFake.load())
        return std::make_unique<FakeWatch>(std::move(callback));
    return createRealReachability(host, std::move(callback));
}

void VHostReachability::useFakeForTesting(bool fake)
{
    gUseFake = fake;
}

void VHostReachability::setFakeFlags(uint32_t flags)
{
    std::lock_guard<std::mutex> lock(fakeState().mutex);
    // Setting the same flags again is no change and calls nobody.
    if (fakeState().flags == flags)
        return;
    fakeState().flags = flags;
    // The lock is held throughout, so no watch can leave the list and be freed while its shared
    // part is copied.
    for (FakeWatch* watch : fakeState().watches) {
        std::shared_ptr<FakeWatch::Shared> shared = watch->shared;
        VHostMainThread::perform([shared, flags] {
            if (shared->alive.load() && shared->callback)
                shared->callback(flags);
        });
    }
}
