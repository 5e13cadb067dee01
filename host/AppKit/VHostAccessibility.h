#pragma once

#include "host/base/VHostPlist.h"

#include <sys/types.h>

#include <string>

// The accessibility of the headless widget tree, as assistive software and
// UI scripting reach an application from outside its process: the windows
// on screen with their elements (role, identifier, text, title, enabled and
// visible flags, children), a press on a button, a click on any element,
// typing and key strokes into an element or into the key window's first responder, as a user's
// hands would make them.
//
// Every process that runs NSApplicationMain serves its tree on a Unix socket
// under the host root, "/tmp/.accessibility/<pid>", mode 0600; a client is
// served only when it runs as the same user as the application or as root.
// Requests and answers are binary property lists framed by their length (4
// bytes, little endian), a request at most kMaxRequestBytes:
//
//   {"command": "windows"}
//       -> {"result": 0, "windows": [{"title", "key", "visible", "children": [content view]}]}
//   {"command": "press", "window": index, "path": [child indexes]}
//   {"command": "click", "window": index, "path": [child indexes]}
//   {"command": "type", "text": s [, "window", "path"]}
//   {"command": "key", "keyCode": n [, "modifiers": flags, "window", "path"]}
//   {"command": "menus"}
//       -> {"result": 0, "mainMenu": [items], "statusMenu": [items]}
//   {"command": "chooseMenuItem", "menu": "main" or "status", "path": [item indexes]}
//   {"command": "answerAlert", "button": n [, "values": [texts], "alert": index]}
//       -> {"result": 0} done, -1 no such element, -2 the element refuses
//          (hidden, disabled, not editable), -3 a malformed request, -4 the
//          main thread did not come to it in time.
// A frame over the limit or that is no property list ends the connection.
//
// An element is {"role", "identifier", "enabled", "visible" (shown and not
// fully transparent), "children"} and,
// by kind, "value" (the text of a field or text view; never of a secure
// field), "title" (a button's), "rows" and "selectedRow" (a table's), and
// "frame" (in its window's content, from the bottom left). The windows'
// answer also lists the alerts waiting for the person, innermost last:
// {"message", "informative", "buttons", "fields": [{"label", "secure",
// "value" (never of a secure field)}]}; answering one ends it with that
// button and those texts in its fields. A menu item is {"title",
// "keyEquivalent", "tag", "enabled", "hidden", "separator", "children"}.
// Keys reach every control as a user works it: a field's Return and Escape,
// Space on a button or check box, the arrows on a pop-up button or a
// segmented control, the keys of text views and tables. A window is an
// index into the windows on screen, front to back (the key window when
// absent); a path leads from its content view through the children.
// Without a path, typing and keys go to the window's first responder.
//
// The tree is read and acted on on the main thread; the server runs on a
// thread of its own and waits for the main thread at most kMainThreadWait
// seconds a request.
class VHostAccessibility {
public:
    static constexpr size_t kMaxRequestBytes = 1 << 20;
    static constexpr double kMainThreadWait = 20.0;

    // Answers one request; main thread only.
    static VHostPlistValue perform(const VHostPlistValue& request);

    // The socket of the application with that process id, as a path of this
    // machine.
    static std::string socketPath(pid_t pid);

    // Serves this process's tree until stop; false when the socket cannot
    // be made (the application runs without it). Started once; a second
    // start answers true.
    static bool start();
    static void stop();

    // The same under another host root (an application started elsewhere).
    static std::string socketPath(pid_t pid, const std::string& hostRoot);

    // The client's side: one request to the application on that socket;
    // false when it cannot be reached or does not answer within the time.
    static bool request(const std::string& socketPath, const VHostPlistValue& request, VHostPlistValue* answer,
        double timeoutSeconds = 30.0);
};
