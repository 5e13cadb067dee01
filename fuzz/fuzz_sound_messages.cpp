#include "fuzz/VFuzzLog.h"
#include "Engine/KTP/Modules/Sound/KTPAudioInSplitter.h"
#include "Engine/KTP/Modules/Sound/KTPSoundMessages.h"
#include "Engine/KTP/Modules/Sound/KTPSoundServer.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/CoreAudio/fake/VHostAudioFake.h"
#include "media/core/VMediaType.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

// Arbitrary messages into the sound module, idle and while playing from the
// simulated loopback device. The input is a run of messages, each one length
// byte and that many bytes; the first byte picks the idle or the playing
// module.

namespace {

class DiscardStream : public VOutputStream {
    V_OBJECT(DiscardStream, VOutputStream)
public:
    VResult write(const void*, uint64_t) override { return kVResultOK; }
};

class FuzzSoundServer : public KTPSoundServer {
    V_OBJECT(FuzzSoundServer, KTPSoundServer)
public:
    void attach() { setChannelStream(newObject<DiscardStream>()); }
    // As the module base hands a message: under the module lock, held once.
    VResult feed(const uint8_t* bytes, uint64_t length)
    {
        VMutexLocker locker(m_lock);
        return handleMessage(bytes, length);
    }
    VResult feed(MDataCoding* message)
    {
        VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
        (void)message->encode(encoder.get());
        return feed(encoder->bytes(), encoder->length());
    }
    void play()
    {
        VSmartPtr<KTPSoundMessageClientHello> hello = newObject<KTPSoundMessageClientHello>();
        hello->version = 2;
        (void)feed(hello.get());
        VSmartPtr<KTPSoundMessageClientFormats> formats = newObject<KTPSoundMessageClientFormats>();
        formats->formats->addObject(VMediaType::pcmType(2, 48000, 16));
        (void)feed(formats.get());
    }
};

// Before an input returns, the capture it started has ended and its
// notifications are delivered, so that nothing of one input runs on into the
// next (a leak found then belongs to the input that made it).
void waitForTheSoundSystem()
{
    KTPAudioInSplitter::sharedInstance()->releaseIdleInput();
    while (VHostAudioFake::runningCaptures())
        std::this_thread::yield();
    VHostAudioFake::waitForNotifications();
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    for (const char* module : { "KTPSoundServer", "KTPSoundSwitcher", "KTPAudioInSplitter", "VAUAudioIn",
             "VBinaryCoding", "VPCMConverter", "VOpusEncoder" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    VHostAudioFake::install();
    VHostAudioFake::Device speaker;
    speaker.uid = "BuiltInSpeakerDevice";
    speaker.inputChannels = 0;
    speaker.outputChannels = 2;
    VHostAudioFake::setDefaultOutput(VHostAudioFake::addDevice(speaker));
    VHostAudioFake::Device loopback;
    loopback.uid = "BlackHole2ch_UID";
    loopback.outputChannels = 2;
    loopback.formats = { { 48000, 2, 16 } };
    VHostAudioFake::setSignal(VHostAudioFake::addDevice(loopback), VHostAudioFake::Sine);
    atexit(VHostAudioFake::uninstall);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    bool playing = data[0] & 1;
    VSmartPtr<FuzzSoundServer> server = newObject<FuzzSoundServer>();
    server->attach();
    if (playing)
        server->play();
    size_t position = 1;
    while (position < size) {
        size_t length = data[position++];
        if (length > size - position)
            length = size - position;
        (void)server->feed(data + position, length);
        position += length;
    }
    server->stop();
    server = nullptr;
    waitForTheSoundSystem();
    return 0;
}
