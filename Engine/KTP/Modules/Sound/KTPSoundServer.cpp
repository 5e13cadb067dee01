/*
 * Plays captured sound to one viewer over the "SOUND" channel. A ClientHello is answered with the
 * formats the host can send, the ClientFormats reply picks a pipeline of capture, optional PCM
 * conversion and optional encoder, and a thread then sends one Sample message per packet. The
 * capture side only queues samples in a KTPAudioInProxy; conversion, encoding and sending run on
 * the sample thread under the module lock. Acknowledgements come back through handleMessage and
 * decide whether later samples are skipped. ServerFormats must go out before ClientFormats is
 * handled, since it creates the audio input and the pipes that the choice relies on.
 */
#include "Engine/KTP/Modules/Sound/KTPSoundServer.h"

#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/Modules/Sound/KTPAudioInSplitter.h"
#include "Engine/KTP/Modules/Sound/KTPSoundMessages.h"
#include "Engine/KTP/Modules/Sound/KTPSplitterAudioIn.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/MStreamPriority.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"
#include "media/audio/VPCMConverter.h"
#include "media/core/VAudioIn.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaTransform.h"
#include "media/core/VMediaType.h"

#include <cstring>

namespace {

constexpr const char* kModule = "KTPSoundServer";
constexpr uint64_t kOutputBufferCapacity = 16384;
// With kRestartResult, one of the two results for which threadMain starts the sound over instead
// of reporting an error, provided the viewer's version is at least 2.
constexpr int32_t kRateChanged = -4100;
constexpr int32_t kRestartResult = -10123;

// Missing, empty or all zero bytes.
bool isSilent(VMediaSample* sample)
{
    VMediaSampleBuffer* buffer = sample->buffer().get();
    if (!buffer || buffer->length() == 0)
        return true;
    const uint8_t* bytes = buffer->bytes();
    uint64_t length = buffer->length();
    uint64_t index = 0;
    // Eight bytes are tested at a time, copied out with memcpy because the buffer need not be
    // aligned. With 20 bytes, the words at 0 and 8 are read here and bytes 16 to 19 are left for
    // the loop below.
    for (; index + 8 <= length; index += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + index, 8);
        if (word)
            return false;
    }
    for (; index < length; ++index)
        if (bytes[index])
            return false;
    return true;
}

// Seconds of sound in a PCM sample, 0 when its type does not say.
double sampleSeconds(VMediaSample* sample)
{
    VMediaType* type = sample->type().get();
    VMediaSampleBuffer* buffer = sample->buffer().get();
    if (!type || !buffer)
        return 0;
    // Widened to 64 bits before multiplying. Stereo at 16 bits gives 2 * 16 / 8 = 4 bytes per
    // frame, so 1920 bytes at 48000 Hz are 480 frames, or 0.01 s.
    int64_t frameBytes = int64_t(type->intForProperty(kVMediaTypeChannels)) * type->intForProperty(kVMediaTypeDepthBits) / 8;
    int64_t rate = type->intForProperty(kVMediaTypeSampleRate);
    // Also keeps the divisions below from dividing by zero when a property is missing or smaller
    // than one byte per frame.
    if (frameBytes <= 0 || rate <= 0)
        return 0;
    return double(buffer->length() / uint64_t(frameBytes)) / double(rate);
}

// Whether a PCM format can feed an encoder of the given rate: the rate must match exactly, with
// one or two channels of 16 bits. 44100 Hz stereo at 16 bits passes for 44100 and fails for 48000.
bool offersEncoding(VMediaType* type, int32_t rate)
{
    int32_t channels = type->intForProperty(kVMediaTypeChannels);
    return type->intForProperty(kVMediaTypeSampleRate) == rate && (channels == 1 || channels == 2)
        && type->intForProperty(kVMediaTypeDepthBits) == 16;
}

// Compares by isEqual, not by pointer, because the viewer's formats are decoded into objects of
// their own. A null list contains nothing.
bool containsType(VArray* types, VObject* type)
{
    for (int64_t i = 0; types && i < types->count(); ++i)
        if (types->rawObjectAtIndex(i)->isEqual(type))
            return true;
    return false;
}

}

KTPSoundPipeInfo::KTPSoundPipeInfo(const VSmartPtr<VMediaType>& source, const VSmartPtr<VMediaType>& converted,
    const VSmartPtr<VMediaType>& encoded)
    : m_source(source)
    , m_converted(converted)
    , m_encoded(encoded)
{
}

KTPSoundPipeInfo::~KTPSoundPipeInfo() = default;

