#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"
#include "service/agent/KTAgent.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"
// Task tags that act on the machine reach stand-ins only.
#include "fuzz/fuzz_task_stand_ins.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

class Listener : public VObject {
    V_OBJECT(Listener, VObject)
public:
    int signals = 0;
    void onFinished(KTGSMessage*, VSmartPtr<VDictionary> reply)
    {
        check(reply != nullptr);
        ++signals;
    }
    void onFailed(KTGSMessage*, int32_t code)
    {
        check(code != 0);
        ++signals;
    }
};

}

// A hub reply from any bytes (the first byte picks the HTTP status and
// whether failures have a listener): the message's reply handling settles
// it in at most one signal, never finished without a dictionary, and a
// dictionary reaches the agent's dispatcher of hub actions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VSmartPtr<KTGSConnection> connection = [] {
        VSmartPtr<KTGSConnection> made = newObject<KTGSConnection>();
        made->setSchedulerForTesting([](std::function<void()>, double) { });
        (void)made->configure(VURL::URLWithString(VSTR("https://gateway.kantoro.invalid/gw")), VSTR("p"),
            VSTR("kta-m"), VSTR("1.0"), 1, nullptr);
        return made;
    }();
    static VSmartPtr<KTAgent> agent = newObject<KTAgent>();
    if (size == 0)
        return 0;
    uint8_t mode = data[0];
    const int32_t statuses[] = { 200, 200, 500, 302 };
    VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
    header->setContentLength(int64_t(size - 1));
    VSmartPtr<VHTTPResponse> response
        = (mode & 8) ? nullptr : VHTTPResponse::initWithStatus(statuses[(mode >> 1) & 3], nullptr, VSTR("HTTP/1.1"), header);
    VSmartPtr<VData> body = VData::dataWithBytes(data + 1, size - 1);

    VSmartPtr<KTGSMessage> message = connection->newMessage(VSTR("agentaction"), nullptr, true);
    VSmartPtr<Listener> listener = newObject<Listener>();
    message->finished().addMemberListener(listener.get(), &Listener::onFinished);
    if (mode & 1)
        message->failed().addMemberListener(listener.get(), &Listener::onFailed);
    message->handleReply(response, body);
    check(listener->signals <= 1);
    message->cancel();
    message->finished().removeTarget(listener.get());
    message->failed().removeTarget(listener.get());

    VSmartPtr<VObject> parsed = VPropertyList::propertyListWithData(body);
    if (VDictionary* reply = vCast<VDictionary>(parsed.get())) {
        agent->onAgentActionReply(message.get(), VSmartPtr<VDictionary>(reply));
        check(!agent->isRunning());
    }
    return 0;
}
