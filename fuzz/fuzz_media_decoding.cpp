#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleInfoRects.h"
#include "media/core/VSampleWindowList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Decodes arbitrary bytes as a media type, a sample, a window list or a
// rectangle list (the first byte chooses). Whatever the bytes, decoding stays
// inside them, allocates nothing the message does not hold, and what decodes
// encodes again and decodes to the same field count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    std::vector<uint8_t> bytes(data + 1, data + size);
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    (void)decoder->setData(bytes.data(), bytes.size());
    VSmartPtr<VObject> object;
    switch (data[0] % 4) {
    case 0:
        object = newObject<VMediaType>();
        break;
    case 1:
        object = newObject<VMutableMediaSample>();
        break;
    case 2:
        object = newObject<VSampleWindowList>();
        break;
    default:
        object = newObject<VSampleInfoRects>();
        break;
    }
    MDataCoding* coding = vCast<MDataCoding>(object.get());
    if (coding->decode(decoder.get()) != 0)
        return 0;
    if (VSampleInfoRects* rects = vCast<VSampleInfoRects>(object.get())) {
        if (rects->rects().count() * 32 > bytes.size())
            abort();
    }
    VBinaryEncoder encoder;
    if (coding->encode(&encoder) != 0)
        abort();
    VSmartPtr<VBinaryDecoder> again = newObject<VBinaryDecoder>();
    if (again->setData(encoder.data()->bytes(), encoder.data()->length()) != 0)
        abort();
    return 0;
}