// The last stage that is present decides what leaves the pipe. This is the type offered in
// ServerFormats and the one setUpPipeline matches against the viewer's choice.
VSmartPtr<VMediaType> KTPSoundPipeInfo::finalType() const
{
    return m_encoded ? m_encoded : m_converted ? m_converted : m_source;
}

KTPAudioInProxy::KTPAudioInProxy(VConditionInline* condition)
    : m_condition(condition)
{
}

KTPAudioInProxy::~KTPAudioInProxy() = default;

// Called by the audio input for each captured sample. It takes the proxy's own lock rather than
// the module lock, so capture does not have to wait while the sample thread encodes or sends.
void KTPAudioInProxy::onSample(VAudioIn*, VMediaSample* sample)
{
    VMutexLocker locker(m_lock);
    double seconds = sampleSeconds(sample);
    m_queue.emplace_back(VSmartPtr<VMediaSample>(sample), seconds);
    m_queuedSeconds += seconds;
    bool dropped = false;
    // The oldest samples go first, which keeps the delay down. The newest one stays even if it
    // alone is longer than the limit, so the queue is not emptied here.
    while (m_queue.size() > 1 && m_queuedSeconds > kMaximumQueuedSeconds) {
        m_queuedSeconds -= m_queue.front().second;
        m_queue.pop_front();
        ++m_dropped;
        dropped = true;
    }
    // Logged once for each time the queue runs full.
    if (dropped && !m_dropping)
        logMessage(kModule, this, 1, "sound queue holds %.1f s, dropping the oldest samples", kMaximumQueuedSeconds);
    if (dropped)
        m_dropping = true;
    m_condition->broadcast();
}

// Keeps the latest status for takeSample to return and wakes the sample thread, which ends its
// loop when the code is a failure.
void KTPAudioInProxy::onStatus(VAudioIn*, int32_t code)
{
    VMutexLocker locker(m_lock);
    m_status = code;
    m_condition->broadcast();
}

// Hands over the oldest sample, or null when the queue is empty. The status is set in both cases,
// so a caller learns of a failure even with nothing queued.
VSmartPtr<VMediaSample> KTPAudioInProxy::takeSample(int32_t* status)
{
    VMutexLocker locker(m_lock);
    *status = m_status;
    if (m_queue.empty())
        return nullptr;
    VSmartPtr<VMediaSample> sample = std::move(m_queue.front().first);
    m_queuedSeconds -= m_queue.front().second;
    m_queue.pop_front();
    if (m_queue.empty()) {
        // Set to exactly zero so that rounding left by adding and subtracting doubles cannot build
        // up. Clearing m_dropping lets the next overflow be logged again.
        m_queuedSeconds = 0;
        m_dropping = false;
    }
    return sample;
}

int64_t KTPAudioInProxy::queuedCount()
{
    VMutexLocker locker(m_lock);
    return int64_t(m_queue.size());
}

// Counts over the life of this proxy; setUpPipeline makes a new one for each start, which begins
// its own count.
int64_t KTPAudioInProxy::droppedCount()
{
    VMutexLocker locker(m_lock);
    return m_dropped;
}

KTPSoundServer::KTPSoundServer()
    : m_outputBuffer(VMutableData::dataWithCapacity(kOutputBufferCapacity))
    , m_serverFormats(VMutableArray::array())
    , m_pipes(VMutableArray::array())
{
    // The encoder writes into m_outputBuffer for the whole life of the module, and
    // sendSoundMessage reads the finished bytes from there.
    m_encoder = newObject<VBinaryEncoder>(m_outputBuffer);
}

KTPSoundServer::~KTPSoundServer()
{
    // shutdown is expected to have released the input before this point, as it also stops the
    // thread that runs on this object.
    if (m_audioIn)
        logMessage(kModule, this, 1, "destroying sound server with live audioIn!");
    logMessage(kModule, this, 3, "~KTPSoundServer");
}

bool KTPSoundServer::accept(int64_t channel, const uint8_t* parameters, uint64_t length)
{
    VMutexLocker locker(m_lock);
    // Only the first five bytes are compared, so longer parameters that begin with "SOUND" are
    // accepted too. The length is tested first, so shorter parameters are not read past their end.
    if (length < 5 || !parameters || std::memcmp(parameters, "SOUND", 5) != 0)
        return false;
    // A module plays one channel: another "SOUND" channel of the session
    // gets a module of its own, with its own consumer of the shared capture,
    // instead of taking this one's.
    if (m_channelID >= 0 && m_channelID != channel)
        return false;
    m_channelID = channel;
    setChannel(channel);
    return true;
}

