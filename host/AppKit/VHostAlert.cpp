#include "host/AppKit/VHostAlert.h"

#include "host/AppKit/VHostInteraction.h"
#include "host/AppKit/VHostWindowBridge.h"
#include "host/Foundation/VHostMainThread.h"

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
    int pressed = last;
    if (responder) {
        pressed = responder(alert);
    } else if (VHostWindowBridge* bridge = VHostMainThread::isMainThread() ? VHostWindowBridge::active() : nullptr) {
        pressed = bridge->runAlert(alert);
    } else {
        VHostInteraction::refuse("the alert \"" + alert.messageText + "\"");
        return last;
    }
    return pressed >= 0 && pressed <= last ? pressed : last;
}

void VHostAlertPanel::setResponderForTesting(Responder responder)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gResponder = std::move(responder);
}
