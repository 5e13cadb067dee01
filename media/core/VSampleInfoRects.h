#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VGeometry.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/modules/BinaryCoder/MDataCoding.h"

// The changed rectangles of a captured frame (its "rects" attachment), in
// pixels of the frame; the capture appends to rects directly. Tagged binary
// form: field 0 the count, field 1 count x 32 bytes, each rectangle x, y,
// width, height as little-endian signed 64-bit integers.
class VSampleInfoRects : public VObject, public MDataCoding {
    V_OBJECT(VSampleInfoRects, VObject, MDataCoding)
public:
    VSampleInfoRects();
    ~VSampleInfoRects() override;

    VTRawArray<VIntRect>& rects() { return m_rects; }
    const VTRawArray<VIntRect>& rects() const { return m_rects; }

    VSmartPtr<VString> description() const override;
    VResult encode(MDataEncoder* encoder) override;
    // -1 when field 1 does not hold exactly count x 32 bytes; nothing is
    // sized from the count before that is known.
    VResult decode(MDataDecoder* decoder) override;

private:
    VTRawArray<VIntRect> m_rects { VTRawArray<VIntRect>::kGrowPowerOfTwo };
};
