/*
 * Turns raw 4:2:0 frames into length-prefixed H.264 samples through one OpenH264 encoder instance.
 * setInputType has to succeed first: it builds the encoder and the parameter set that setQuality
 * later edits and hands over again. pushSample then does the whole job in one call: it checks the
 * frame's planes against the payload, describes them to the library, makes the output type on the
 * first frame, and leaves the coded result for pullSample. The rate and quality setters act on the
 * live encoder and refuse when there is none.
 */
#include "media/videocodecs/VOpenH264Encoder.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"
#include "media/core/VMediaTypeConverter.h"
#include "media/core/VRawVideoConverter.h"

#include <wels/codec_api.h>

#include <cstring>

namespace {
constexpr const char* kModule = "VOpenH264Encoder";
constexpr int32_t kDefaultBitrate = 5000000;
constexpr float kFrameRate = 60.0f;
// Counted in frames: at 60 frames per second, 120 frames put an intra frame at least every 2
// seconds.
constexpr unsigned kIntraPeriod = 120;

// The bytes of a row-strided plane lie inside the payload.
bool planeFits(int64_t offset, int64_t pitch, int64_t rows, int64_t rowBytes, uint64_t length)
{
    // Negative values have to go before the unsigned arithmetic below, where they would wrap to
    // huge numbers. Zero rows or zero row bytes are refused too, so a frame one pixel wide or high
    // fails on its chroma planes.
    if (offset < 0 || pitch < rowBytes || rows <= 0 || rowBytes <= 0)
        return false;
    // The last row needs only its visible bytes, not the full pitch: offset 0, pitch 64, 3 rows of
    // 48 bytes need 64 * 2 + 48 = 176 bytes, not 192.
    return uint64_t(offset) + uint64_t(pitch) * uint64_t(rows - 1) + uint64_t(rowBytes) <= length;
}

// The length of the start code at the unit's beginning (4 or 3), 0 for none.
int startCodeLength(const uint8_t* unit, int length)
{
    // The length test comes first, so a unit shorter than a start code is not read past its end.
    if (length >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1)
        return 4;
    if (length >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1)
        return 3;
    return 0;
}
}

VOpenH264Encoder::VOpenH264Encoder()
    : m_outputSubtype(kVMediaTypeAVCC)
    , m_params(std::make_unique<SEncParamExt>())
{
    // Only a blank state: the real settings come from GetDefaultParams and the assignments in
    // setInputType.
    memset(m_params.get(), 0, sizeof(SEncParamExt));
    logMessage(kModule, this, 3, "ctor %p", static_cast<void*>(this));
}

VOpenH264Encoder::~VOpenH264Encoder()
{
    // The encoder exists only after setInputType has created one. The library wants it
    // uninitialised before it is destroyed.
    if (m_encoder) {
        m_encoder->Uninitialize();
        WelsDestroySVCEncoder(m_encoder);
    }
    logMessage(kModule, this, 3, "dtor %p", static_cast<void*>(this));
}

VSmartPtr<VString> VOpenH264Encoder::name()
{
    return VString::stringWithUTF8String("h264 sw");
}

