/*
 * Runs the system's package installer on a fetched update and reports the outcome. The application
 * object reaches it through a stored function that looks up the registered singleton. One call
 * launches the task, drains its output, waits for its exit and logs each stage, so the calling
 * thread is blocked throughout.
 */
#include "service/app/VServiceUpdaterMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VInputStream.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/SystemActions/VSystemActionsUnixTask.h"
#include "service/app/KTAgentServiceApp.h"

namespace {

constexpr char kModule[] = "ServiceUpdaterMac";

}

VSmartPtr<VServiceUpdater> VServiceUpdater::instance() { return VClassFactory::singleton<VServiceUpdater>(); }

std::string VServiceUpdaterMac::installerPath() { return hostPath("/usr/sbin/installer"); }

void VServiceUpdaterMac::install()
{
    // The singleton is looked up at the time of the update, not here, and the result is dropped: a
    // failure shows only in the log.
    KTAgentServiceApp::setPackageInstaller([](const VSmartPtr<VString>& path) {
        if (VSmartPtr<VServiceUpdater> updater = VServiceUpdater::instance())
            (void)updater->installPackage(path);
    });
}

VResult VServiceUpdaterMac::installPackage(const VSmartPtr<VString>& path)
{
    logMessage(kModule, this, 2, "launching installer.");
    // Each argument is a separate element, so a path with spaces needs no quoting. The target "/"
    // is the running system's volume.
    std::vector<std::string> arguments = { installerPath(), "-pkg", path ? path->UTF8String() : "", "-target", "/" };
    m_installer = VSystemActionsUnixTask::taskWithArguments(arguments, VSTR("root"));
    if (!m_installer)
        return kVResultFail;
    // Puts errors into the same pipe as the normal output, so the single read below collects both.
    m_installer->setMergeStandardError(true);
    std::string joined;
    // Joined for the log line only, for example "/usr/sbin/installer, -pkg, ..."; the task gets
    // the vector.
    for (const std::string& argument : arguments)
        joined += (joined.empty() ? "" : ", ") + argument;
    logMessage(kModule, this, 2, "invoking: [%s].", joined.c_str());
    VResult started = m_installer->launch();
    if (started != 0)
        return started;
    // The output is read before the wait: an installer that fills the pipe
    // would otherwise never end.
    VSmartPtr<VMutableData> output = m_installer->standardOutput()->readToEnd();
    // Starts as a failure: if the wait fails without setting a status, -1 remains and the call
    // reports failure instead of success.
    int32_t status = -1;
    VResult waited = m_installer->waitUntilExit(&status);
    if (waited != 0)
        logMessage(kModule, this, 1, "waitUntilExit err %d.", int(waited));
    logMessage(kModule, this, 2, "finished with status: %d.", int(status));
    VSmartPtr<VString> text = output ? VString::stringWithData(output, kVStringEncodingUTF8) : VString::string();
    // Output that yields no string is logged as empty text and does not affect the result, which
    // depends on the status alone.
    logMessage(kModule, this, 2, "installer stdout: %N.", text ? text.get() : VSTR(""));
    if (status != 0) {
        logMessage(kModule, this, 1, "installer failed with status %d.", int(status));
        return kVResultFail;
    }
    return 0;
}

V_REGISTER_IMPLEMENTATION(VServiceUpdaterMac, VServiceUpdater, 1)