bool KTPSoundServer::requiresAuth()
{
    return true;
}

// Takes the channel's output stream from the transport. Each step of the chain may be missing, in
// which case the channel stream is set to null. No sound starts here; that waits for the viewer's
// messages.
void KTPSoundServer::start(const VSmartPtr<KTPChannelParams>& params)
{
    VMutexLocker locker(m_lock);
    if (!params)
        return;
    VSmartPtr<MMultichannelDest> dest = params->transportDest() ? params->transportDest()->multichannelDest() : nullptr;
    VSmartPtr<VOutputStream> stream = dest ? dest->streamForChannel(uint64_t(params->channel())) : nullptr;
    if (auto* priority = vCast<MStreamPriority>(stream.get()))
        priority->setPriority(9);
    setChannelStream(stream);
    m_serverParams = params->serverParams();
}

void KTPSoundServer::stop()
{
    VMutexLocker locker(m_lock);
    // Set before shutdown, which gives up the lock for a while, and read by restart, so that a
    // restart already posted to the main thread does nothing after the stop.
    m_stopped = true;
    shutdown(true);
}

void KTPSoundServer::setClock(Clock clock)
{
    VMutexLocker locker(m_lock);
    m_clock = std::move(clock);
}

// The clock for silence and flow control, replaceable through setClock. The caller must hold the
// module lock.
int64_t KTPSoundServer::now()
{
    return m_clock ? m_clock() : monotonicMicroseconds().m_timeMCS;
}

int32_t KTPSoundServer::state()
{
    VMutexLocker locker(m_lock);
    return m_state;
}

// Position in the viewer's list, not in the list the host offered. It equals the length of the
// viewer's list when none of its formats could be set up.
int64_t KTPSoundServer::formatIndex()
{
    VMutexLocker locker(m_lock);
    return m_formatIndex;
}

// Packets sent and not yet acknowledged, at most kMaximumAckHistory of them.
int64_t KTPSoundServer::ackHistoryCount()
{
    VMutexLocker locker(m_lock);
    return int64_t(m_ackHistory.size());
}

// Runs on across restarts, as do the other two sample counters, because shutdown does not reset
// them.
int64_t KTPSoundServer::silentSamplesDropped()
{
    VMutexLocker locker(m_lock);
    return m_silentDropped;
}

int64_t KTPSoundServer::flowSamplesDropped()
{
    VMutexLocker locker(m_lock);
    return m_flowDropped;
}

int64_t KTPSoundServer::samplesSent()
{
    VMutexLocker locker(m_lock);
    return m_samplesSent;
}

// Becomes true once the formats are being offered, which is before state() turns 1.
bool KTPSoundServer::hasAudioIn()
{
    VMutexLocker locker(m_lock);
    return bool(m_audioIn);
}

// The encoder and its buffer are shared by all outgoing messages, so the caller must hold the
// module lock from the reset until the bytes are handed to sendMessage. A message that fails to
// encode is not sent, and the result speaks of the encoding alone.
VResult KTPSoundServer::sendSoundMessage(MDataCoding* message)
{
    m_encoder->reset();
    VResult result = message->encode(m_encoder.get());
    if (result.m_code < 0)
        return result;
    sendMessage(m_outputBuffer->bytes(), m_outputBuffer->length());
    return result;
}

void KTPSoundServer::sendError(int32_t code, const char* text)
{
    VSmartPtr<KTPSoundMessageError> error = newObject<KTPSoundMessageError>(code, VString::stringWithUTF8String(text));
    (void)sendSoundMessage(error.get());
}