// Validates the type, then replaces the encoder with a new one set up for the type's size. Calling
// it again starts a fresh encoder, so rate or quality set on the previous one has to be set again.
VResult VOpenH264Encoder::setInputType(VMediaType* type)
{
    if (!type || type->majorType() != kVMediaTypeVideo)
        return kVResultFail;
    int32_t subtype = type->subtype();
    // Width and height must be present as well as positive, because the encoder is initialised
    // with them.
    if ((subtype != kVMediaTypeYV12 && subtype != kVMediaType420v && subtype != kVMediaType420f
            && subtype != kVMediaTypeNV12)
        || !type->hasProperty(kVMediaTypeWidth) || !type->hasProperty(kVMediaTypeHeight))
        return kVResultFail;
    int32_t width = type->intForProperty(kVMediaTypeWidth);
    int32_t height = type->intForProperty(kVMediaTypeHeight);
    if (width <= 0 || height <= 0)
        return kVResultFail;
    m_inputType = type;
    logMessage(kModule, this, 3, "setSourceType %p %d:%d", static_cast<void*>(this), width, height);
    // Bi-planar input needs separate U and V planes to split into, while YV12 already has them in
    // its payload. A quarter of the pixels is enough for each: 1920 x 1080 gives 518400 bytes. The
    // two arrays are always resized together, so the count of one stands for both, and they only
    // grow.
    if (subtype != kVMediaTypeYV12) {
        uint64_t planeBytes = uint64_t(width) * uint64_t(height) / 4;
        if (m_planeU.count() < planeBytes) {
            m_planeU.setCount(planeBytes);
            m_planeV.setCount(planeBytes);
        }
    }

    if (m_encoder) {
        m_encoder->Uninitialize();
        WelsDestroySVCEncoder(m_encoder);
        m_encoder = nullptr;
    }
    if (WelsCreateSVCEncoder(&m_encoder) != 0 || !m_encoder) {
        // Null is the mark by which the other methods know that there is no encoder to call.
        m_encoder = nullptr;
        logMessage(kModule, this, 3, "encoder init fail %d", -1);
        return kVResultFail;
    }
    int traceLevel = WELS_LOG_ERROR;
    m_encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);

    // The defaults fill the whole structure, so they have to be fetched before the fields below
    // are set, or they would overwrite them.
    SEncParamExt& params = *m_params;
    m_encoder->GetDefaultParams(&params);
    params.iUsageType = SCREEN_CONTENT_REAL_TIME;
    params.iPicWidth = width;
    params.iPicHeight = height;
    params.iTargetBitrate = kDefaultBitrate;
    // With rate control off, the bit rates given here do not steer the encoder; the layer's
    // quantiser does. setBitrate switches to a mode in which the rate counts.
    params.iRCMode = RC_OFF_MODE;
    params.fMaxFrameRate = kFrameRate;
    // There is a single spatial layer, so its size, frame rate and bit rate repeat those of the
    // whole picture.
    params.iSpatialLayerNum = 1;
    params.sSpatialLayers[0].iVideoWidth = width;
    params.sSpatialLayers[0].iVideoHeight = height;
    params.sSpatialLayers[0].fFrameRate = kFrameRate;
    params.sSpatialLayers[0].iSpatialBitrate = kDefaultBitrate;
    params.iComplexityMode = LOW_COMPLEXITY;
    params.uiIntraPeriod = kIntraPeriod;
    params.bEnableFrameSkip = false;

    int result = m_encoder->InitializeExt(&params);
    if (result != cmResultSuccess) {
        logMessage(kModule, this, 3, "encoder init fail %d", result);
        return kVResultFail;
    }
    // I420 means separate Y, U and V planes in that order, which is how pushSample fills pData.
    int format = videoFormatI420;
    result = m_encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    if (result != cmResultSuccess) {
        logMessage(kModule, this, 3, "set video format fail %d", result);
        return kVResultFail;
    }
    return kVResultOK;
}

