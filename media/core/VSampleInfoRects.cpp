/*
 * Holds the rectangles of a frame and turns them into a tagged binary form and back. encode writes
 * the count and then the array's memory as one block; decode copies such a block straight back,
 * which is why the rectangle's size and the byte order are pinned at compile time.
 */
#include "media/core/VSampleInfoRects.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"

#include <cstring>

static_assert(sizeof(VIntRect) == 32, "a rectangle is coded as four 64-bit integers");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "rectangles are coded as they lie in memory");

VSampleInfoRects::VSampleInfoRects() = default;

VSampleInfoRects::~VSampleInfoRects() = default;

VSmartPtr<VString> VSampleInfoRects::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    for (uint64_t i = 0; i < m_rects.count(); ++i) {
        const VIntRect& r = m_rects[i];
        text->appendFormat(VSTR("VSampleInfoRects[%lld] %lld:%lld %lld:%lld\n"), (long long)i, (long long)r.x,
            (long long)r.y, (long long)r.width, (long long)r.height);
    }
    return text;
}

VResult VSampleInfoRects::encode(MDataEncoder* encoder)
{
    if (m_rects.count() > uint64_t(INT32_MAX))
        return kVResultOverflow;
    V_RETURN_IF_FAILED(encoder->writeInt32(int32_t(m_rects.count()), 0));
    return encoder->writeBytes(m_rects.items(), m_rects.count() * sizeof(VIntRect), 1);
}

VResult VSampleInfoRects::decode(MDataDecoder* decoder)
{
    int32_t count = 0;
    VResult result = decoder->readInt32(&count, 0, 0);
    if (result != kVResultOK)
        return result;
    if (count < 0)
        return kVResultFail;
    VSmartPtr<VData> bytes;
    result = decoder->readData(bytes, 1, 0);
    if (result != kVResultOK)
        return result;
    // Three rectangles call for exactly 96 bytes. count is at most INT32_MAX, so the 64-bit
    // product cannot wrap.
    if (bytes->length() != uint64_t(count) * sizeof(VIntRect))
        return kVResultFail;
    // First change to the object: a decode that fails above leaves the old rectangles in place.
    m_rects.setCount(uint64_t(count));
    if (count)
        memcpy(static_cast<void*>(m_rects.items()), bytes->bytes(), bytes->length());
    return kVResultOK;
}

V_REGISTER_CLASS(VSampleInfoRects)
