/*
 * Finds encoders through the class factory, either to hand one to the caller or to encode a bitmap
 * at once. Both ways walk the implementations in index order and set the type before an encoder is
 * used.
 */
#include "media/graphics/VImageEncoder.h"

#include "foundation/base/VClassFactory.h"

VSmartPtr<VImageEncoder> VImageEncoder::encoderForType(VImageEncoderType type)
{
    VSmartPtr<VClassFactory> factory = VClassFactory::sharedFactory();
    int32_t count = factory->countImplementations(true, VImageEncoder::kClassName);
    for (int32_t i = 0; i < count; ++i) {
        VSmartPtr<VImageEncoder> encoder =
            factory->createImplementation(true, VImageEncoder::kClassName, i).cast<VImageEncoder>();
        if (encoder && encoder->supportsType(type)) {
            // Claiming support is not enough: an encoder that then refuses the type is passed
            // over.
            if (encoder->setType(type) < 0)
                continue;
            return encoder;
        }
    }
    return nullptr;
}

VResult VImageEncoder::encodeImage(VBitmap* bitmap, VMutableData* out, VImageEncoderType type)
{
    VSmartPtr<VClassFactory> factory = VClassFactory::sharedFactory();
    int32_t count = factory->countImplementations(true, VImageEncoder::kClassName);
    VResult result = kVResultFail;
    for (int32_t i = 0; i < count; ++i) {
        VSmartPtr<VImageEncoder> encoder =
            factory->createImplementation(true, VImageEncoder::kClassName, i).cast<VImageEncoder>();
        if (!encoder || !encoder->supportsType(type))
            continue;
        result = encoder->setType(type);
        if (result < 0)
            continue;
        // Every attempt gets the same out, so a failing encoder must append nothing, or its bytes
        // would precede the next one's.
        result = encoder->encodeBitmap(bitmap, out);
        if (result == 0)
            return result;
    }
    return result;
}
