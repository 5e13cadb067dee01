#include "fuzz/VFuzzLog.h"
#include "fuzz/VFuzzTime.h"
#include "fuzz/VFuzzInput.h"
#include "Engine/KTP/Modules/Clipboard/KTAgentUserPBHelper.h"
#include "Engine/KTP/Modules/Clipboard/KTClipboard.h"
#include "Engine/KTP/Modules/Clipboard/KTPClipboardMessages.h"
#include "Engine/KTP/Modules/Clipboard/KTPClipboardServer.h"
#include "Engine/KTP/Modules/Clipboard/KTPasteboardHelper.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/Pasteboard/fake/VHostPasteboardFake.h"
#include "host/base/VHostSettings.h"

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

class FuzzClipboardServer : public KTPClipboardServer {
    V_OBJECT(FuzzClipboardServer, KTPClipboardServer)
public:
    using KTPServerModule::setChannelStream;
};

// The module's channel as the transport would carry it: every write kept,
// so that what the module answers can be read back.
class CaptureStream : public VOutputStream {
    V_OBJECT(CaptureStream, VOutputStream)
public:
    VResult write(const void* bytes, uint64_t length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return kVResultCancelled;
        // A session bounds what one channel holds; so does this one.
        if (m_bytes.size() + length > kLimit)
            return kVResultOverflow;
        const uint8_t* start = static_cast<const uint8_t*>(bytes);
        m_bytes.insert(m_bytes.end(), start, start + length);
        return kVResultOK;
    }
    void close() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
        }
        VOutputStream::close();
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes.size();
    }

private:
    static constexpr size_t kLimit = size_t(16) << 20;
    std::mutex m_mutex;
    std::vector<uint8_t> m_bytes;
    bool m_closed = false;
};

// The promise wait's steps take no time, so an unanswered paste ends at once.
class InstantClock : public KTPromiseWaitClock {
public:
    void waitStep(std::unique_lock<std::mutex>&, std::condition_variable&, double) override { }
};

const char* const kTypes[] = { "public.utf8-plain-text", "public.utf16-plain-text", "public.html", "public.rtf",
    "public.png", "public.tiff", "public.jpeg", "public.url", "public.file-url", "com.velmor.files",
    "com.microsoft.bmp", "com.compuserve.gif", "com.apple.remotedesktop.dragimage-png", "x.unknown" };
constexpr size_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);

// A clipboard of [count]{[type index][length][data]} (a length of 0 is a
// type without data, as promises and requests carry them).
VSmartPtr<KTClipboard> clipboardFrom(vfuzz::Input* input)
{
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    for (uint8_t count = input->byte() % 6; count > 0; --count) {
        const char* type = kTypes[input->byte() % kTypeCount];
        std::vector<uint8_t> bytes = input->take(input->byte());
        clipboard->addType(VString::stringWithUTF8String(type),
            bytes.empty() ? nullptr : VData::dataWithBytes(bytes.data(), bytes.size()));
    }
    return clipboard;
}

VSmartPtr<KTPClipboardMessage> messageFrom(vfuzz::Input* input)
{
    const uint8_t kind = input->byte() % 4;
    if (kind == 0) {
        const uint8_t flags = input->byte();
        VSmartPtr<VMutableDictionary> caps = VMutableDictionary::dictionary();
        if (flags & 1)
            caps->setBoolForKey((flags & 2) != 0, VSTR("autoSyncAvailable"));
        if (flags & 4)
            caps->setBoolForKey((flags & 8) != 0, VSTR("files"));
        if (flags & 16)
            caps->setBoolForKey(true, VSTR("getSetAvailable"));
        return newObject<KTPClipboardMessageClientCaps>(caps.cast<VDictionary>());
    }
    const uint32_t transaction = input->u32() % 8;
    VSmartPtr<KTClipboard> clipboard = clipboardFrom(input);
    if (kind == 1)
        return newObject<KTPClipboardMessagePromises>(transaction, clipboard);
    if (kind == 2)
        return newObject<KTPClipboardMessageDataRequest>(transaction, clipboard);
    return newObject<KTPClipboardMessageData>(transaction, clipboard);
}

void appendVarint(std::vector<uint8_t>* out, int64_t value)
{
    uint64_t code = value < 0 ? ((~uint64_t(value)) << 1) | 1 : uint64_t(value) << 1;
    do {
        uint8_t byte = code & 0x7f;
        code >>= 7;
        out->push_back(code ? byte | 0x80 : byte);
    } while (code);
}

