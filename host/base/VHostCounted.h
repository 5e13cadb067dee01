#pragma once

#include <atomic>
#include <cstdint>

// The reference count of the host layer's platform objects (surfaces, pixel
// buffers, block and sample buffers, format descriptions), with the
// platform's rules: an object is made with one reference for its creator,
// retain and release may be called from any thread, and the release that
// takes the count to zero destroys the object.
class VHostCounted {
public:
    void retain() const { m_count.fetch_add(1, std::memory_order_relaxed); }
    void release() const
    {
        if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    int32_t retainCount() const { return m_count.load(std::memory_order_relaxed); }

    VHostCounted(const VHostCounted&) = delete;
    VHostCounted& operator=(const VHostCounted&) = delete;

protected:
    VHostCounted() = default;
    virtual ~VHostCounted() = default;

private:
    mutable std::atomic<int32_t> m_count { 1 };
};
