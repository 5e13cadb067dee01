/*
 * Runs one printer driver stream through two separate connections, whole and in pseudo-random
 * pieces, and aborts unless both give the same record and the same answer on whether the
 * connection is kept. The server's job and error callbacks append to a text record, which makes
 * the runs comparable as strings. The first input byte only seeds the cutting and is not part of
 * the stream.
 */
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterConnection.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterServer.h"
#include "foundation/base/VConsole.h"
#include "foundation/net/VSocket.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the job and error listeners heard, as comparable text.
class Heard : public VObject {
    V_OBJECT(Heard, VObject)
public:
    void job(VSmartPtr<VString> printer, VSmartPtr<KTVirtualPrinterJob> job)
    {
        // The entry count is recorded too, so a difference outside the three formats read below
        // can still show.
        record += "job " + std::string(printer ? printer->UTF8String() : "-") + " "
            + std::string(job->format()->UTF8String()) + " " + std::to_string(job->data()->count());
        for (const char* key : { "PDF", "XPS", "PS" }) {
            VSmartPtr<VData> data = job->dataForFormat(key);
            if (data)
                record += std::string(key) + ":" + std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
        }
        record += "\n";
    }
    void error(int32_t version, int32_t expected) { record += "error " + std::to_string(version) + " " + std::to_string(expected) + "\n"; }
    std::string record;
};

// Seed 0 passes the stream in one piece; another seed cuts it the same way each time, so a failing
// input can be repeated. Delivery stops at the first receive that returns false, and kept holds
// the last answer.
std::string parse(const uint8_t* bytes, size_t length, uint32_t seed, bool* kept)
{
    VSmartPtr<KTVirtualPrinterServer> server = newObject<KTVirtualPrinterServer>();
    server->setMaxJobLength(1 << 20);
    VSmartPtr<Heard> heard = newObject<Heard>();
    server->addJobListener(heard.get(), &Heard::job);
    server->addErrorListener(heard.get(), &Heard::error);
    VSmartPtr<KTVirtualPrinterConnection> connection = newObject<KTVirtualPrinterConnection>(server, nullptr);
    uint32_t state = seed;
    size_t position = 0;
    *kept = true;
    while (position < length && *kept) {
        size_t piece = length - position;
        if (seed) {
            state = state * 1103515245u + 12345u;
            // Pieces are 1 to 1400 bytes, taken from the generator's upper bits because its low
            // bits repeat in short cycles. Seed 1 gives state 1103527590, upper half 16838, and so
            // a first piece of 39 bytes.
            piece = 1 + (state >> 16) % 1400;
            if (piece > length - position)
                piece = length - position;
        }
        *kept = connection->receive(bytes + position, piece);
        position += piece;
    }
    server->removeListenersOfTarget(heard.get());
    return heard->record;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("VirtualPrinterSR"));
    return 0;
}

// The driver's stream in one piece and cut at arbitrary points gives the same
// jobs and errors.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    bool wholeKept = false, splitKept = false;
    std::string whole = parse(data + 1, size - 1, 0, &wholeKept);
    // The product wraps at 32 bits. Adding 1 keeps the seed from being 0 for a zero byte, which
    // would make this run a second uncut one.
    std::string split = parse(data + 1, size - 1, data[0] * 2654435761u + 1, &splitKept);
    if (whole != split || wholeKept != splitKept)
        abort();
    return 0;
}
