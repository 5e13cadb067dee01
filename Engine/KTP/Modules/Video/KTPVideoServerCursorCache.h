#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <vector>

class VBitmap;

// The host's copy of the viewer's cursor cache: N entries of a cursor image
// and its hotspot, replaced least recently used first. The viewer keeps
// every image under the index that NewCursorImage gives, so both stay in
// step. Its own lock; called from the video module's thread.
class KTPVideoServerCursorCache : public VObject {
    V_OBJECT(KTPVideoServerCursorCache, VObject)
public:
    // The largest cache the host keeps, whatever the viewer announces.
    static constexpr int64_t kMaxEntries = 256;

    // N is clamped to 1 ... kMaxEntries.
    explicit KTPVideoServerCursorCache(int64_t entries);
    ~KTPVideoServerCursorCache() override;

    // The index of an equal image with the same hotspot, which becomes the
    // most recently used; -1 when there is none.
    int32_t lookup(VBitmap* bitmap, int32_t hotspotX, int32_t hotspotY);
    // The least recently used entry takes the image; its index.
    int32_t insert(VBitmap* bitmap, int32_t hotspotX, int32_t hotspotY);
    int32_t size() const { return int32_t(m_entries.size()); }

    // Same size and format and the same first width x bytes-per-pixel bytes
    // of every row.
    static bool bitmapsEqual(VBitmap* a, VBitmap* b);

private:
    struct Entry {
        VSmartPtr<VBitmap> bitmap;
        int32_t hotspotX = -1;
        int32_t hotspotY = -1;
        uint64_t stamp = 1;
    };
    VMutexInlineRec m_lock;
    std::vector<Entry> m_entries;
    uint64_t m_counter = 1;
};
