#pragma once

#include "host/AppleEvents/VHostCommandRunner.h"

#include <mutex>

// The tests' command runner: records each call as one line ("shell: <command>",
// "event: <class>/<id>", "script: <source>", "launch: <name>", "open: <url>") and answers
// what the test set. Any thread.
class VHostCommandRecorder : public VHostCommandRunner {
public:
    int32_t runShellCommand(const std::string& command) override;
    int32_t sendAppleEvent(const VHostAppleEvent& event, VHostAEDesc* reply) override;
    int32_t runAppleScript(const std::string& source, std::string* errorDescription) override;
    bool launchApplication(const std::string& name) override;
    bool openURL(const std::string& url) override;

    std::vector<std::string> calls();
    std::vector<VHostAppleEvent> events();

    int32_t shellStatus = 0;
    int32_t eventResult = kVHostNoErr;
    uint32_t replyType = VHostFourCC("null");
    int32_t scriptError = 0;
    bool launchResult = true;
    bool openResult = true;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<VHostAppleEvent> m_events;
};

// Four characters of a code, most significant first.
std::string VHostFourCharacters(uint32_t code);