VSmartPtr<VRunLoop> loop;
InstantClock instantClock;

// What the provider posted to the module's loop, and the main thread's
// queue, run without waiting for more.
void drain()
{
    for (int turns = 0; turns < 2; ++turns) {
        (void)loop->runWithTimeout(0.000001);
        while (VHostMainThread::runPending())
            continue;
    }
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    loop = VRunLoop::create();
    // Files a viewer's data names are written into the host root's folder.
    mkdir(hostPath("/tmp").c_str(), 0700);
    vfuzz::useDeferredClock();
    return 0;
}

// The clipboard channel of a session in the agent, with the pasteboard's
// helper as its provider: what the viewer sends on the channel (built
// messages or raw bytes) comes in between local copies and pastes by other
// applications.
//
// Input: [flags] then steps [op]...: op 0 a built message (caps, promises,
// request, data), 1 raw bytes [length][bytes], 2 a local copy of a
// clipboard, 3 a paste of a type, 4 the helper polls the pasteboard. Flag
// bit 0: a view-only viewer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    vfuzz::Input input { data, size };
    const uint8_t flags = input.byte();
    vfuzz::DeferredScope deferred;
    // A pasteboard of the input's own: its pasting threads are joined when
    // it goes, with the input.
    std::shared_ptr<VHostPasteboardFake> pasteboard = VHostPasteboardFake::install();
    VSmartPtr<KTAgentUserPBHelperMac> agent = newObject<KTAgentUserPBHelperMac>();
    agent->setWaitClock(&instantClock);
    VSmartPtr<FuzzClipboardServer> module = newObject<FuzzClipboardServer>();
    const char open[] = "CLIPBOARD";
    if (!module->accept(7, reinterpret_cast<const uint8_t*>(open), 9))
        abort();
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setClipboardProvider(agent);
    params->setObserveMode((flags & 1) != 0);
    VSmartPtr<CaptureStream> stream = newObject<CaptureStream>();
    module->start(newObject<KTPChannelParams>(params, 7, nullptr, nullptr, loop));
    module->setChannelStream(stream);

    std::vector<std::future<std::pair<int32_t, std::vector<uint8_t>>>> pastes;
    for (int steps = 0; !input.empty() && steps < 64; ++steps) {
        switch (input.byte() % 5) {
        case 0: {
            VSmartPtr<KTPClipboardMessage> message = messageFrom(&input);
            VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
            if (message->encode(encoder.get()) < 0)
                abort();
            std::vector<uint8_t> framed;
            appendVarint(&framed, int64_t(encoder->length()));
            framed.insert(framed.end(), encoder->bytes(), encoder->bytes() + encoder->length());
            module->onData(7, framed.data(), framed.size());
            break;
        }
        case 1: {
            std::vector<uint8_t> body = input.take(input.byte() | (size_t(input.byte()) << 8));
            std::vector<uint8_t> framed;
            appendVarint(&framed, int64_t(body.size()));
            framed.insert(framed.end(), body.begin(), body.end());
            module->onData(7, framed.data(), framed.size());
            break;
        }
        case 2: {
            VHostPasteboardStore::Items items(1);
            for (uint8_t count = input.byte() % 4; count > 0; --count) {
                VHostPasteboardStore::Flavor flavor;
                flavor.name = kTypes[input.byte() % kTypeCount];
                flavor.data = input.take(input.byte());
                items[0].push_back(flavor);
            }
            pasteboard->copy(items);
            agent->pasteboardHelper()->checkPasteboard();
            break;
        }
        case 3:
            if (pastes.size() < 4)
                pastes.push_back(pasteboard->paste(0, kTypes[input.byte() % kTypeCount]));
            break;
        default:
            agent->pasteboardHelper()->checkPasteboard();
            break;
        }
        drain();
    }
    // A paste ends with the viewer's data or, unanswered, after the wait.
    for (auto& paste : pastes)
        (void)paste.get();
    module->stop();
    drain();
    module = nullptr;
    agent = nullptr;
    drain();
    if (VObject::liveObjectCount("KTPClipboardServer") != 0) {
        fprintf(stderr, "a clipboard module outlived its channel\n");
        abort();
    }
    VHostPasteboardFake::uninstall();
    pasteboard.reset();
    return 0;
}
