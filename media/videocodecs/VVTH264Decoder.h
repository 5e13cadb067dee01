#pragma once

#include "media/videocodecs/VVTDecoder.h"

// The platform's H.264 decoder ("Apple H264"): "avcC" samples (subtype 410,
// the record in the type's extra data) decoded into '2vuy', '420v' or '420f'
// frames. Registered under "VVideoDecoder". Threads as VVTDecoder.
class VVTH264Decoder : public VVTDecoder, public MH264DecoderParams {
    V_OBJECT(VVTH264Decoder, VVTDecoder, MH264DecoderParams)
public:
    VVTH264Decoder();
    ~VVTH264Decoder() override;

    VSmartPtr<VString> name() override;

    VResult profileLevel(int32_t* profile, int32_t* level) override;
    void maxResolution(int32_t* width, int32_t* height) override;
    int32_t maxMacroblocks() override;

protected:
    int32_t extraDataProperty() override;
    bool isAcceptableInputType(VMediaType* type) override;
    VHostFormatDescription* createFormatDescription(VMediaType* type) override;

private:
    int32_t level();
};
