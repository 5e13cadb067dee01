#include "host/AppKit/VHostAlert.h"

#include <mutex>

namespace {

std::mutex gMutex;
VHostAlertPanel::Responder gResponder;

}

int VHostAlertPanel::runModal(VHostAlert& alert)
{
    if (alert.buttons.empty())
        alert.buttons.push_back("OK");
    Responder responder;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        responder = gResponder;
    }
    int last = int(alert.buttons.size()) - 1;
    if (!responder)
        return alert.defaultIsFirst ? 0 : last;
    int pressed = responder(alert);
    return pressed >= 0 && pressed <= last ? pressed : last;
}

void VHostAlertPanel::setResponderForTesting(Responder responder)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gResponder = std::move(responder);
}