VResult KTPSoundServer::handleMessage(const uint8_t* bytes, uint64_t length)
{
    // The module base holds the module lock (once) while it hands a message.
    VBinaryDecoder decoder;
    VResult result = decoder.setData(bytes, length);
    if (V_FAILED(result.m_code))
        return result;
    int64_t type = -1;
    // Field 0 holds the message type and selects the class that decodes the remaining fields from
    // the same decoder.
    result = decoder.readInt64(&type, 0, 0);
    if (V_FAILED(result.m_code))
        return result;
    switch (type) {
    case kKTPSoundMessageClientHello: {
        VSmartPtr<KTPSoundMessageClientHello> hello = newObject<KTPSoundMessageClientHello>();
        result = hello->decode(&decoder);
        if (V_FAILED(result.m_code))
            return result;
        // A second hello while sound is playing stops the pipeline but keeps the old input, so
        // that sendServerFormats can create the new consumer before the old one is released.
        if (m_state == 1)
            shutdown(false, true);
        m_clientVersion = hello->version;
        sendServerFormats();
        return kVResultOK;
    }
    case kKTPSoundMessageClientFormats: {
        VSmartPtr<KTPSoundMessageClientFormats> formats = newObject<KTPSoundMessageClientFormats>();
        result = formats->decode(&decoder);
        if (V_FAILED(result.m_code))
            return result;
        // The input has to survive this shutdown: setUpPipeline fails without one, and only
        // sendServerFormats creates it.
        if (m_state == 1)
            shutdown(false, true);
        m_clientFormats = formats->formats;
        logMessage(kModule, this, 2, "Client Audio Formats: %N", m_clientFormats.get());
        (void)startWithClientFormats();
        // A failed start still counts as a handled message, because startWithClientFormats has
        // already told the viewer with an Error message.
        return kVResultOK;
    }
    case kKTPSoundMessageSampleAck: {
        // An acknowledgement can arrive after the pipeline was shut down. Its history is gone by
        // then, so it is ignored without being decoded.
        if (m_state != 1)
            return kVResultOK;
        VSmartPtr<KTPSoundMessageSampleAck> ack = newObject<KTPSoundMessageSampleAck>();
        result = ack->decode(&decoder);
        if (V_FAILED(result.m_code))
            return result;
        handleAck(ack->sampleTime, ack->bufferedTime);
        return kVResultOK;
    }
    case kKTPSoundMessageTrainingAck: {
        if (m_state != 1)
            return kVResultOK;
        VSmartPtr<KTPSoundMessageTrainingAck> ack = newObject<KTPSoundMessageTrainingAck>();
        result = ack->decode(&decoder);
        if (V_FAILED(result.m_code))
            return result;
        return kVResultOK;
    }
    case kKTPSoundMessageReinit:
        logMessage(kModule, this, 2, "reinit from client");
        // Releases the input as well, so the formats are gathered again from a new consumer. The
        // viewer must answer with ClientFormats before sound resumes.
        shutdown(false);
        sendServerFormats();
        return kVResultOK;
    default:
        logMessage(kModule, this, 1, "unknown audio message %d!", int(type));
        return kVResultFail;
    }
}

bool KTPSoundServer::setUpAudioIn()
{
    // The new consumer comes first, so a channel that replaces its own does
    // not switch the loopback device off and on again.
    VSmartPtr<KTPAudioInSplitter> splitter = KTPAudioInSplitter::sharedInstance();
    VSmartPtr<KTPSplitterAudioIn> input = splitter ? splitter->createAudioIn() : nullptr;
    // Assigned even when it is null, so a failure also lets go of the previous input and a later
    // ClientFormats is refused by setUpPipeline.
    m_audioIn = input;
    return bool(m_audioIn);
}

// Creates each registered encoder in turn just to read its output types, and stops at the first
// that lists the subtype.
bool KTPSoundServer::hasEncoderForSubtype(int32_t subtype)
{
    int32_t count = VClassFactory::count<VAudioEncoder>();
    for (int32_t n = 0; n < count; ++n) {
        VSmartPtr<VAudioEncoder> encoder = VClassFactory::create<VAudioEncoder>(n);
        VSmartPtr<VArray> types = encoder ? encoder->outputTypes() : nullptr;
        for (int64_t i = 0; types && i < types->count(); ++i) {
            auto* type = vCast<VMediaType>(types->rawObjectAtIndex(i));
            if (type && type->subtype() == subtype)
                return true;
        }
    }
    return false;
}

