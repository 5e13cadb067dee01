/*
 * Runs an alert through the test responder if one is set, else through the active window bridge on
 * the main thread, else refuses it. Meanwhile a main-thread alert is listed in gRunning, where
 * answerRunningAlert can answer it.
 */
#include "host/AppKit/VHostAlert.h"

#include "host/AppKit/VHostInteraction.h"
#include "host/AppKit/VHostWindowBridge.h"
#include "host/Foundation/VHostMainThread.h"

#include <algorithm>
#include <mutex>

namespace {

// Guards gResponder only.
std::mutex gMutex;
VHostAlertPanel::Responder gResponder;
// Main thread only.
std::vector<VHostAlert*> gRunning;

// An alert on the main thread is running while it waits for its answer.
class Running {
public:
    explicit Running(VHostAlert* alert)
        : m_alert(VHostMainThread::isMainThread() ? alert : nullptr)
    {
        if (m_alert)
            gRunning.push_back(m_alert);
    }
    ~Running()
    {
        if (m_alert)
            std::erase(gRunning, m_alert);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    VHostAlert* m_alert;
};

}

int VHostAlertPanel::runModal(VHostAlert& alert)
{
    if (alert.buttons.empty())
        alert.buttons.push_back("OK");
    Responder responder;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        // Copied so that the responder runs without the lock held.
        responder = gResponder;
    }
    int last = int(alert.buttons.size()) - 1;
    int pressed = last;
    // Clears an earlier answer, so a value from 0 up can only come from this run.
    alert.answeredButton = -1;
    Running running(&alert);
    if (responder) {
        pressed = responder(alert);
    } else if (VHostWindowBridge* bridge = VHostMainThread::isMainThread() ? VHostWindowBridge::active() : nullptr) {
        pressed = bridge->runAlert(alert);
    } else {
        VHostInteraction::refuse("the alert \"" + alert.messageText + "\"");
        return last;
    }
    // An answer given through answerRunningAlert overrides what the responder or bridge returned.
    if (alert.answeredButton >= 0)
        pressed = alert.answeredButton;
    // With three buttons, -1 or 5 becomes 2, the last one.
    return pressed >= 0 && pressed <= last ? pressed : last;
}

const std::vector<VHostAlert*>& VHostAlertPanel::runningAlerts()
{
    return gRunning;
}

bool VHostAlertPanel::answerRunningAlert(VHostAlert* alert, int button, const std::vector<std::string>& values)
{
    // The pointer is looked up before it is dereferenced, so an alert that has ended is rejected.
    if (std::find(gRunning.begin(), gRunning.end(), alert) == gRunning.end() || button < 0
        || size_t(button) >= alert->buttons.size() || values.size() > alert->fields.size())
        return false;
    // Fewer values than fields leave the remaining fields unchanged.
    for (size_t index = 0; index < values.size(); ++index)
        alert->fields[index].value = values[index];
    alert->answeredButton = button;
    // Woken only after the answer is stored.
    if (VHostWindowBridge* bridge = VHostWindowBridge::active())
        bridge->wakeUp();
    return true;
}

void VHostAlertPanel::setResponderForTesting(Responder responder)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gResponder = std::move(responder);
}