// Encodes one frame synchronously. Size, pitches and plane offsets come from the sample's own
// type, but the plane layout comes from the type given to setInputType, so samples must arrive in
// that layout.
VResult VOpenH264Encoder::pushSample(VMediaSample* sample, uint32_t flags)
{
    if (!m_encoder || !m_inputType || !sample || !sample->type() || !sample->buffer())
        return kVResultFail;
    // Bit 0 of the flags asks for an intra frame. The request is made before the frame is checked,
    // so it is also made for a frame that is then refused.
    if (flags & 1)
        m_encoder->ForceIntraFrame(true);
    VMediaType* type = sample->type().get();
    int32_t width = type->intForProperty(kVMediaTypeWidth);
    int32_t height = type->intForProperty(kVMediaTypeHeight);
    if (width <= 0 || height <= 0)
        return kVResultFail;

    SSourcePicture picture;
    memset(&picture, 0, sizeof picture);
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = width;
    picture.iPicHeight = height;
    // OpenH264 takes milliseconds: a sample time of 1.5 becomes 1500. The timestamp-based rate
    // control chosen in setBitrate depends on this value.
    picture.uiTimeStamp = static_cast<long long>(sample->time() * 1000);

    VMediaSampleBuffer* buffer = sample->buffer().get();
    // A buffer without the locking interface is read directly; one that has it must lock
    // successfully first.
    MMediaSampleBufferLocking* locking = vCast<MMediaSampleBufferLocking>(buffer);
    if (locking && locking->lock() != kVResultOK)
        return kVResultFail;
    // Unlocks on every way out of the method. The lock must last until EncodeFrame has returned,
    // since the picture points straight into the payload for at least its Y plane.
    struct Unlock {
        MMediaSampleBufferLocking* locking;
        ~Unlock()
        {
            if (locking)
                (void)locking->unlock();
        }
    } unlock { locking };

    // The address and length are read only under the lock, as a pixel buffer's memory may not be
    // mapped before it.
    const uint8_t* base = buffer->bytes();
    uint64_t length = buffer->length();
    // Halves round down, so an odd last column or row has no chroma of its own: a width of 1919
    // gives 959.
    int32_t chromaWidth = width / 2;
    int32_t chromaHeight = height / 2;
    int64_t yPitch = type->int64ForProperty(kVMediaTypeYPitch);
    if (!base || !planeFits(0, yPitch, height, width, length)) {
        logMessage(kModule, this, 3, "encodeframe fail %d", -1);
        return kVResultFail;
    }
    int32_t subtype = m_inputType->subtype();
    // Each plane is found by its own offset, so it does not matter whether U or V comes first in
    // memory. Nothing is copied here.
    if (subtype == kVMediaTypeYV12) {
        int64_t uOffset = type->int64ForProperty(kVMediaTypeUOffset);
        int64_t uPitch = type->int64ForProperty(kVMediaTypeUPitch);
        int64_t vOffset = type->int64ForProperty(kVMediaTypeVOffset);
        int64_t vPitch = type->int64ForProperty(kVMediaTypeVPitch);
        if (!planeFits(uOffset, uPitch, chromaHeight, chromaWidth, length)
            || !planeFits(vOffset, vPitch, chromaHeight, chromaWidth, length)) {
            logMessage(kModule, this, 3, "encodeframe fail %d", -1);
            return kVResultFail;
        }
        picture.pData[0] = const_cast<uint8_t*>(base);
        picture.pData[1] = const_cast<uint8_t*>(base + uOffset);
        picture.pData[2] = const_cast<uint8_t*>(base + vOffset);
        picture.iStride[0] = int(yPitch);
        picture.iStride[1] = int(uPitch);
        picture.iStride[2] = int(vPitch);
    } else {
        int64_t uvOffset = type->int64ForProperty(kVMediaTypeUVOffset);
        int64_t uvPitch = type->int64ForProperty(kVMediaTypeUVPitch);
        // An interleaved row holds a U and a V byte for each chroma sample: a frame 1920 wide has
        // 960 pairs, so 1920 bytes per row.
        if (!planeFits(uvOffset, uvPitch, chromaHeight, 2 * int64_t(chromaWidth), length)) {
            logMessage(kModule, this, 3, "encodeframe fail %d", -1);
            return kVResultFail;
        }
        // The planes follow the frame: a frame larger than the input type
        // grows them instead of being written past their end.
        uint64_t planeBytes = uint64_t(chromaWidth) * uint64_t(chromaHeight);
        if (m_planeU.count() < planeBytes) {
            m_planeU.setCount(planeBytes);
            m_planeV.setCount(planeBytes);
        }
        if (!m_converter)
            m_converter = VRawVideoConverter::create();
        // The separated planes are written without padding, which is why their stride below is the
        // chroma width and not the source pitch.
        m_converter->splitInterleavedChroma(base + uvOffset, uvPitch, chromaWidth, chromaHeight, m_planeU.items(),
            m_planeV.items(), chromaWidth);
        picture.pData[0] = const_cast<uint8_t*>(base);
        picture.pData[1] = m_planeU.items();
        picture.pData[2] = m_planeV.items();
        picture.iStride[0] = int(yPitch);
        picture.iStride[1] = chromaWidth;
        picture.iStride[2] = chromaWidth;
    }

    SFrameBSInfo info;
    // The output type is built once, from the parameter sets the encoder reports, and later frames
    // reuse it. It is stored only after every step has worked, so a failure here is tried again on
    // the next push.
    if (!m_outputType) {
        memset(&info, 0, sizeof info);
        int result = m_encoder->EncodeParameterSets(&info);
        const SLayerBSInfo& layer = info.sLayerInfo[0];
        // The sequence and picture parameter sets are expected as the first two NAL units of layer
        // 0; fewer cannot describe the stream.
        if (result != cmResultSuccess || info.iLayerNum < 1 || layer.iNalCount < 2) {
            logMessage(kModule, this, 3, "paramsets encoding fail %d", -1);
            return kVResultFail;
        }
        // The two units lie back to back and their lengths include the start codes, so the sum
        // spans both: lengths 19 and 8 give 27 bytes.
        uint64_t setsLength = uint64_t(layer.pNalLengthInByte[0]) + uint64_t(layer.pNalLengthInByte[1]);
        VSmartPtr<VMutableMediaType> outputType = VMutableMediaType::videoType(m_outputSubtype);
        outputType->setIntForProperty(kVMediaTypeWidth, width);
        outputType->setIntForProperty(kVMediaTypeHeight, height);
        if (m_outputSubtype == kVMediaTypeAVCC) {
            // The 4 equals the size of the length prefix written before each NAL unit below; the
            // two have to stay in step.
            VSmartPtr<VData> avcc = VMediaTypeConverter::avccFromAnnexB(layer.pBsBuf, setsLength, 4);
            if (!avcc) {
                logMessage(kModule, this, 3, "paramsets encoding fail %d", -1);
                return kVResultFail;
            }
            outputType->setObjectForProperty(kVMediaTypeExtraDataAVCC, avcc.get());
        } else {
            outputType->setObjectForProperty(kVMediaTypeExtraDataAnnexB,
                VData::dataWithBytes(layer.pBsBuf, setsLength).get());
        }
        m_outputType = outputType;
    }

    // Cleared again, since the parameter set call may have filled it, and on later frames it has
    // not been initialised at all.
    memset(&info, 0, sizeof info);
    int result = m_encoder->EncodeFrame(&picture, &info);
    if (result != cmResultSuccess) {
        logMessage(kModule, this, 3, "encodeframe fail %d", result);
        return kVResultFail;
    }
    VSmartPtr<VMediaSampleBuffer> payload = newObject<VMediaSampleBuffer>();
    for (int layerIndex = 0; layerIndex < info.iLayerNum && layerIndex < MAX_LAYER_NUM_OF_FRAME; ++layerIndex) {
        const SLayerBSInfo& layer = info.sLayerInfo[layerIndex];
        // The NAL units of a layer follow each other in one buffer, so the pointer moves on by the
        // full length, start code included, while the payload gets only the body.
        const uint8_t* unit = layer.pBsBuf;
        for (int nal = 0; nal < layer.iNalCount; ++nal) {
            int unitLength = layer.pNalLengthInByte[nal];
            int skip = startCodeLength(unit, unitLength);
            uint32_t bodyLength = uint32_t(unitLength - skip);
            // Big-endian length of the body alone: a unit of 1004 bytes with a 4-byte start code
            // has a body of 1000, written as 00 00 03 E8.
            uint8_t prefix[4] = { uint8_t(bodyLength >> 24), uint8_t(bodyLength >> 16), uint8_t(bodyLength >> 8),
                uint8_t(bodyLength) };
            payload->appendBytes(prefix, 4);
            payload->appendBytes(unit + skip, bodyLength);
            unit += unitLength;
        }
    }
    // The coded sample keeps the source's time unscaled; only the copy given to the library was
    // turned into milliseconds.
    m_pendingOutput = VMediaSample::sampleWithType(m_outputType.get(), payload.get(), 0, nullptr, sample->time());
    return kVResultOK;
}