// Builds every route from the input to a sendable format and offers the final types. Encoded pipes
// come first, then direct PCM, then converted PCM. For example, a 48000 Hz stereo 16 bit source
// with a conversion to 44100 Hz and both encoders present gives AAC at 44100, Opus at 48000, PCM
// at 48000, PCM at 44100.
void KTPSoundServer::sendServerFormats()
{
    if (!setUpAudioIn()) {
        logMessage(kModule, this, 2, "problem initializing audio device, won't continue");
        sendError(kVResultFail, "Failed to init sound device");
        return;
    }
    VSmartPtr<VArray> sources = m_audioIn->inputTypes();
    logMessage(kModule, this, 2, "audio device direct outputs: %N", sources.get());
    VSmartPtr<VMutableArray> directPipes = VMutableArray::array();
    VSmartPtr<VMutableArray> convertedPipes = VMutableArray::array();
    for (int64_t i = 0; sources && i < sources->count(); ++i) {
        VSmartPtr<VMediaType> source(vCast<VMediaType>(sources->rawObjectAtIndex(i)));
        if (!source)
            continue;
        directPipes->addObject(newObject<KTPSoundPipeInfo>(source, nullptr, nullptr));
        VSmartPtr<VPCMConverter> converter = newObject<VPCMConverter>();
        // A source the converter refuses is still offered directly; it only gets no converted
        // pipes.
        if (converter->setInputType(source.get()).m_code < 0)
            continue;
        VSmartPtr<VArray> outputs = converter->outputTypes();
        for (int64_t k = 0; outputs && k < outputs->count(); ++k) {
            VSmartPtr<VMediaType> converted(vCast<VMediaType>(outputs->rawObjectAtIndex(k)));
            if (converted)
                convertedPipes->addObject(newObject<KTPSoundPipeInfo>(source, converted, nullptr));
        }
    }
    // Direct pipes stand before converted ones. Where two pipes end in the same type,
    // setUpPipeline tries them in this order and so prefers the one without a conversion.
    VSmartPtr<VMutableArray> pcmPipes = VMutableArray::arrayWithArray(directPipes.get());
    pcmPipes->addObjectsFromArray(convertedPipes.get());

    VSmartPtr<VMutableArray> pipes = VMutableArray::array();
    const struct {
        int32_t subtype;
        int32_t rate;
    } encodings[] = { { kVMediaTypeMP4A, 44100 }, { kVMediaTypeOpus, 48000 } };
    for (const auto& encoding : encodings) {
        if (!hasEncoderForSubtype(encoding.subtype))
            continue;
        for (int64_t i = 0; i < pcmPipes->count(); ++i) {
            auto* pipe = vCast<KTPSoundPipeInfo>(pcmPipes->rawObjectAtIndex(i));
            VSmartPtr<VMediaType> pcm = pipe->finalType();
            if (!offersEncoding(pcm.get(), encoding.rate))
                continue;
            // The encoded type is derived from the PCM type with only the subtype replaced here,
            // so it describes the rate and channels that go into the encoder.
            VSmartPtr<VMutableMediaType> encoded = pcm->mutableMediaType();
            encoded->setSubtype(encoding.subtype);
            pipes->addObject(newObject<KTPSoundPipeInfo>(pipe->sourceType(), pipe->convertedType(),
                VSmartPtr<VMediaType>(encoded.get())));
        }
    }
    pipes->addObjectsFromArray(pcmPipes.get());
    // Kept for setUpPipeline, which looks up the viewer's choice here. m_serverFormats is rebuilt
    // together with it so that both describe the same offer.
    m_pipes = pipes;
    m_serverFormats = VMutableArray::array();
    for (int64_t i = 0; i < pipes->count(); ++i)
        m_serverFormats->addObject(vCast<KTPSoundPipeInfo>(pipes->rawObjectAtIndex(i))->finalType());
    logMessage(kModule, this, 2, "Server formats: %N", m_serverFormats.get());

    VSmartPtr<KTPSoundMessageServerFormats> message = newObject<KTPSoundMessageServerFormats>();
    message->version = 2;
    message->formats = VMutableArray::arrayWithArray(m_serverFormats.get());
    message->values = { kKTPSoundMessageReinit };
    (void)sendSoundMessage(message.get());
}

// Checks the viewer's list, builds the pipeline and then turns the input on. The caller holds the
// module lock throughout, so the new sample thread cannot begin its work until the state is
// complete.
VResult KTPSoundServer::startWithClientFormats()
{
    VResult result = kVResultOK;
    if (!m_clientFormats || m_clientFormats->count() == 0) {
        result = kVResultFail;
    } else {
        // One format that was not offered rejects the whole list, even when others in it would
        // work.
        for (int64_t i = 0; i < m_clientFormats->count(); ++i) {
            if (!containsType(m_serverFormats.get(), m_clientFormats->rawObjectAtIndex(i))) {
                logMessage(kModule, this, 1,
                    "malformed client formats, client specified format server does not understand");
                result = kVResultFail;
                break;
            }
        }
    }
    if (result.m_code >= 0)
        result = setUpPipeline();
    // Capture is switched on last, after the listeners and the thread are in place.
    if (result.m_code >= 0) {
        m_state = 1;
        (void)m_audioIn->setState(1);
        return result;
    }
    sendError(result.m_code, "Failed to start audio");
    return result;
}

