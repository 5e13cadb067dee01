/*
 * Makes extractors through the class registry, so callers name no platform class.
 */
#include "foundation/runtime/fileicon/VFileIconExtractor.h"

#include "foundation/base/VClassFactory.h"

VSmartPtr<VFileIconExtractor> VFileIconExtractor::create()
{
    return VClassFactory::create<VFileIconExtractor>();
}
