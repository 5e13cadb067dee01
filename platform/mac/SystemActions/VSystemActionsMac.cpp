/*
 * Carries out power, session, trash and application requests on the Mac by handing each to another
 * part of the system: a shell command, an Apple event, an AppleScript, the file manager or a
 * library opened at run time. Callers reach it through the class registry, where the last line
 * enters the implementation. Outcomes are reduced to 0 or -1, except that a refused automation has
 * its own code and emptying the trash passes on the file manager's result. The one state kept
 * between calls is the login framework's handle, which also marks that step as done.
 */
#include "platform/mac/SystemActions/VSystemActionsMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VError.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VFileManager.h"
#include "host/AppleEvents/VHostCommandRunner.h"
#include "host/Mach/VHostMach.h"
#include "host/base/VHostSettings.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kModule = "VSystemActions";

// The script's template; %s is the application's own name.
constexpr const char* kLogoutScript
    = "set excludedApps to {\"Finder\", \"%s\"}\n"
      "tell application \"System Events\"\n"
      "set runningApps to name of every application process whose background only is false\n"
      "end tell\n"
      "repeat with eachApp in runningApps\n"
      "if eachApp is not in excludedApps then\n"
      "do shell script \"killall \" & quoted form of eachApp\n"
      "end if\n"
      "end repeat\n"
      "tell application \"System Events\" to log out\n";

// Only a shell status of 0 counts as success; every other status becomes -1, so callers cannot
// tell one failure from another.
VResult runCommand(const char* command)
{
    return VHostCommandRunner::current()->runShellCommand(command) == 0 ? 0 : -1;
}

// Takes the highest byte first, so 0x61657674 gives "aevt".
std::string fourCharacters(uint32_t code)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text.push_back(char((code >> shift) & 0xFF));
    return text;
}

}

VSmartPtr<VSystemActions> VSystemActions::create()
{
    return VClassFactory::create<VSystemActions>();
}

VSystemActionsMac::~VSystemActionsMac()
{
    // Gives back the handle taken by switchToLoginWindow; it is null when that call was not made
    // or could not open the framework.
    if (m_loginFramework)
        dlclose(m_loginFramework);
}

std::string VSystemActionsMac::logoutScript(const std::string& applicationName)
{
    std::string quoted;
    // The name sits in an AppleScript string.
    for (char character : applicationName) {
        // A backslash goes in front of each quote and backslash, so A"B becomes A\"B and the name
        // cannot end the script's string early.
        if (character == '"' || character == '\\')
            quoted.push_back('\\');
        quoted.push_back(character);
    }
    std::string script = kLogoutScript;
    // The template holds one %s, so the search succeeds; a %s within the name itself stays as it
    // is.
    script.replace(script.find("%s"), 2, quoted);
    return script;
}

VResult VSystemActionsMac::sleep()
{
    return runCommand("shutdown -s +0");
}

// Addresses the system process, builds the event for that address and sends it. Each step needs
// the one before, so the first failure is logged and ends the call with -1.
VResult VSystemActionsMac::sendSystemEvent(uint32_t eventID)
{
    // The system process: process serial number {0, kSystemProcess}.
    uint32_t serialNumber[2] = { 0, 1 };
    VHostAEDesc target;
    int32_t status = VHostAECreateDesc(kVHostTypeProcessSerialNumber, serialNumber, sizeof serialNumber, &target);
    if (status != kVHostNoErr) {
        logMessage(kModule, this, 1, "AECreateDesc: error %d.", status);
        return -1;
    }
    VHostAppleEvent event;
    status = VHostAECreateAppleEvent(kVHostCoreEventClass, eventID, target, -1, 0, &event);
    if (status != kVHostNoErr) {
        logMessage(kModule, this, 1, "AECreateAppleEvent: error %d.", status);
        return -1;
    }
    VHostAEDesc reply;
    status = VHostAESend(event, &reply, 3, 0, -1);
    if (status != kVHostNoErr) {
        logMessage(kModule, this, 1, "AESend: error %d.", status);
        return -1;
    }
    logMessage(kModule, this, 3, "AE reply: \"%s\".", fourCharacters(reply.type).c_str());
    return 0;
}

VResult VSystemActionsMac::restart(bool prompt)
{
    logMessage(kModule, this, 2, "perform restart, with prompt: %d.", int(prompt));
    // With a prompt, 0 tells only that the event was sent, not that the machine will restart.
    return prompt ? sendSystemEvent(kVHostAERestart) : runCommand("shutdown -r +0");
}

VResult VSystemActionsMac::shutdown(bool prompt)
{
    logMessage(kModule, this, 2, "perform shutdown, with prompt: %d.", int(prompt));
    return prompt ? sendSystemEvent(kVHostAEShutDown) : runCommand("shutdown -h +0");
}

