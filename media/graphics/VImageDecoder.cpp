/*
 * Offers one set of bytes to the decoders the class factory creates until one returns 0. Primary
 * decoders run as soon as they are created; the others wait in a list for a second pass.
 */
#include "media/graphics/VImageDecoder.h"

#include "foundation/base/VClassFactory.h"

#include <vector>

VResult VImageDecoder::decodeImage(const VData* data, VBitmap* bitmap)
{
    if (!data || !bitmap)
        return kVResultFail;
    VSmartPtr<VClassFactory> factory = VClassFactory::sharedFactory();
    int32_t count = factory->countImplementations(true, VImageDecoder::kClassName);
    VResult result = kVResultFail;
    std::vector<VSmartPtr<VImageDecoder>> later;
    for (int32_t i = 0; i < count; ++i) {
        VSmartPtr<VImageDecoder> decoder =
            factory->createImplementation(true, VImageDecoder::kClassName, i).cast<VImageDecoder>();
        if (!decoder)
            continue;
        // The list holds a reference to the decoder, so the second pass needs no new request to
        // the factory.
        if (!decoder->isPrimary()) {
            later.push_back(decoder);
            continue;
        }
        result = decoder->decode(data, bitmap);
        if (result == 0)
            return result;
    }
    for (const VSmartPtr<VImageDecoder>& decoder : later) {
        result = decoder->decode(data, bitmap);
        if (result == 0)
            return result;
    }
    return result;
}
