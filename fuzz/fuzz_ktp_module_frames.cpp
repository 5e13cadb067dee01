/*
 * Checks an incremental frame reader against a simple one that sees all the bytes at once. The
 * input is handed to the module in pseudo-random pieces, so that headers and bodies are cut at
 * many places, while referenceFrames() reads the same bytes whole. Messages and failure codes must
 * agree exactly, in number and order, whatever the cuts.
 */
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerModule.h"
#include "foundation/base/VConsole.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kMaxMessageLength = 4096;
// Differs from the -1 used for a bad length, so the comparison also tells the two kinds of failure
// apart.
constexpr int32_t kRefused = -42;

// Keeps every message; one that begins with 0xEE is refused.
class FrameModule : public KTPServerModule {
    V_OBJECT(FrameModule, KTPServerModule)
public:
    bool accept(int64_t channel, const uint8_t*, uint64_t) override
    {
        setChannel(channel);
        return true;
    }
    bool requiresAuth() override { return false; }
    void start(const VSmartPtr<KTPChannelParams>&) override { }
    void stop() override { }
    VResult handleMessage(const uint8_t* bytes, uint64_t length) override
    {
        // Stored before the verdict, so a refused message is kept too; referenceFrames() does the
        // same.
        messages.emplace_back(bytes, bytes + length);
        return length && bytes[0] == 0xEE ? VResult(kRefused) : VResult(kVResultOK);
    }
    void onFailure(VSmartPtr<KTPServerModule>, int32_t code, VSmartPtr<VString>) { failures.push_back(code); }
    uint64_t buffered() { return bufferedLength(); }

    std::vector<Bytes> messages;
    std::vector<int32_t> failures;
};

// The frames of a channel read the plain way, over all of its bytes at once.
void referenceFrames(const uint8_t* bytes, size_t size, std::vector<Bytes>* messages, std::vector<int32_t>* failures)
{
    size_t position = 0;
    while (position < size) {
        uint64_t code = 0;
        size_t i = 0;
        bool ended = false;
        // Seven bits per byte, lowest group first, until a byte below 0x80: 0x90 0x01 gives 16 +
        // 128 = 144, which the step below turns into a length of 72.
        for (; i < 10 && position + i < size; ++i) {
            code |= uint64_t(bytes[position + i] & 0x7F) << (7 * i);
            if (bytes[position + i] < 0x80) {
                ended = true;
                break;
            }
        }
        if (!ended) {
            // Ten bytes without an end are an error; fewer mean that the header is still
            // incomplete, which is no failure.
            if (i == 10)
                failures->push_back(-1);
            return;
        }
        // The lowest bit carries the sign: 6 becomes 3, and 5 becomes -3, which is refused.
        int64_t length = int64_t((code >> 1) ^ (0 - (code & 1)));
        if (length < 0 || length > kMaxMessageLength) {
            failures->push_back(-1);
            return;
        }
        size_t start = position + i + 1;
        if (size - start < uint64_t(length))
            return;
        messages->emplace_back(bytes + start, bytes + start + length);
        if (length && bytes[start] == 0xEE) {
            failures->push_back(kRefused);
            // Nothing is read after a failure, so the module must ignore later deliveries to
            // match.
            return;
        }
        position = start + size_t(length);
    }
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("KTPServerModule"));
    return 0;
}

// The module frame reader over deliveries cut where the first byte's
// generator says, checked against the plain reading of the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    uint32_t state = data[0] * 2654435761u + 1;
    const uint8_t* bytes = data + 1;
    size_t length = size - 1;
    VSmartPtr<FrameModule> module = newObject<FrameModule>();
    module->setMaxMessageLength(kMaxMessageLength);
    module->failureSignal.addMemberListener(module.get(), &FrameModule::onFailure);
    size_t position = 0;
    while (position < length) {
        state = state * 1103515245u + 12345u;
        // Pieces have 0 to 63 bytes, so empty deliveries occur too. A first byte of 0 starts the
        // state at 1 and makes the first piece 6 bytes long.
        size_t piece = (state >> 16) % 64;
        if (piece > length - position)
            piece = length - position;
        module->onData(1, bytes + position, piece);
        position += piece;
    }
    std::vector<Bytes> messages;
    std::vector<int32_t> failures;
    referenceFrames(bytes, length, &messages, &failures);
    if (module->messages != messages || module->failures != failures)
        abort();
    // After a failure the module may not hold on to bytes that it will not read.
    if (!failures.empty() && module->buffered())
        abort();
    module->failureSignal.removeTarget(module.get());
    return 0;
}
