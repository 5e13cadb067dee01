#pragma once

#include "media/core/VMediaTransform.h"
#include "media/videocodecs/VCodecParams.h"

#include <cstdint>

class VHostFormatDescription;
class VHostPixelBuffer;
class VHostVTDecompressionSession;
class VMutableArray;
struct VHostCMTime;

// The general part of the platform's video decoders: a decompression session
// made for the first accepted input type (and made again when the type
// changes beyond what the session accepts), one compressed frame per push,
// decoded frames queued as pixel-buffer samples of the output type until they
// are pulled.
//
// No lock of its own: decoding is synchronous, so the session's callback runs
// on the pushing thread before pushSample returns; an owner that pulls from
// another thread serialises pull with push and flush. A failed frame leaves
// its code, which every later push answers.
class VVTDecoder : public VVideoDecoder, public MHardwareCodecParams {
    V_OBJECT(VVTDecoder, VVideoDecoder, MHardwareCodecParams)
public:
    // The session's invalid-session status, and every other failure of it.
    static constexpr int32_t kResultInvalidSession = -10112;
    static constexpr int32_t kResultDecoderFailed = -10111;

    VVTDecoder();
    ~VVTDecoder() override;

    VResult flush() override;
    VSmartPtr<VString> name() override;
    int32_t decoderFlags() override;
    VResult setInputType(VMediaType* type) override;
    VResult pushSample(VMediaSample* sample, uint32_t flags) override;
    VSmartPtr<VMediaSample> pullSample() override;
    VSmartPtr<VArray> outputTypes() override;
    VSmartPtr<VMediaType> outputType() override;
    VResult setOutputType(VMediaType* type) override;

    bool isHardware() override;
    VResult setHardwareEnabled(bool enabled) override;
    VResult setHardwareRequired(bool required) override;
    bool isUsingHardware() override;

    // The code of the last failed frame, or 0.
    int32_t status() const { return m_status; }
    bool hasSession() const { return m_session != nullptr; }

protected:
    // The property of the type that holds the codec's extra data.
    virtual int32_t extraDataProperty() = 0;
    virtual bool isAcceptableInputType(VMediaType* type) = 0;
    // A new description from the type's extra data (the caller releases it),
    // or null.
    virtual VHostFormatDescription* createFormatDescription(VMediaType* type) = 0;

private:
    static void decompressionOutput(void* outputRefCon, void* sourceFrameRefCon, int32_t status, uint32_t infoFlags,
        VHostPixelBuffer* imageBuffer, VHostCMTime presentationTime, VHostCMTime presentationDuration);
    VResult createSession(VHostFormatDescription* description, int32_t width, int32_t height);
    void releaseSession();
    static int32_t resultOf(int32_t status);
    static void releaseSample(void* refCon);

    double m_lastTime = -1.0;
    VHostVTDecompressionSession* m_session = nullptr;
    VSmartPtr<VMediaType> m_outputType;
    VSmartPtr<VMutableArray> m_outputQueue;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_status = 0;
    VHostFormatDescription* m_formatDescription = nullptr;
};
