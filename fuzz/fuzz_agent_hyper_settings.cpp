/*
 * Builds settings from arbitrary values, passes them to KTAgentServer::hyperSettings and aborts
 * when the ports it returns break their rules. The Reader hands out the input front to back,
 * value() turns its bytes into numbers, strings, nested lists or nothing, and the results go under
 * five settings keys before the options are built. Only the defaults object is shared between
 * inputs; settings and parameters are made anew each time.
 */
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "service/server/KTAgentServer.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "service/hyper/KTHyperSettings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    // Once the input is used up this gives 0, so callers need no check of their own; in value() a
    // 0 picks the plain number, which ends the recursion.
    uint8_t byte() { return size ? (--size, *data++) : 0; }
    // Takes at most eight bytes in the machine's order and leaves the missing ones 0: on a
    // little-endian host, a remainder of 01 02 gives 513.
    int64_t integer()
    {
        int64_t value = 0;
        size_t count = size < 8 ? size : 8;
        memcpy(&value, data, count);
        data += count;
        size -= count;
        return value;
    }
    std::string text()
    {
        size_t length = byte() % 32;
        if (length > size)
            length = size;
        std::string out(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        return out;
    }
};

// A value of any kind a settings file can hold.
VSmartPtr<VObject> value(Reader& reader, int depth)
{
    switch (reader.byte() % 6) {
    case 0:
        return VNumber::numberWithLongLong(reader.integer());
    case 1: {
        double number = 0;
        int64_t bits = reader.integer();
        // The bits are copied, not converted, so infinities and NaN can come up too.
        memcpy(&number, &bits, sizeof(number));
        return VNumber::numberWithDouble(number);
    }
    case 2:
        return VNumber::numberWithBool(reader.byte() & 1);
    case 3: {
        VSmartPtr<VString> text = VString::stringWithUTF8String(reader.text().c_str());
        return text ? VSmartPtr<VObject>(text) : VSmartPtr<VObject>(VString::stringWithUTF8String(""));
    }
    case 4: {
        VSmartPtr<VMutableArray> list = VMutableArray::array();
        size_t count = reader.byte() % 40;
        // Lists at depth 0 to 2 get elements and one at depth 3 stays empty, which bounds the
        // nesting. A null element is skipped, so a list may end up shorter than count.
        for (size_t i = 0; i < count && depth < 3; ++i) {
            if (VSmartPtr<VObject> element = value(reader, depth + 1))
                list->addObject(element);
        }
        return list;
    }
    default:
        return nullptr;
    }
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("KTAgentServer"));
    return 0;
}

// Arbitrary values under the keys the set-up options come from: every port
// taken is 1-65535, and a list that is no array keeps the default.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    Reader reader { data, size };
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
    for (const VSmartPtr<VString>& key : { kKTAgentKey_listen_udp_ports, kKTAgentKey_listen_tcp_ports,
             kKTAgentKey_additional_candidates, kKTAgentKey_disable_udp, kKTAgentKey_disable_local_tcp }) {
        if (VSmartPtr<VObject> given = value(reader, 0))
            settings->setValueForKey(given, key);
    }
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    std::string key = reader.text();
    params->setKey(VData::dataWithBytes(key.data(), key.size()));
    VSmartPtr<KTHyperSettings> options = KTAgentServer::hyperSettings(settings.get(), params.get());
    for (const std::vector<int64_t>* ports : { &options->udpPorts, &options->tcpPorts }) {
        for (int64_t port : *ports) {
            if (port < 1 || port > 65535)
                abort();
        }
    }
    // The size is checked only for a list that did not come from the settings; a given one may
    // have another length.
    if (!options->udpPortsFromSettings && options->udpPorts.size() != 23)
        abort();
    if (!options->tcpPortsFromSettings && options->tcpPorts.size() != 23)
        abort();
    return 0;
}