VResult VSystemActionsMac::logout()
{
    char name[VHostMach::kProcessNameLength + 1] = {};
    // The name keeps the script from ending the very application that runs it. When it cannot be
    // read, an empty name is filled in and the script still runs.
    if (!VHostMach::processName(getpid(), name, sizeof name))
        name[0] = 0;
    std::string error;
    int32_t number = VHostCommandRunner::current()->runAppleScript(logoutScript(name), &error);
    if (number == 0)
        return 0;
    logMessage(kModule, this, 1, "AS execution error: %s", error.c_str());
    // A refused automation keeps a result of its own, so that the caller can tell it from a script
    // that failed.
    return number == kVHostErrAEEventNotPermitted ? kVResultNoPermission : -1;
}

VResult VSystemActionsMac::removeTrashes(const char* root, const char* trashName, bool ignoreReadOnly)
{
    VSmartPtr<VFileManager> manager = VFileManager::defaultManager();
    std::string rootPath = hostPath(root);
    VSmartPtr<VError> error;
    VSmartPtr<VMutableArray> entries
        = manager->contentsOfDirectoryAtPath(VString::stringWithUTF8String(rootPath.c_str()), &error);
    if (!entries) {
        // The file manager's own code is passed on when it gave one; -1 stands in for a listing
        // that failed without an error object.
        VResult result = error ? VResult(error->code()) : VResult(-1);
        if (std::string(root) == "/Users/")
            logMessage(kModule, this, 1, "can't read /Users dir, error: %s.", resultCodeName(result));
        else
            logMessage(kModule, this, 1, "can't read /Volumes dir: error: %s.", resultCodeName(result));
        return result;
    }
    for (int64_t index = 0; index < entries->count(); ++index) {
        auto* entry = vCast<VString>(entries->objectAtIndex(index).get());
        if (!entry)
            continue;
        // The two are joined without a separator, so the root must end in a slash: "/Users/" and
        // "alice" give "/Users/alice".
        std::string folder = rootPath + entry->UTF8String();
        struct stat status {};
        // The entry itself, not what a link names.
        if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            continue;
        std::string trash = folder + "/" + trashName;
        // A missing trash is normal and is passed over, not reported.
        if (lstat(trash.c_str(), &status) != 0)
            continue;
        // NOTE: a user's own link in place of the trash would have the
        // service empty whatever it names; it is left alone.
        if (S_ISLNK(status.st_mode)) {
            logMessage(kModule, this, 1, "skipping linked trash: [%s].", trash.c_str());
            continue;
        }
        VResult result = manager->removeItemAtPath(VString::stringWithUTF8String(trash.c_str()));
        // A read-only volume cannot be emptied, so with ignoreReadOnly it does not stop the
        // others. Other failures end the loop, and the entries after it stay untouched.
        if (result >= 0 || (ignoreReadOnly && result == kVResultFileReadOnlyFileSystem))
            continue;
        logMessage(kModule, this, 1, "can't delete trash dir: [%s], error: %s.", trash.c_str(), resultCodeName(result));
        return result;
    }
    return 0;
}

VResult VSystemActionsMac::emptyTrash()
{
    logMessage(kModule, this, 2, "emptying trash.");
    // The users' folders come first; a failure there returns before the volumes are looked at.
    // Only the volumes may be read-only without causing an error.
    VResult result = removeTrashes("/Users/", ".Trash", false);
    if (result < 0)
        return result;
    return removeTrashes("/Volumes/", ".Trashes", true);
}

VResult VSystemActionsMac::launchApplication(const VSmartPtr<VString>& name)
{
    if (!name)
        return -1;
    return VHostCommandRunner::current()->launchApplication(name->UTF8String()) ? 0 : -1;
}

VResult VSystemActionsMac::switchToLoginWindow()
{
    // The handle doubles as the mark of an earlier call. A failed dlopen leaves it null, so the
    // call may be repeated; once the framework is open, later calls answer -1.
    if (m_loginFramework)
        return -1;
    // NOTE: the framework keeps process-wide state of its own; closing the
    // handle must not unmap it while that state lives.
    m_loginFramework = dlopen(hostPath(kLoginFrameworkPath).c_str(), RTLD_LAZY | RTLD_NODELETE);
    if (!m_loginFramework)
        return -1;
    using Switch = int (*)();
    auto function = reinterpret_cast<Switch>(dlsym(m_loginFramework, "SACSwitchToLoginWindow"));
    if (!function)
        return -1;
    function();
    return 0;
}

V_REGISTER_IMPLEMENTATION(VSystemActionsMac, VSystemActions, 1)