VSmartPtr<VMediaSample> VOpenH264Encoder::pullSample()
{
    VSmartPtr<VMediaSample> sample = std::move(m_pendingOutput);
    // Leaves the slot empty, so a second pull without a push between answers null.
    m_pendingOutput = nullptr;
    return sample;
}

VSmartPtr<VArray> VOpenH264Encoder::outputTypes()
{
    VSmartPtr<VMutableArray> types = VMutableArray::array();
    types->addObject(VMediaType::videoType(kVMediaTypeH264));
    types->addObject(VMediaType::videoType(kVMediaTypeAVCC));
    return types;
}

VSmartPtr<VMediaType> VOpenH264Encoder::outputType()
{
    // Null until the first frame has got its parameter sets, so a user has to push before asking.
    return m_outputType;
}

VResult VOpenH264Encoder::setOutputType(VMediaType* type)
{
    if (!type || (type->subtype() != kVMediaTypeAVCC && type->subtype() != kVMediaTypeH264))
        return kVResultFail;
    // The subtype is read when the first frame builds the output type, so it has to be chosen
    // before that push.
    m_outputSubtype = type->subtype();
    return kVResultOK;
}

void VOpenH264Encoder::maxResolution(int32_t* width, int32_t* height)
{
    if (width)
        *width = 1920;
    if (height)
        *height = 1080;
}

