/*
 * Makes the Unix-domain socket through which the Mac's printing system reaches the server.
 * createListener clears an old socket file from the path, binds a new one, widens its file mode
 * and hands the result to the server's setListener. It answers OK even when no listener came of
 * it, so the caller has to test the stored listener, as KTVirtualPrinterServer::start does.
 */
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterSystemMac.h"

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterServer.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kModule[] = "VirtualPrinterSR";

}

VResult KTVirtualPrinterSystemMac::createListener(KTVirtualPrinterServer* server)
{
    std::string path = hostPath(kSocketPath);
    VSmartPtr<VSocketEndpoint> endpoint = VSocketEndpoint::createUnix(VString::stringWithCString(path.c_str()));
    if (!endpoint)
        return kVResultFail;
    // lstat looks at the name itself, so a symbolic link counts as no socket and is left alone,
    // whatever it points to.
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            logMessage(kModule, nullptr, 1, "%s is no socket, not removed", path.c_str());
            server->setListener(nullptr);
            return kVResultOK;
        }
        ::unlink(path.c_str());
    }
    VSmartPtr<VServerSocket> listener = VServerSocket::createBound(endpoint, false);
    // NOTE: connecting to a Unix socket needs write permission on its file;
    // the printing system runs the backend as its own user.
    if (listener && ::chmod(path.c_str(), 0666) != 0)
        logMessage(kModule, nullptr, 1, "cannot open %s to the printing system (%d)", path.c_str(), errno);
    server->setListener(listener);
    return kVResultOK;
}

V_REGISTER_IMPLEMENTATION(KTVirtualPrinterSystemMac, KTVirtualPrinterSystem, 1)