// Walks the viewer's formats in its order of preference and, for each, the pipes that end in that
// format, until one can be set up completely. A stage that refuses its type moves on to the next
// pipe. On success it connects a new proxy to the input and starts the sample thread.
VResult KTPSoundServer::setUpPipeline()
{
    logMessage(kModule, this, 2, "initializing audio server");
    m_formatIndex = 0;
    m_audioEncoder = nullptr;
    m_codecName = nullptr;
    m_converter = nullptr;
    if (!m_clientFormats || !m_audioIn)
        return kVResultFail;
    // Stays a failure until one pipe has passed every stage, so each continue below leaves the
    // search open.
    VResult result = kVResultFail;
    for (int64_t c = 0; c < m_clientFormats->count(); ++c) {
        auto* clientFormat = vCast<VMediaType>(m_clientFormats->rawObjectAtIndex(c));
        logMessage(kModule, this, 2, "Trying %N", clientFormat);
        for (int64_t p = 0; p < m_pipes->count(); ++p) {
            auto* pipe = vCast<KTPSoundPipeInfo>(m_pipes->rawObjectAtIndex(p));
            if (!pipe->finalType()->isEqual(clientFormat))
                continue;
            if (m_audioIn->setup(pipe->sourceType().get()).m_code < 0)
                continue;
            // Cleared for each attempt, so that a converter from an earlier pipe whose encoder
            // failed is not used with this one.
            m_converter = nullptr;
            if (pipe->convertedType()) {
                VSmartPtr<VPCMConverter> converter = newObject<VPCMConverter>();
                if (converter->setInputType(pipe->sourceType().get()).m_code < 0)
                    continue;
                logMessage(kModule, this, 2, "Using audio converter: %N to %N", pipe->sourceType().get(),
                    pipe->convertedType().get());
                if (converter->setOutputType(pipe->convertedType().get()).m_code < 0)
                    continue;
                m_converter = converter;
            }
            if (pipe->encodedType()) {
                m_audioEncoder = nullptr;
                m_codecName = nullptr;
                int32_t count = VClassFactory::count<VAudioEncoder>();
                VSmartPtr<VAudioEncoder> found;
                for (int32_t n = 0; n < count && !found; ++n) {
                    VSmartPtr<VAudioEncoder> encoder = VClassFactory::create<VAudioEncoder>(n);
                    // Encoders are probed with the output type first, and the first to accept it
                    // is taken. Its input type is set afterwards from the PCM stage that feeds it.
                    if (encoder && encoder->setOutputType(clientFormat).m_code >= 0) {
                        logMessage(kModule, this, 2, "found encoder %s for format %N", encoder->className(), clientFormat);
                        found = encoder;
                    }
                }
                if (!found) {
                    logMessage(kModule, this, 1, "encoder not found!");
                    result = kVResultFail;
                    continue;
                }
                // The encoder receives the converted sound if the pipe has a conversion, otherwise
                // the source format unchanged.
                VMediaType* input = pipe->convertedType() ? pipe->convertedType().get() : pipe->sourceType().get();
                if (found->setInputType(input).m_code < 0)
                    continue;
                m_audioEncoder = found;
                int32_t subtype = pipe->encodedType()->subtype();
                m_codecName = subtype == kVMediaTypeOpus ? VSTR("opus")
                    : subtype == kVMediaTypeMP4A        ? VSTR("aac")
                                                        : VSmartPtr<VString>();
            } else {
                m_audioEncoder = nullptr;
                m_codecName = nullptr;
            }
            result = kVResultOK;
            break;
        }
        if (result.m_code >= 0)
            break;
        // Advances once per rejected viewer format, not per pipe. If the first of three formats
        // fails and the second works, the index is 1, and that is what each Sample message
        // carries.
        ++m_formatIndex;
    }
    if (result.m_code < 0) {
        logMessage(kModule, this, 1, "failed to init audio with client formats %N", m_clientFormats.get());
        return result;
    }
    m_proxy = newObject<KTPAudioInProxy>(&m_condition);
    {
        // The input's listener lists are changed under its signal lock, here and in
        // unsubscribeProxy.
        VMutexLocker signals(m_audioIn->signalLock());
        m_audioIn->samples.addMemberListener(m_proxy.get(), &KTPAudioInProxy::onSample);
        m_audioIn->status.addMemberListener(m_proxy.get(), &KTPAudioInProxy::onStatus);
    }
    m_silenceStart = kNoSilence;
    m_silenceSkipping = false;
    // Zero means that no acknowledgement has arrived for this pipeline, which leaves flow control
    // off until the first one does.
    m_lastAckTime = 0;
    m_clientBuffer = 0;
    m_sampleThread = VThread::threadWithMember(this, &KTPSoundServer::threadMain, "KTPSoundServer", false);
    m_sampleThread->start();
    return result;
}

