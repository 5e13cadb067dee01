#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/modules/BinaryCoder/MDataCoding.h"

#include <cstdint>
#include <vector>

class VData;
class VMediaSample;
class VMediaType;
class VMutableArray;
class VString;

// The messages of the "SOUND" channel. Each is one record of the tagged
// binary coding whose field 0 is the message type; the other fields follow in
// ascending number, a repeated field once per element. The host (the agent
// application) sends ServerFormats, Sample, Training and Error and reads the
// others. Decoding reads from a decoder that has indexed one message; a field
// that is missing or of another kind reads as -9. Plain value objects, used by
// one thread at a time.

enum : int64_t {
    kKTPSoundMessageClientHello = 0,
    kKTPSoundMessageServerFormats = 1,
    kKTPSoundMessageClientFormats = 2,
    kKTPSoundMessageSample = 3,
    kKTPSoundMessageSampleAck = 4,
    kKTPSoundMessageTraining = 5,
    kKTPSoundMessageTrainingAck = 6,
    kKTPSoundMessageError = 7,
    kKTPSoundMessageReinit = 8,
};

// Viewer to host: the viewer's protocol version.
class KTPSoundMessageClientHello : public VObject, public MDataCoding {
    V_OBJECT(KTPSoundMessageClientHello, VObject, MDataCoding)
public:
    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

    int64_t version = 0;
};

// Host to viewer: every format the host can send, in its order, and the
// message types it understands beyond the basic ones (the single value 8,
// Reinit).
class KTPSoundMessageServerFormats : public VObject, public MDataCoding {
    V_OBJECT(KTPSoundMessageServerFormats, VObject, MDataCoding)
public:
    KTPSoundMessageServerFormats();
    ~KTPSoundMessageServerFormats() override;

    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

    int64_t version = 0;
    // Of VMediaType.
    VSmartPtr<VMutableArray> formats;
    std::vector<int64_t> values;
};

// Viewer to host: the accepted formats, best first. The first field is read
// and not used.
class KTPSoundMessageClientFormats : public VObject, public MDataCoding {
    V_OBJECT(KTPSoundMessageClientFormats, VObject, MDataCoding)
public:
    KTPSoundMessageClientFormats();
    ~KTPSoundMessageClientFormats() override;

    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

    uint32_t flags = 0;
    // Of VMediaType.
    VSmartPtr<VMutableArray> formats;
};

// Host to viewer: one unit of sound in the format at formatIndex of the
// viewer's list, with the encoder's time in microseconds and, for AAC and
// Opus, the codec's name.
class KTPSoundMessageSample : public VObject, public MDataCoding {
    V_OBJECT(KTPSoundMessageSample, VObject, MDataCoding)
public:
    KTPSoundMessageSample();
    ~KTPSoundMessageSample() override;

    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

    int64_t formatIndex = 0;
    VSmartPtr<VMediaSample> sample;
    int64_t encodingTime = 0;
    VSmartPtr<VString> codecName;
};

// Viewer to host: the time of the acknowledged sample (seconds) and the sound
// the viewer holds buffered (microseconds).
class KTPSoundMessageSampleAck : public VObject, public MDataCoding {
    V_OBJECT(KTPSoundMessageSampleAck, VObject, MDataCoding)
public:
    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

    double sampleTime = 0;
    int64_t bufferedTime = 0;
};

// Host to viewer; carried for completeness, never sent.
class KTPSoundMessageTraining : public VObject, public MDataCoding {
    V_OBJECT(KTPSoundMessageTraining, VObject, MDataCoding)
public:
    KTPSoundMessageTraining();
    ~KTPSoundMessageTraining() override;

    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

    int64_t value = 0;
    // Optional.
    VSmartPtr<VData> bytes;
};

// Viewer to host; decoded and not used.
class KTPSoundMessageTrainingAck : public VObject, public MDataCoding {
    V_OBJECT(KTPSoundMessageTrainingAck, VObject, MDataCoding)
public:
    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

    int64_t first = 0;
    int64_t second = 0;
};

// Host to viewer: a negative result and a short text.
class KTPSoundMessageError : public VObject, public MDataCoding {
    V_OBJECT(KTPSoundMessageError, VObject, MDataCoding)
public:
    KTPSoundMessageError();
    KTPSoundMessageError(int32_t code, const VSmartPtr<VString>& text);
    ~KTPSoundMessageError() override;

    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

    int32_t code = 0;
    VSmartPtr<VString> text;
};

// Viewer to host: start over with a fresh ServerFormats. Only its type.
class KTPSoundMessageReinit : public VObject, public MDataCoding {
    V_OBJECT(KTPSoundMessageReinit, VObject, MDataCoding)
public:
    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;
};
