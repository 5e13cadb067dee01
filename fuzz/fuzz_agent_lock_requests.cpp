/*
 * Drives the server's lock and unlock handlers with up to 256 steps read from the input, and
 * aborts when the lock's holder is not one of the three protocol servers made here. Each step sets
 * the result FuzzLocker will return, builds a notification, hands it to one handler and may then
 * report a protocol server as finished. The objects serve the whole input, so a step meets the
 * state that earlier ones left.
 */
#include "fuzz/VFuzzLog.h"
#include "service/server/KTAgentServer.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class FuzzLocker : public VScreenLocker {
    V_OBJECT(FuzzLocker, VScreenLocker)
public:
    VResult lockScreen(const VSmartPtr<VString>&, VSystemSession*) override
    {
        // A negative next fails the request and leaves the screen unlocked, even if it was locked
        // before.
        shown = next >= 0;
        return next;
    }
    VResult unlockScreen() override
    {
        // Cleared whatever the result, so an unlock that returns an error still leaves the screen
        // reported as unlocked.
        shown = false;
        return next;
    }
    bool isScreenLocked() override { return shown; }
    int32_t lockState() override { return shown ? 1 : 0; }
    VSmartPtr<VString> lockedSessionID() override { return nullptr; }
    bool shown = false;
    int32_t next = 0;
};

struct Reader {
    const uint8_t* data;
    size_t size;
    uint8_t byte() { return size ? (--size, *data++) : 0; }
    std::string text()
    {
        size_t length = byte() % 40;
        if (length > size)
            length = size;
        std::string out(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        return out;
    }
};

VSmartPtr<VString> str(const std::string& text)
{
    VSmartPtr<VString> string = VString::stringWithUTF8String(text.c_str());
    return string ? string : VString::stringWithUTF8String("");
}

}

V_REGISTER_CLASS(FuzzLocker)

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    for (const char* module : { "KTAgentServer", "KTPServer" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    return 0;
}

// Lock and unlock requests whose user info is anything: a server of a few,
// another object, nothing; a message of any kind. At most one server holds
// the lock, and only a server that asked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader reader { data, size };
    VSmartPtr<FuzzLocker> locker = newObject<FuzzLocker>();
    VSmartPtr<KTAgentServer> server = newObject<KTAgentServer>();
    server->setScreenLockerForTesting(locker);
    VSmartPtr<KTPServer> servers[3];
    for (VSmartPtr<KTPServer>& made : servers)
        made = newObject<KTPServer>(nullptr, nullptr, nullptr, nullptr, newObject<KTPServerParams>(),
            KTPServer::kModeService);
    for (int step = 0; step < 256 && reader.size > 0; ++step) {
        uint8_t op = reader.byte();
        // The extra byte is read only when the top bit is set: op 0x81 followed by 5 makes the
        // lock request return -5, while a following 0 still gives 0.
        locker->next = (op & 0x80) ? -int32_t(reader.byte()) : 0;
        VSmartPtr<VObject> info;
        switch (reader.byte() % 4) {
        case 0:
            break;
        case 1:
            info = str(reader.text());
            break;
        default: {
            VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
            uint8_t which = reader.byte();
            // The remainder picks a server, a text or no entry; bits 0x10 and 0x20 pick the
            // message. 0x12 is 18, remainder 3, so both entries are texts; 0x20 is 32, remainder
            // 2, so the third server comes with the number 32.
            if (which % 5 < 3)
                dictionary->setObjectForKey(servers[which % 5], VSTR("ktpserver"));
            else if (which % 5 == 3)
                dictionary->setObjectForKey(str(reader.text()), VSTR("ktpserver"));
            if (which & 0x10)
                dictionary->setObjectForKey(str(reader.text()), VSTR("message"));
            else if (which & 0x20)
                dictionary->setObjectForKey(VNumber::numberWithInt(which), VSTR("message"));
            info = dictionary;
        }
        }
        VSmartPtr<VNotification> note
            = VNotification::notificationWithName((op & 1) ? VSTR("lockScreen") : VSTR("unlockScreen"), nullptr, info);
        if (op & 1)
            server->onLockScreenRequest(note.get());
        else
            server->onUnlockScreenRequest(note.get());
        // The same op picks the server, whether or not it asked for the lock: 0x41 is 65,
        // remainder 2, so servers[2] finishes right after a lock request. It stays in the array
        // and can ask again in a later step.
        if (op & 0x40)
            server->onProtocolServerFinished(servers[op % 3], -1);
        VSmartPtr<KTPServer> holder = server->screenLockHolder();
        if (holder && holder != servers[0] && holder != servers[1] && holder != servers[2])
            abort();
    }
    for (VSmartPtr<KTPServer>& made : servers)
        made->stop();
    return 0;
}