// Runs the sample loop with the module lock held and decides what a failure means: a restart for
// the two restart results, an Error message for other failures, nothing for a cancelled thread.
void KTPSoundServer::threadMain()
{
    VMutexLocker locker(m_lock);
    VResult result = pumpSamples();
    if (result.m_code < 0 && result.m_code != kVResultCancelled) {
        if ((result.m_code == kRateChanged || result.m_code == kRestartResult) && m_clientVersion >= 2) {
            logMessage(kModule, this, 2, "restarting sound");
            // Posted to the main thread because restart calls shutdown, which joins this thread; a
            // direct call would have the thread wait for itself.
            performOnMainThread(VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &KTPSoundServer::restart)),
                false);
        } else {
            logMessage(kModule, this, 1, "telling client we can't play sound anymore");
            sendError(result.m_code, "Audio processing error");
        }
    }
}

// Takes samples until a failure or a cancel. The module lock is given up while waiting on an empty
// queue, which is when message handlers and getters can get in.
VResult KTPSoundServer::pumpSamples()
{
    VThread* thread = VThread::currentThreadPointer();
    // A reference of its own keeps the proxy alive for the whole loop, whatever happens to the
    // member.
    VSmartPtr<KTPAudioInProxy> proxy = m_proxy;
    for (;;) {
        // A cancelled thread ends quietly: the pipeline is being shut down.
        if (!proxy || (thread && thread->isCancelled()))
            return kVResultCancelled;
        int32_t status = 0;
        VSmartPtr<VMediaSample> sample = proxy->takeSample(&status);
        // A failed status comes before the sound: a sample taken in the same call is discarded.
        if (V_FAILED(status))
            return status;
        if (!sample) {
            // Bounded, so that a wake-up between the look and the wait costs
            // a moment, never the rest of the sound.
            (void)m_condition.wait(m_lock, 0.1);
            sample = proxy->takeSample(&status);
            if (V_FAILED(status))
                return status;
        }
        // Tested again because shutdown may have cancelled the thread while the wait had released
        // the lock.
        if (thread && thread->isCancelled())
            return kVResultCancelled;
        if (!sample)
            continue;
        VResult result = processSample(sample.get());
        if (result.m_code < 0)
            return result;
    }
}

// Runs on the main thread some time after the sample thread has ended. The viewer receives a fresh
// ServerFormats and has to choose again.
void KTPSoundServer::restart()
{
    VMutexLocker locker(m_lock);
    if (m_stopped)
        return;
    logMessage(kModule, this, 2, "restarting");
    shutdown(false);
    sendServerFormats();
}

// Takes one captured sample through the silence check, flow control, conversion, encoding and
// sending. A skipped sample returns success; a negative result ends the sample thread.
VResult KTPSoundServer::processSample(VMediaSample* captured)
{
    int64_t current = now();
    if (isSilent(captured)) {
        // The start is noted at the first silent sample only. Silence is still sent until it has
        // lasted kSilenceSentMicroseconds, so short pauses reach the viewer unbroken.
        if (m_silenceStart <= kNoSilence)
            m_silenceStart = current;
        if (current - m_silenceStart >= kSilenceSentMicroseconds) {
            if (!m_silenceSkipping) {
                logMessage(kModule, this, 2, "silence skip begin");
                m_silenceSkipping = true;
            }
            ++m_silentDropped;
            return kVResultOK;
        }
    } else {
        if (m_silenceSkipping) {
            logMessage(kModule, this, 2, "silence skip end");
            m_silenceSkipping = false;
        }
        m_silenceStart = kNoSilence;
    }
    if (m_lastAckTime > 0) {
        // The viewer's buffer is taken to drain in real time since its last report. If it reported
        // 500000 microseconds and 200000 have passed, 300000 are assumed to be left, and the
        // sample is skipped if that reaches the limit.
        int64_t elapsed = current - m_lastAckTime;
        if (m_clientBuffer - elapsed >= kMaximumClientBufferMicroseconds) {
            logMessage(kModule, this, 3, "skipping sample buftime %f delay %f", double(m_clientBuffer) / 1e6,
                double(elapsed) / 1e6);
            ++m_flowDropped;
            return kVResultOK;
        }
    }
    VSmartPtr<VMediaSample> sample(captured);
    if (m_converter) {
        sample = m_converter->convertSample(sample.get());
        // The converter gave nothing to send for this sample, which is not treated as an error.
        if (!sample)
            return kVResultOK;
    }
    int64_t encodingTime = 0;
    VSmartPtr<VMediaSample> packet;
    if (m_audioEncoder) {
        // Measured on the real monotonic clock even when setClock has replaced the one used for
        // the other decisions. Only the push is timed, and all packets pulled after it carry the
        // same value.
        int64_t before = monotonicMicroseconds().m_timeMCS;
        VResult pushed = m_audioEncoder->pushSample(sample.get(), 0);
        encodingTime = monotonicMicroseconds().m_timeMCS - before;
        if (pushed.m_code < 0) {
            logMessage(kModule, this, 1, "encoder fail");
            return pushed;
        }
        // An encoder may hold sound back or release several packets at once, so one push can lead
        // to no, one or many turns of the loop below. Plain PCM takes exactly one.
        packet = m_audioEncoder->pullSample();
    } else {
        packet = sample;
    }
    // One Sample message, refilled for every packet.
    if (!m_sampleMessage)
        m_sampleMessage = newObject<KTPSoundMessageSample>();
    KTPSoundMessageSample* message = m_sampleMessage.get();
    while (packet) {
        message->formatIndex = m_formatIndex;
        message->sample = packet;
        message->encodingTime = encodingTime;
        message->codecName = m_codecName;
        VResult result = sendSoundMessage(message);
        // The message is kept for reuse, so its reference is dropped here to avoid holding the
        // packet's memory until the next one is sent.
        message->sample = nullptr;
        if (m_ackHistory.size() >= kMaximumAckHistory) {
            // A viewer that does not acknowledge: the oldest entry goes as a
            // missing acknowledgement would, logged once per run.
            if (!m_historyFull)
                logMessage(kModule, this, 1, "MISSING ACK %f, removing from history", m_ackHistory.front().time);
            m_historyFull = true;
            m_ackHistory.pop_front();
        }
        // The packet's own time is the key by which handleAck finds this entry. Packets are
        // appended in sending order, so the front is the oldest.
        m_ackHistory.push_back(AckEntry { packet->time(), current });
        if (result.m_code < 0)
            return result;
        ++m_samplesSent;
        packet = m_audioEncoder ? m_audioEncoder->pullSample() : nullptr;
    }
    return kVResultOK;
}

