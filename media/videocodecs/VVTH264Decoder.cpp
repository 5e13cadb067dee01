/*
 * Gives VVTDecoder its H.264 parts: the check of the input type and the format description built
 * from the avcC record. The level, frame size and macroblock answers rest on one level, chosen by
 * VVTH264Encoder's machine check.
 */
#include "media/videocodecs/VVTH264Decoder.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"
#include "media/apple/VMediaHelpersApple.h"
#include "media/core/VMediaType.h"
#include "media/videocodecs/VVTH264Encoder.h"

VVTH264Decoder::VVTH264Decoder() = default;

VVTH264Decoder::~VVTH264Decoder() = default;

VSmartPtr<VString> VVTH264Decoder::name() { return VString::stringWithUTF8String("Apple H264"); }

int32_t VVTH264Decoder::extraDataProperty() { return kVMediaTypeExtraDataAVCC; }

// The record is required here because createFormatDescription has no other source for the
// description.
bool VVTH264Decoder::isAcceptableInputType(VMediaType* type)
{
    return type->majorType() == kVMediaTypeVideo && type->subtype() == kVMediaTypeAVCC
        && type->hasProperty(extraDataProperty());
}

VHostFormatDescription* VVTH264Decoder::createFormatDescription(VMediaType* type)
{
    VSmartPtr<VData> avcc = type->dataForProperty(extraDataProperty());
    return avcc ? VMediaHelpersApple::formatDescriptionFromAVCC(avcc.get()) : nullptr;
}

// Levels are written as ten times their number, so 52 means level 5.2 and 42 means 4.2.
int32_t VVTH264Decoder::level() { return VVTH264Encoder::isCapableMachine() ? 52 : 42; }

VResult VVTH264Decoder::profileLevel(int32_t* profile, int32_t* level)
{
    if (profile)
        *profile = 2;
    if (level)
        *level = this->level();
    return kVResultOK;
}

void VVTH264Decoder::maxResolution(int32_t* width, int32_t* height)
{
    // Locals take both results, so a caller may pass null for either one.
    int32_t w = 0;
    int32_t h = 0;
    h264MaxFrameSizeForLevel(level(), &w, &h);
    if (width)
        *width = w;
    if (height)
        *height = h;
}

int32_t VVTH264Decoder::maxMacroblocks() { return h264MaxMacroblocksForLevel(level()); }

V_REGISTER_IMPLEMENTATION(VVTH264Decoder, VVideoDecoder, 1)
