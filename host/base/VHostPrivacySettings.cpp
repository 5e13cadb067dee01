/*
 * Answers permission queries by parsing a small key-value text file, and counts prompts in process
 * memory. A query turns the service into its key by array index, scans the whole file and maps the
 * value it ends with to a status. The prompt counters are atomics apart from the file, so noting a
 * prompt changes no status.
 */
#include "host/base/VHostPrivacySettings.h"

#include "host/base/VHostSettings.h"

#include <atomic>
#include <fstream>
#include <sstream>

namespace {

// A settings file larger than this is not one.
constexpr size_t kMaxFileSize = 16 * 1024;

// Indexed by the Service value, as gPrompts is, so the order must match the enum.
const char* const kKeys[] = { "ScreenCapture", "Accessibility", "Microphone" };

std::atomic<uint64_t> gPrompts[3];

std::string trimmed(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

bool validService(VHostPrivacySettings::Service service)
{
    return service >= VHostPrivacySettings::kScreenCapture && service <= VHostPrivacySettings::kMicrophone;
}

}

std::string VHostPrivacySettings::settingsFilePath()
{
    return VHostSettings::hostPath("/Library/Preferences/com.kantoro.privacy.conf");
}

int32_t VHostPrivacySettings::status(Service service)
{
    if (!validService(service))
        return kStatusDenied;
    std::ifstream file(settingsFilePath(), std::ios::binary);
    if (!file)
        return kStatusAuthorized;
    // Asks for one byte over the limit: a file of exactly 16384 bytes still passes, while a longer
    // one fills all 16385 and is refused.
    std::string contents(kMaxFileSize + 1, '\0');
    file.read(contents.data(), std::streamsize(contents.size()));
    contents.resize(size_t(file.gcount()));
    // An oversized file is no settings file of ours; nothing is granted by it.
    if (contents.size() > kMaxFileSize)
        return kStatusDenied;
    std::istringstream lines(contents);
    std::string line;
    std::string value;
    bool found = false;
    while (std::getline(lines, line)) {
        size_t comment = line.find('#');
        if (comment != std::string::npos)
            line.erase(comment);
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        // There is no break on a match, so a later line for the same key replaces the value. Case
        // matters in keys.
        if (trimmed(line.substr(0, equals)) == kKeys[service]) {
            value = trimmed(line.substr(equals + 1));
            found = true;
        }
    }
    // A flag rather than an empty value marks absence, because "Microphone =" is present and falls
    // through to denied.
    if (!found)
        return kStatusAuthorized;
    if (value == "authorized")
        return kStatusAuthorized;
    if (value == "notDetermined")
        return kStatusNotDetermined;
    if (value == "restricted")
        return kStatusRestricted;
    return kStatusDenied;
}

void VHostPrivacySettings::notePrompt(Service service)
{
    if (validService(service))
        gPrompts[service].fetch_add(1);
}

uint64_t VHostPrivacySettings::promptCount(Service service)
{
    return validService(service) ? gPrompts[service].load() : 0;
}

void VHostPrivacySettings::resetPromptCountsForTesting()
{
    for (std::atomic<uint64_t>& count : gPrompts)
        count.store(0);
}
