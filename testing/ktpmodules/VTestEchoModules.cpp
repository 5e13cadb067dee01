/*
 * Provides two server modules that send each message back to its sender, apart from two one-byte
 * messages that make them signal a failure. A module accepts a channel by the name at the front of
 * its parameters, start gives it the output stream of that channel, and stop takes the stream
 * away. The video and printer classes differ only in name, need for authentication and priority.
 */
#include "testing/ktpmodules/VTestEchoModules.h"

#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerModule.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/net/MStreamPriority.h"
#include "foundation/text/VString.h"

#include <cstring>

namespace {

// The name is kept as a pointer and not copied, so it must outlive the module; the string literals
// passed below do.
class VTestEchoModule : public KTPServerModule {
    V_OBJECT(VTestEchoModule, KTPServerModule)
public:
    explicit VTestEchoModule(const char* name = "", bool needsAuth = false, int32_t priority = 0)
        : m_name(name)
        , m_needsAuth(needsAuth)
        , m_priority(priority)
    {
    }

    bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) override
    {
        size_t nameLength = std::strlen(m_name);
        // The parameters are matched by prefix, so "PRINTER" followed by more bytes is accepted as
        // well. The length is checked first to keep memcmp within the buffer.
        if (length < nameLength || std::memcmp(parameters, m_name, nameLength) != 0)
            return false;
        setChannel(channel);
        return true;
    }
    bool requiresAuth() override { return m_needsAuth; }

    VResult handleMessage(const uint8_t* bytes, uint64_t length) override
    {
        // Only a message of exactly one byte triggers a failure; a longer one that begins with
        // 0xff is echoed. The failure travels through the signal, while the return value stays OK.
        if (length == 1 && bytes[0] == 0xff) {
            failureSignal.invoke(VSmartPtr<KTPServerModule>(this), -42, VSTR("asked to fail"));
            return kVResultOK;
        }
        if (length == 1 && bytes[0] == 0xfe) {
            // Signals the end-of-file result with a null message, which lets a test tell it from
            // the failure with text above.
            failureSignal.invoke(VSmartPtr<KTPServerModule>(this), kVResultEOF, VSmartPtr<VString>());
            return kVResultOK;
        }
        sendMessage(bytes, length);
        return kVResultOK;
    }

    void start(const VSmartPtr<KTPChannelParams>& params) override
    {
        // Without a transport or a multichannel destination the stream stays null, and null is
        // what setChannelStream receives.
        VSmartPtr<MMultichannelDest> dest =
            params->transportDest() ? params->transportDest()->multichannelDest() : nullptr;
        VSmartPtr<VOutputStream> stream = dest ? dest->streamForChannel(uint64_t(params->channel())) : nullptr;
        // A priority of 0 leaves the stream's own priority alone, as does a stream without the
        // priority interface.
        if (m_priority)
            if (auto* priority = vCast<MStreamPriority>(stream.get()))
                priority->setPriority(m_priority);
        setChannelStream(stream);
    }
    void stop() override { setChannelStream(nullptr); }

private:
    const char* m_name;
    bool m_needsAuth;
    int32_t m_priority;
};

class VTestVideoModule : public VTestEchoModule {
    V_OBJECT(VTestVideoModule, VTestEchoModule)
public:
    VTestVideoModule()
        : VTestEchoModule("VIDEO", true, ktptest::kTestVideoPriority)
    {
    }
};

class VTestPrinterModule : public VTestEchoModule {
    V_OBJECT(VTestPrinterModule, VTestEchoModule)
public:
    VTestPrinterModule()
        : VTestEchoModule("PRINTER", false)
    {
    }
};

}

namespace ktptest {

// The body is empty because the reference is what counts: calling it makes a linker take this
// object file from a static library, along with the registrations below.
void useEchoModules() { }

}

V_REGISTER_IMPLEMENTATION(VTestVideoModule, KTPServerModule, 10)
V_REGISTER_IMPLEMENTATION(VTestPrinterModule, KTPServerModule, 20)
