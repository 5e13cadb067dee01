/*
 * Runs a whole server over a prepared byte stream: a fixed greeting, two records with fuzzed
 * bodies and an empty closing record. The server works on a run loop that is shared by all inputs
 * and turned from here until the watcher has counted a failure. After that the server is stopped,
 * the count must still be one, and the loop turns on until the server object is gone, so that
 * nothing of it reaches into the next input.
 */
#include "fuzz/VFuzzLog.h"
#include "fuzz/VFuzzLoop.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

class FailureWatcher : public VObject {
    V_OBJECT(FailureWatcher, VObject)
public:
    void failed(VSmartPtr<KTPServer>, int32_t) { ++count; }
    // Atomic, so that a failure may be counted on another thread than the one that polls it.
    std::atomic<int> count { 0 };
};

void appendVarint(std::vector<uint8_t>& out, int64_t value)
{
    uint8_t bytes[kVarIntMaxLength];
    int length = encodeVarInt(value, bytes);
    out.insert(out.end(), bytes, bytes + length);
}

void appendRecord(std::vector<uint8_t>& out, int64_t type, const uint8_t* body, size_t length)
{
    uint8_t typeBytes[kVarIntMaxLength];
    int typeLength = encodeVarInt(type, typeBytes);
    // The length covers the type's own bytes as well as the body, but not itself: a type of one
    // byte with a body of 5 is announced as 6.
    appendVarint(out, int64_t(typeLength) + int64_t(length));
    out.insert(out.end(), typeBytes, typeBytes + typeLength);
    out.insert(out.end(), body, body + length);
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    for (const char* module : { "KTPServer", "KTPTransportSrc", "KTPTransportDest", "KTPMultichnlWrt", "VIOLoop",
             "KTPServerAuthDH", "VCryptInputStream", "VCryptOutputStream" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    return 0;
}

// Intent and start-of-encryption bodies from a viewer that said hello: the
// first byte splits the rest into the body of record 11 and that of record
// 18 (with a session key in the parameters, so that kind 1 switches the
// streams). The server ends with exactly one failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VSmartPtr<VRunLoop> loop = VRunLoop::create();
    if (size == 0)
        return 0;
    // The first byte is capped at what is left. With 10 bytes of input, a first byte of 4 gives
    // bodies of 4 and 5 bytes, and one of 200 gives 9 and none.
    size_t split = data[0] < size - 1 ? data[0] : size - 1;
    const uint8_t* intent = data + 1;
    const uint8_t* encryption = data + 1 + split;
    size_t encryptionLength = size - 1 - split;

    static const uint8_t hello[] = { 0, 0, 15, 0, 'K', 'T', 'P', '0', '0', '1', '.', '0', '0', '4', '.', '0', '0', '0', 0 };
    std::vector<uint8_t> stream(hello, hello + sizeof(hello));
    appendRecord(stream, 11, intent, split);
    appendRecord(stream, 18, encryption, encryptionLength);
    // The array merely supplies a valid pointer; the record is appended with length 0 and has no
    // body.
    const uint8_t ping[] = { 0 };
    appendRecord(stream, 62, ping, 0);

    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    const uint8_t key[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    params->setKey(VData::dataWithBytes(key, sizeof(key)));
    VSmartPtr<VDataInputStream> input = VDataInputStream::inputStreamWithBytes(stream.data(), stream.size());
    VSmartPtr<VDataOutputStream> output = VDataOutputStream::outputStreamWithData(VMutableData::data());
    VSmartPtr<KTPServer> server = newObject<KTPServer>(loop, input, output, nullptr, params, KTPServer::kModeService);
    VSmartPtr<FailureWatcher> watcher = newObject<FailureWatcher>();
    // Connected before start(), since a failure raised earlier than that would go uncounted and
    // the wait below would run to its limit.
    server->failed.addMemberListener(watcher.get(), &FailureWatcher::failed);
    server->start();
    if (!vfuzz::turnUntil(loop.get(), [&] { return watcher->count.load() != 0; }, 600))
        abort();
    server->stop();
    // Read again after stop(), so a second failure raised while stopping is caught as well.
    if (watcher->count.load() != 1)
        abort();
    server->failed.removeTarget(watcher.get());
    // Drops the reference held here; the loop then has to turn, as work still queued on it may
    // hold others.
    server = nullptr;
    if (!vfuzz::turnUntilGone(loop.get(), "KTPServer", 10.0)) {
        fprintf(stderr, "a server outlived its input\n");
        abort();
    }
    return 0;
}