int32_t VOpenH264Encoder::maxMacroblocks()
{
    // A 1920 x 1080 frame takes 120 x 68 = 8160 macroblocks, with the height rounded up to whole
    // blocks, and so stays within this limit.
    return 8192;
}

VResult VOpenH264Encoder::profileLevel(int32_t* profile, int32_t* level)
{
    if (profile)
        *profile = 0;
    if (level)
        *level = 0;
    return kVResultOK;
}

VResult VOpenH264Encoder::setProfileLevel(int32_t, int32_t)
{
    return kVResultNotImplemented;
}

bool VOpenH264Encoder::isUsable()
{
    return false;
}

int64_t VOpenH264Encoder::minimumBitrate()
{
    return 0;
}

int64_t VOpenH264Encoder::pendingFrames()
{
    // EncodeFrame gives back its output inside pushSample, so no frame is held back for later.
    return 0;
}

VResult VOpenH264Encoder::setMaxKeyFrameInterval(int32_t)
{
    return kVResultNotImplemented;
}

VResult VOpenH264Encoder::maxKeyFrameInterval(int32_t*)
{
    // The caller's pointer is left unwritten, so its value must not be used after this answer.
    return kVResultNotImplemented;
}

VResult VOpenH264Encoder::setMaxKeyFrameIntervalDuration(double)
{
    return kVResultNotImplemented;
}

VResult VOpenH264Encoder::maxKeyFrameIntervalDuration(double*)
{
    return kVResultNotImplemented;
}

VResult VOpenH264Encoder::setAllowTemporalCompression(bool)
{
    return kVResultNotImplemented;
}

VResult VOpenH264Encoder::setAllowFrameReordering(bool)
{
    return kVResultNotImplemented;
}

