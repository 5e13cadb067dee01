#pragma once

#include "Engine/KTP/Modules/Printer/KTPPrinter.h"
#include "Engine/KTP/Modules/Printer/KTPPrinterServerJob.h"
#include "Engine/KTP/Server/KTPServerModule.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"

#include <cstdint>

class KTPServerParams;
class KTVirtualPrinterJob;
class KTVirtualPrinterManager;
class KTVirtualPrinterServer;
class VRunLoop;

// The module of the "PRINTER" channel. When the viewer sends its printers,
// the module asks the session's agent object (MKTAgentPrinterManager) for the
// virtual printer "Kantoro_Printer"; once it is there, the module takes the
// process-wide virtual-printer server and forwards every document printed to
// it as a PDF job: CreateJob, then chunks of at most 262,144 bytes, each sent
// after the viewer confirmed the one before, then CloseJob. It also answers
// the viewer's questions about the printer driver. It serves the channel
// where the session was accepted (the service): requiresAuth is false.
//
// handleMessage runs on the transport's reader thread under the module lock;
// jobs arrive on the session's run loop and the add result on the agent's
// thread (never inside addPrinter), and both take the module lock. The module
// takes a job's lock while holding its own, never the reverse, and it never
// holds its lock while it calls the virtual-printer server, whose job
// listeners take it. stop detaches from both and removes the printer when an
// add was asked for.
class KTPPrinterServer : public KTPServerModule {
    V_OBJECT(KTPPrinterServer, KTPServerModule)
public:
    static constexpr char kSystemName[] = "Kantoro_Printer";
    static constexpr char kHumanName[] = "Kantoro Virtual Printer";

    KTPPrinterServer();
    ~KTPPrinterServer() override;

    bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) override;
    bool requiresAuth() override { return false; }
    VResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    void start(const VSmartPtr<KTPChannelParams>& params) override;
    void stop() override;

    // The add result of the agent: 0 or a negative code.
    void addResult(int32_t result);
    // A document from the virtual-printer server.
    void printJob(VSmartPtr<VString> printerName, VSmartPtr<KTVirtualPrinterJob> job);
    void jobChanged(VSmartPtr<KTPPrinterServerJob> job);

    VSmartPtr<VArray> jobs();
    VSmartPtr<VArray> devices();

private:
    int32_t send(KTPPrinterMessage& message);
    void sendError(int32_t code, const char* text);
    void advance(KTPPrinterServerJob* job);
    KTPPrinterServerJob* jobWithNumber(int32_t number);
    void obtainManager();
    VResult handleDevices(VReadByteBuffer& reader);
    void handleDriverStatus();
    void handleInstallDriver();
    VResult handleCreateReply(const uint8_t* bytes, uint64_t length, int32_t number);
    VResult handleWriteReply(const uint8_t* bytes, uint64_t length, int32_t number);

    VSmartPtr<VString> m_openParameter;
    VSmartPtr<VMutableArray> m_jobs;
    int32_t m_messageCounter = 0;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<KTPServerParams> m_serverParams;
    VSmartPtr<KTVirtualPrinterManager> m_manager;
    VSmartPtr<KTVirtualPrinterServer> m_server;
    bool m_serverStarted = false;
    VSmartPtr<VArray> m_devices;
    VSmartPtr<VString> m_systemName;
    bool m_awaitingAddResult = false;
    bool m_stopped = false;
};
