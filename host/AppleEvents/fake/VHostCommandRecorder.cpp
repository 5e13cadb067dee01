/*
 * Stands in for the system by writing each request into a list and returning the matching public
 * result field. One mutex covers the lists, and the accessors return copies, so a test can inspect
 * them while other threads still call. The result fields are plain members that a test can set
 * before it triggers the calls.
 */
#include "host/AppleEvents/fake/VHostCommandRecorder.h"

std::string VHostFourCharacters(uint32_t code)
{
    std::string text;
    // Shifts of 24, 16, 8 and 0 take the top byte first, so 0x61657674 becomes "aevt".
    for (int shift = 24; shift >= 0; shift -= 8)
        text.push_back(char((code >> shift) & 0xFF));
    return text;
}

int32_t VHostCommandRecorder::runShellCommand(const std::string& command)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back("shell: " + command);
    return shellStatus;
}

int32_t VHostCommandRecorder::sendAppleEvent(const VHostAppleEvent& event, VHostAEDesc* reply)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back("event: " + VHostFourCharacters(event.eventClass) + "/" + VHostFourCharacters(event.eventID));
    // The whole event is kept beside its line, as the line leaves out the target and the IDs.
    m_events.push_back(event);
    // Only the type is set, and reply must not be null; VHostAESend passes its own descriptor.
    reply->type = replyType;
    return eventResult;
}

int32_t VHostCommandRecorder::runAppleScript(const std::string& source, std::string* errorDescription)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back("script: " + source);
    // On success the caller's description stays untouched.
    if (scriptError != 0)
        *errorDescription = "script error " + std::to_string(scriptError);
    return scriptError;
}

bool VHostCommandRecorder::launchApplication(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back("launch: " + name);
    return launchResult;
}

bool VHostCommandRecorder::openURL(const std::string& url)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back("open: " + url);
    return openResult;
}

std::vector<std::string> VHostCommandRecorder::calls()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
}

std::vector<VHostAppleEvent> VHostCommandRecorder::events()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
}
