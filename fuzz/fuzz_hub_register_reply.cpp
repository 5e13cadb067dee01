#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/modules/HTTPProto/VHTTPCookie.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"
#include "host/Foundation/VHostMainThread.h"
#include "foundation/containers/VData.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

}

// A register reply of the hub from any bytes (a property list after a control
// byte that says whether the gateway set a session cookie): the connection
// takes what it finds, is connected only with a session, and never schedules
// more than one reconnect.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int scheduled = 0;
    static VSmartPtr<KTGSConnection> connection = [] {
        VSmartPtr<KTGSConnection> made = newObject<KTGSConnection>();
        made->setSchedulerForTesting([](std::function<void()>, double) { ++scheduled; });
        made->setClockForTesting([] { return 800000000.0; });
        (void)made->configure(VURL::URLWithString(VSTR("https://gateway.kantoro.invalid/gw")), VSTR("p"),
            VSTR("kta-m"), VSTR("1.0"), 1, nullptr);
        return made;
    }();
    if (size == 0)
        return 0;
    bool session = data[0] & 1;
    VSmartPtr<VHTTPCookieManager> cookies = VHTTPCookieManager::sharedManager();
    cookies->setCookie(VHTTPCookie::cookieWithSetCookie(
        session ? VSTR("sessionid=fuzz; Path=/; Secure") : VSTR("sessionid=gone; Path=/; Secure; Max-Age=0"),
        VSTR("gateway.kantoro.invalid"), VSTR("/")));
    VSmartPtr<VObject> parsed = VPropertyList::propertyListWithData(VData::dataWithBytes(data + 1, size - 1));
    VDictionary* reply = vCast<VDictionary>(parsed.get());
    if (!reply)
        return 0;
    scheduled = 0;
    connection->receiveRegisterReplyForTesting(VSmartPtr<VDictionary>(reply));
    check(scheduled <= 1);
    if (connection->isConnected())
        check(connection->sessionID() != nullptr);
    connection->disconnect();
    while (VHostMainThread::runPending() > 0) { }
    return 0;
}
