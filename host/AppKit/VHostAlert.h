#pragma once

#include <functional>
#include <string>
#include <vector>

// Modal alerts of the headless widget tree: a message, informative text,
// text fields (a secure one hides its text) and buttons. Nothing is drawn;
// the alert goes to the responder that tests install, which fills the fields
// as a user would type and names the button pressed. Without a responder no
// one can answer, and the alert ends with the last button (the cancel
// button by convention). Runs on the calling thread, which it blocks.
struct VHostAlertField {
    std::string label;
    bool secure = false;
    std::string value;
};

struct VHostAlert {
    // The alert's style: 0 warning, 1 informational, 2 critical.
    int style = 0;
    // Without a responder the first button (the default) ends the alert
    // instead of the last.
    bool defaultIsFirst = false;
    std::string messageText;
    std::string informativeText;
    std::vector<VHostAlertField> fields;
    std::vector<std::string> buttons;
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
};