// Needs a live encoder, and moves it from fixed quantisers to timestamp-based rate control before
// giving the rate. If the second step fails, the mode change stays in force.
VResult VOpenH264Encoder::setBitrate(int64_t bytesPerSecond)
{
    if (!m_encoder)
        return kVResultFail;
    int mode = RC_TIMESTAMP_MODE;
    if (m_encoder->SetOption(ENCODER_OPTION_RC_MODE, &mode) != cmResultSuccess) {
        logMessage(kModule, this, 3, "failed to set RC mode");
        return kVResultFail;
    }
    SBitrateInfo bitrate;
    bitrate.iLayer = SPATIAL_LAYER_ALL;
    // The interface counts bytes and OpenH264 counts bits: 250000 bytes per second become 2000000.
    bitrate.iBitrate = int(bytesPerSecond * 8);
    if (m_encoder->SetOption(ENCODER_OPTION_BITRATE, &bitrate) != cmResultSuccess) {
        logMessage(kModule, this, 3, "failed to set bitrate");
        return kVResultFail;
    }
    return kVResultOK;
}

int64_t VOpenH264Encoder::bitrate()
{
    if (!m_encoder)
        return 0;
    SBitrateInfo bitrate;
    // Layer 0 is the only layer configured, so its rate is that of the stream. The division drops
    // a remainder: 5000000 bits give 625000 bytes.
    bitrate.iLayer = SPATIAL_LAYER_0;
    bitrate.iBitrate = 0;
    if (m_encoder->GetOption(ENCODER_OPTION_BITRATE, &bitrate) != cmResultSuccess)
        return 0;
    return bitrate.iBitrate / 8;
}

// Turns rate control off again and fixes the quantiser, so this and setBitrate exclude each other:
// the later call decides the mode.
VResult VOpenH264Encoder::setQuality(double quality)
{
    if (!m_encoder)
        return kVResultFail;
    SEncParamExt& params = *m_params;
    params.iRCMode = RC_OFF_MODE;
    // Quality runs against the quantiser: 1 gives the minimum, 0 the maximum. If the range were 0
    // to 51, a quality of 0.5 would give 25.5, cut to 25. The formula does not clamp, so the
    // caller must stay within 0 to 1.
    int quantiser = int(params.iMaxQp - (params.iMaxQp - params.iMinQp) * quality);
    for (SSpatialLayerConfig& layer : params.sSpatialLayers)
        layer.iDLayerQp = quantiser;
    // This option takes the complete structure, which is why m_params is kept after
    // initialisation: the fields not touched here go in with their stored values.
    if (m_encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params) != cmResultSuccess) {
        logMessage(kModule, this, 3, "failed to set options");
        return kVResultFail;
    }
    return kVResultOK;
}

double VOpenH264Encoder::quality()
{
    return m_quality;
}

bool VOpenH264Encoder::isHardware()
{
    return false;
}

VResult VOpenH264Encoder::setHardwareEnabled(bool)
{
    return kVResultNotImplemented;
}

VResult VOpenH264Encoder::setHardwareRequired(bool required)
{
    // Refusing only the demand for hardware rules this encoder out for such users and keeps it
    // available to the others.
    return required ? kVResultNotImplemented : kVResultOK;
}

bool VOpenH264Encoder::isUsingHardware()
{
    return false;
}

// Asks the encoder itself instead of reading m_params, so the answer shows what the library really
// holds.
int32_t VOpenH264Encoder::encoderLayerQuantiser()
{
    if (!m_encoder)
        return -1;
    SEncParamExt params;
    memset(&params, 0, sizeof params);
    if (m_encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params) != cmResultSuccess)
        return -1;
    return params.sSpatialLayers[0].iDLayerQp;
}

int64_t VOpenH264Encoder::encoderTargetBitrate()
{
    if (!m_encoder)
        return -1;
    SEncParamExt params;
    memset(&params, 0, sizeof params);
    if (m_encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params) != cmResultSuccess)
        return -1;
    // In bits per second, unlike bitrate(), which answers bytes.
    return params.iTargetBitrate;
}

V_REGISTER_IMPLEMENTATION(VOpenH264Encoder, VVideoEncoder, 1)
