#pragma once

#include <functional>
#include <string>
#include <vector>

// Modal alerts: a message, informative text, text fields (a secure one hides
// its text) and buttons. The responder that tests install answers first, as
// a user would (it fills the fields and names the button pressed); on a
// display the alert is drawn and the person at the machine answers it.
// Otherwise no one can answer: the alert is refused and ends with the last
// button (the cancel button by convention). Runs on the calling thread, which
// it blocks; only the main thread draws.
struct VHostAlertField {
    std::string label;
    bool secure = false;
    std::string value;
};

struct VHostAlert {
    // The alert's style: 0 warning, 1 informational, 2 critical.
    int style = 0;
    // The first button is the default one (Return), as an NSAlert's is; the
    // last is always the cancelling one (Escape).
    bool defaultIsFirst = false;
    std::string messageText;
    std::string informativeText;
    std::vector<VHostAlertField> fields;
    std::vector<std::string> buttons;
    // Set when the alert was answered from outside the dialog (assistive
    // software, through the accessibility socket): the button pressed.
    int answeredButton = -1;
};

class VHostAlertPanel {
public:
    // The responder gets the alert with its fields editable and answers the
    // index of the button pressed.
    using Responder = std::function<int(VHostAlert& alert)>;

    // The index of the button that ended the alert; the fields hold what was
    // typed. An alert without buttons gets an "OK" button.
    static int runModal(VHostAlert& alert);

    // Null removes the responder.
    static void setResponderForTesting(Responder responder);

    // The alerts waiting for an answer on the main thread, the innermost
    // last. Main thread only.
    static const std::vector<VHostAlert*>& runningAlerts();
    // Ends a running alert as a press of that button would, with those texts
    // in its fields (at most one a field); false when the alert is not
    // running or has no such button. Main thread only.
    static bool answerRunningAlert(VHostAlert* alert, int button, const std::vector<std::string>& values);
};
