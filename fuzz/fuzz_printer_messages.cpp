/*
 * Feeds a printer module a series of short messages while a print job is under way, then walks the
 * bytes it sent and aborts if they do not divide into well-formed frames. The channel is replaced
 * by a memory buffer, so the output can be checked after the last message. The results of the
 * single messages are ignored; only the framing of the output is judged.
 */
#include "fuzz/VFuzzLog.h"
#include "Engine/KTP/Modules/Printer/KTPPrinterServer.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterJob.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The module with its channel in memory and a job under way, so that replies
// find something to advance.
class MemoryModule : public KTPPrinterServer {
    V_OBJECT(MemoryModule, KTPPrinterServer)
public:
    // Member initialisers run before the constructor's body, so the buffer exists when the stream
    // is made on it.
    MemoryModule() { setChannelStream(VDataOutputStream::outputStreamWithData(sent)); }
    VSmartPtr<VMutableData> sent = VMutableData::data();
};

VSmartPtr<KTVirtualPrinterJob> pdfJob(uint64_t length)
{
    VSmartPtr<VMutableData> document = VMutableData::dataWithLength(length);
    VSmartPtr<VMutableDictionary> data = VMutableDictionary::dictionary();
    data->setObjectForKey(VSmartPtr<VData>(document.get()), VString::stringWithCString("PDF"));
    return newObject<KTVirtualPrinterJob>(VSmartPtr<VDictionary>(data.get()), 1u, VGUID::GUIDWithHalves(1, 2),
        VString::stringWithCString("PDF"), VString::stringWithCString("fuzz"), VString::stringWithCString("job"), 0u,
        false);
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("KTPPrinterServer"));
    return 0;
}

// Arbitrary messages, each [u8 length][bytes], into the module; every sent
// frame must be one whole message of at most one chunk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VSmartPtr<MemoryModule> module = newObject<MemoryModule>();
    // 600000 bytes is more than twice what the check below allows in a frame, so the document
    // cannot go out uncompressed in one or two frames.
    module->printJob(VString::stringWithCString("Kantoro_Printer"), pdfJob(600000));
    size_t position = 0;
    while (position < size) {
        size_t length = data[position++];
        // A length beyond the input is cut to what is left: 200 with 10 bytes remaining becomes
        // 10. A zero length passes an empty message, and the loop still advances by the length
        // byte.
        if (length > size - position)
            length = size - position;
        (void)module->handleMessage(data + position, length);
        position += length;
    }
    VReadByteBuffer reader { module->sent->bytes(), module->sent->length(), 0 };
    int64_t frame = 0;
    while (reader.position < reader.length) {
        // The reader has already moved past the length prefix, so the remainder counts only the
        // bytes after it. Testing for less than 5 first keeps a negative length from reaching the
        // unsigned casts.
        if (VReadByteBuffer::readVarInt64(reader, &frame) < 0 || frame < 5
            || uint64_t(frame) > reader.length - reader.position || uint64_t(frame) > 262144 + 64)
            abort();
        reader.position += uint64_t(frame);
    }
    return 0;
}