void KTPSoundServer::handleAck(double time, int64_t buffered)
{
    while (!m_ackHistory.empty()) {
        const AckEntry& oldest = m_ackHistory.front();
        if (time > oldest.time) {
            logMessage(kModule, this, 3, "MISSING ACK %f, removing from history", oldest.time);
            m_ackHistory.pop_front();
            continue;
        }
        // An exact comparison of doubles, so the viewer has to return the time just as it was
        // sent. Only a match updates the buffer level that processSample uses.
        if (time == oldest.time) {
            m_historyFull = false;
            m_lastAckTime = now();
            m_clientBuffer = buffered;
            m_ackHistory.pop_front();
            return;
        }
        logMessage(kModule, this, 3, "ACK %f from the past, ignoring", time);
        return;
    }
    logMessage(kModule, this, 3, "ACK %f without history!", time);
}

void KTPSoundServer::unsubscribeProxy()
{
    if (!m_audioIn || !m_proxy)
        return;
    VMutexLocker signals(m_audioIn->signalLock());
    m_audioIn->samples.removeTarget(m_proxy.get());
    m_audioIn->status.removeTarget(m_proxy.get());
}

// Stops capture first, then the thread, and clears the state last. The caller must hold the module
// lock exactly once, because it is released around the join, and must not be the sample thread.
// Parts that were not set up are skipped, so a second call does no harm.
void KTPSoundServer::shutdown(bool closeStream, bool keepAudioIn)
{
    if (m_audioIn) {
        (void)m_audioIn->setState(0);
        unsubscribeProxy();
    }
    if (closeStream) {
        if (VSmartPtr<VOutputStream> stream = channelStream())
            stream->close();
        setChannelStream(nullptr);
    }
    if (VSmartPtr<VThread> thread = m_sampleThread) {
        thread->cancel();
        // Wakes the thread at once if it is waiting for a sample, instead of leaving it to the end
        // of the bounded wait.
        m_condition.broadcast();
        // The thread may need the lock to finish its step.
        m_lock.unlock();
        thread->join();
        m_lock.lock();
        // Another caller may have run while the lock was free, so the member is cleared only if it
        // still names the thread joined here.
        if (m_sampleThread == thread)
            m_sampleThread = nullptr;
    }
    if (!keepAudioIn)
        m_audioIn = nullptr;
    // Released after the join, when the sample thread no longer reads from it.
    m_proxy = nullptr;
    m_ackHistory.clear();
    m_historyFull = false;
    m_state = 0;
}

V_REGISTER_IMPLEMENTATION(KTPSoundServer, KTPServerModule, 1)
