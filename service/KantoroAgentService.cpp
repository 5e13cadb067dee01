// The service program: everything happens in the entry point of the service
// library and the application object it finds in the class registry.

#include "service/app/KTAgentServiceCrashReporter.h"
#include "service/app/KTAgentServiceRPCServer.h"
#include "service/app/VServiceUpdaterMac.h"
#include "service/main/KTAgentServiceMain.h"

#include <csignal>

int main(int argc, char** argv)
{
    // A write to a closed socket answers an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // The RPC server with its agent, and the kick-starter's notification names.
    KTAgentServiceRPCServer::install();
    // Fetched updates go to the system's package installer.
    VServiceUpdaterMac::install();
    // Crash reports go to the product's crash-report endpoint.
    installServiceCrashReporterHook();
    return KTAgentServiceMain(argc, argv);
}
