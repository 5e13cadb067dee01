/*
 * Turns printed documents into numbered requests on the channel and uses the replies to pace them.
 * A device list makes handleDevices ask the agent for the printer, and addResult then starts the
 * virtual-printer server, which hands documents to printJob. A document becomes a job whose change
 * signal leads to advance; advance sends the one request that the job's state allows and stores
 * its number in the job. A reply with that number comes in through handleMessage, makes the job
 * ready and runs advance again. After stop, late add results and documents see m_stopped and are
 * dropped.
 */
#include "Engine/KTP/Modules/Printer/KTPPrinterServer.h"

#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterJob.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManager.h"
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterServer.h"
#include "Engine/KTP/Modules/Printer/MKTAgentPrinterManager.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/net/VNetListener.h"
#include "foundation/threads/VRunLoop.h"

#include <cstring>

namespace {

constexpr char kModule[] = "KTPPrinterServer";
constexpr char kChannelName[] = "PRINTER";
// The 5-byte header, then status and job ID of 4 bytes each: 5 + 4 + 4 = 13. A write reply has one
// such field: 5 + 4 = 9.
constexpr uint64_t kCreateReplyLength = 13;
constexpr uint64_t kWriteReplyLength = 9;

// Needs four readable bytes. They are widened to uint32_t before the shift because a high byte of
// 0x80 or more would not fit a signed int. 01 02 00 00 gives 1 + 2 * 256 = 513; FF FF FF FF gives
// -1.
int32_t readNumber(const uint8_t* bytes)
{
    return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

}

KTPPrinterServer::KTPPrinterServer()
    : m_jobs(newObject<VMutableArray>())
{
}

KTPPrinterServer::~KTPPrinterServer()
{
    // Data that still arrives for a job fires nothing.
    for (int64_t i = 0; i < m_jobs->count(); ++i) {
        KTPPrinterServerJob* job = vCast<KTPPrinterServerJob>(m_jobs->rawObjectAtIndex(i));
        if (job) {
            // A job can outlive the module when someone else holds it; once it is cancelled,
            // fireChange returns before it reaches any listener.
            job->setState(KTPPrinterServerJob::kCancelled);
            job->removeChangeListeners(this);
        }
    }
}

bool KTPPrinterServer::accept(int64_t channel, const uint8_t* parameters, uint64_t length)
{
    uint64_t nameLength = std::strlen(kChannelName);
    // The length test keeps memcmp inside the parameters. Only the first 7 bytes are compared, so
    // longer parameters that begin with the name are accepted too.
    if (length < nameLength || std::memcmp(parameters, kChannelName, nameLength) != 0)
        return false;
    VMutexLocker locker(m_lock);
    m_openParameter = VString::stringWithBytes(parameters, length, kVStringEncodingUTF8);
    setChannel(channel);
    return true;
}

void KTPPrinterServer::start(const VSmartPtr<KTPChannelParams>& params)
{
    VMutexLocker locker(m_lock);
    VSmartPtr<MMultichannelDest> dest = params->transportDest() ? params->transportDest()->multichannelDest() : nullptr;
    setChannelStream(dest ? dest->streamForChannel(uint64_t(params->channel())) : nullptr);
    m_runLoop = params->runLoop();
    m_serverParams = params->serverParams();
    // Lets a stopped module start again, as addResult and printJob do nothing while the flag is
    // set.
    m_stopped = false;
}

void KTPPrinterServer::stop()
{
    // What has to be undone is moved to locals and cleared under the lock, so a second stop finds
    // nothing to undo and the server is called after the lock is released.
    VMutexLocker locker(m_lock);
    m_stopped = true;
    VSmartPtr<KTVirtualPrinterManager> manager = m_manager;
    VSmartPtr<VString> systemName = m_systemName;
    m_systemName = nullptr;
    VSmartPtr<KTVirtualPrinterServer> server = m_server;
    bool started = m_serverStarted;
    m_server = nullptr;
    m_serverStarted = false;
    VSmartPtr<VObject> agentObject = m_serverParams ? m_serverParams->printerAgent() : nullptr;
    locker.unlock();
    setChannelStream(nullptr);

    // The system name is set just before the agent is asked for the printer, so a session that
    // never got that far removes nothing.
    if (manager && systemName) {
        logMessage(kModule, this, 2, "removing virtual printer");
        if (MKTAgentPrinterManager* agent = vCast<MKTAgentPrinterManager>(agentObject.get())) {
            agent->removeResultListenersOfTarget(vSelectorTargetIdentity(this));
            agent->removePrinter(systemName);
        }
    }
    if (server) {
        // The server is shared by the process, so it is stopped only if this module's own start
        // succeeded.
        server->removeListenersOfTarget(this);
        if (started)
            server->stop();
    }
}

VSmartPtr<VArray> KTPPrinterServer::jobs()
{
    VMutexLocker locker(m_lock);
    return VArray::arrayWithArray(m_jobs.get());
}

VSmartPtr<VArray> KTPPrinterServer::devices()
{
    VMutexLocker locker(m_lock);
    return m_devices;
}

int32_t KTPPrinterServer::send(KTPPrinterMessage& message)
{
    // Numbers are drawn under the lock so that two threads sending at once get different ones. All
    // messages, errors included, share the counter, which begins at 0. Callers keep the returned
    // number to match the reply.
    VMutexLocker locker(m_lock);
    int32_t number = m_messageCounter++;
    locker.unlock();
    message.setNumber(number);
    VWriteByteBuffer writer;
    if (V_FAILED(message.encodeMessage(writer)))
        return number;
    sendMessage(writer.bytes(), writer.length());
    return number;
}

void KTPPrinterServer::sendError(int32_t code, const char* text)
{
    logMessage(kModule, this, 1, "%s (%d)", text, int(code));
    KTPPrinterMessageError error;
    error.code = code;
    error.text = VString::stringWithCString(text);
    send(error);
}

void KTPPrinterServer::obtainManager()
{
    VMutexLocker locker(m_lock);
    // Fetched on first need and then kept; if none was available, the next request tries again.
    if (!m_manager)
        m_manager = KTVirtualPrinterManager::sharedInstance();
}

VResult KTPPrinterServer::handleMessage(const uint8_t* bytes, uint64_t length)
{
    // Anything shorter has no complete header, and readNumber needs bytes 1 to 4.
    if (length < kKTPPrinterHeaderLength)
        V_RETURN_IF_FAILED(kVResultInsufficientData);
    uint8_t type = bytes[0];
    int32_t number = readNumber(bytes + 1);
    VReadByteBuffer reader { bytes, length, kKTPPrinterHeaderLength };
    switch (type) {
    case kKTPPrinterClientCaps: {
        logMessage(kModule, this, 2, "got client caps");
        KTPPrinterMessageServerCaps caps;
        caps.values = { 3, 5 };
        send(caps);
        return kVResultOK;
    }
    case kKTPPrinterDevices:
        return handleDevices(reader);
    case kKTPPrinterDriverStatusRequest:
        handleDriverStatus();
        return kVResultOK;
    case kKTPPrinterInstallDriver:
        handleInstallDriver();
        return kVResultOK;
    case kKTPPrinterCreateReply:
        return handleCreateReply(bytes, length, number);
    case kKTPPrinterWriteReply:
        return handleWriteReply(bytes, length, number);
    // The job stays in kCloseSent, for which advance has no further step.
    case kKTPPrinterCloseReply:
        return kVResultOK;
    default:
        logMessage(kModule, this, 1, "unknown printer message %d!", int(type));
        return kVResultOK;
    }
}

VResult KTPPrinterServer::handleDevices(VReadByteBuffer& reader)
{
    KTPPrinterMessageDevices message;
    V_RETURN_IF_FAILED(message.decode(reader));
    VMutexLocker locker(m_lock);
    // Stored before the driver and agent checks, so devices() gives the list even when no virtual
    // printer can be added. A list that fails to decode leaves the previous one in place.
    m_devices = VSmartPtr<VArray>(message.devices.get());
    locker.unlock();
    obtainManager();
    locker.relock();
    VSmartPtr<KTVirtualPrinterManager> manager = m_manager;
    VSmartPtr<VObject> agentObject = m_serverParams ? m_serverParams->printerAgent() : nullptr;
    locker.unlock();
    if (!manager || !KTVirtualPrinterManager::isDriverInstalled(manager->driverStatus())) {
        sendError(-3, "No driver installed");
        return kVResultOK;
    }
    MKTAgentPrinterManager* agent = vCast<MKTAgentPrinterManager>(agentObject.get());
    if (!agent) {
        logMessage(kModule, this, 1, "failed to add virtual printer, rpc client is null");
        sendError(-1, "failed to add virtual printer, broken rpc.");
        return kVResultOK;
    }
    locker.relock();
    // Both fields and the listener are set before addPrinter, because the result can arrive on
    // another thread at once and addResult ignores one that is not awaited.
    m_systemName = VString::stringWithCString(kSystemName);
    m_awaitingAddResult = true;
    locker.unlock();
    agent->addResultListener(vNetListener<int32_t>(this, &KTPPrinterServer::addResult));
    agent->addPrinter(VString::stringWithCString(kHumanName), VString::stringWithCString(kSystemName));
    return kVResultOK;
}

void KTPPrinterServer::addResult(int32_t result)
{
    // Keeps the module alive to the end of the call, even if the last outside reference goes away
    // meanwhile.
    VSmartPtr<KTPPrinterServer> protectedThis(this);
    VMutexLocker locker(m_lock);
    // The first result detaches every add handler of the module: later
    // results, and calls of handlers being detached, do nothing.
    if (m_stopped || !m_awaitingAddResult)
        return;
    m_awaitingAddResult = false;
    VSmartPtr<VObject> agentObject = m_serverParams ? m_serverParams->printerAgent() : nullptr;
    VSmartPtr<VRunLoop> runLoop = m_runLoop;
    locker.unlock();
    if (MKTAgentPrinterManager* agent = vCast<MKTAgentPrinterManager>(agentObject.get()))
        agent->removeResultListenersOfTarget(vSelectorTargetIdentity(this));
    if (result < 0) {
        logMessage(kModule, this, 1, "failed to add virtual printer");
        sendError(-4, "Failed to add virtual printer");
        return;
    }
    logMessage(kModule, this, 2, "starting VP server.");
    VSmartPtr<KTVirtualPrinterServer> server = KTVirtualPrinterServer::sharedServer();
    if (!server) {
        sendError(-2, "failed to start VP server.");
        return;
    }
    locker.relock();
    // True only if this module holds a start of this same server. The flag is then cleared until
    // the new start succeeds, so a stop() in between does not give back a start that this call
    // still handles. Two device lists give start, stop, start: one start is held.
    bool wasStarted = m_serverStarted && m_server == server;
    m_server = server;
    m_serverStarted = false;
    locker.unlock();
    // Removing first leaves one job listener after a second device list; with two, a document
    // would be sent twice.
    server->removeListenersOfTarget(this);
    server->addJobListener(this, &KTPPrinterServer::printJob);
    // A module that started the server before gives back its earlier start,
    // so that it holds one whatever the number of device lists.
    if (wasStarted)
        server->stop();
    VResult started = server->start(runLoop);
    if (started < 0) {
        logMessage(kModule, this, 1, "Failed to start VP server!");
        sendError(-2, "failed to start VP server.");
        return;
    }
    // Setting the flag and reading m_stopped under one lock means that either stop() sees the
    // start and gives it back, or this call sees the stop and does it.
    locker.relock();
    m_serverStarted = true;
    bool stopped = m_stopped;
    locker.unlock();
    // A stop that came meanwhile found no start to give back.
    if (stopped) {
        server->removeListenersOfTarget(this);
        server->stop();
    }
}

void KTPPrinterServer::printJob(VSmartPtr<VString> printerName, VSmartPtr<KTVirtualPrinterJob> printed)
{
    logMessage(kModule, this, 2, "print job: printer name %N", printerName.get());
    VSmartPtr<VData> pdf = printed ? printed->dataForFormat("PDF") : nullptr;
    if (!pdf) {
        logMessage(kModule, this, 1, "print job without PDF data (%N), dropped", printed ? printed->format().get() : nullptr);
        return;
    }
    VSmartPtr<KTPPrinterServerJob> job = newObject<KTPPrinterServerJob>();
    {
        VMutexLocker locker(m_lock);
        if (m_stopped)
            return;
        logMessage(kModule, this, 2, "creating job");
        job->addChangeListener(this, &KTPPrinterServer::jobChanged);
        m_jobs->addObject(job);
    }
    // Name and format must be set before the data: the first appendData fires the change signal,
    // and advance copies both into CreateJob while the job is kNew. A completion marked while a
    // reply is awaited is picked up when that reply makes the job ready.
    job->setName(printed->name());
    job->setFormat(VString::stringWithCString("pdf"));
    job->appendData(pdf->bytes(), pdf->length());
    job->markComplete();
}

void KTPPrinterServer::jobChanged(VSmartPtr<KTPPrinterServerJob> job)
{
    VMutexLocker locker(m_lock);
    advance(job.get());
}

// Sends at most one request and moves the job to the state that waits for its reply; a change
// signal during that wait sends nothing. Callers already hold the module lock, so it has to be
// recursive.
void KTPPrinterServer::advance(KTPPrinterServerJob* job)
{
    VMutexLocker locker(m_lock);
    switch (job->state()) {
    case KTPPrinterServerJob::kNew: {
        KTPPrinterMessageCreateJob message;
        message.format = job->format();
        message.name = job->name();
        // The lock is held from the send until the number is stored, so a reply on the reader
        // thread cannot look for a number that the job does not have yet.
        int32_t number = send(message);
        job->setNumber(uint32_t(number));
        job->setState(KTPPrinterServerJob::kCreateSent);
        logMessage(kModule, this, 2, "Sending create job, msgnum %d", int(number));
        break;
    }
    case KTPPrinterServerJob::kReady: {
        uint64_t offset = 0;
        // A document of 600,000 bytes goes out as 262,144 bytes at offset 0, 262,144 at 262,144
        // and 75,712 at 524,288; the next ready state finds no chunk and closes the job.
        if (VSmartPtr<VData> chunk = job->takeChunk(kKTPPrinterMaxChunkLength, &offset)) {
            KTPPrinterMessageJobData message;
            message.jobID = job->jobID();
            message.offset = int64_t(offset);
            // The message only borrows these bytes, so chunk must live until send has encoded
            // them.
            message.bytes = chunk->bytes();
            message.length = chunk->length();
            int32_t number = send(message);
            job->setNumber(uint32_t(number));
            job->setState(KTPPrinterServerJob::kChunkSent);
            logMessage(kModule, this, 3, "writing job %d msgNum %d", int(job->jobID()), int(number));
        } else if (job->isComplete()) {
            // A job with nothing pending that is not complete stays kReady, and the next
            // appendData or markComplete brings it back here.
            KTPPrinterMessageCloseJob message;
            message.jobID = job->jobID();
            int32_t number = send(message);
            job->setState(KTPPrinterServerJob::kCloseSent);
            job->setNumber(uint32_t(number));
            logMessage(kModule, this, 2, "closing job %d, msgnum %d", int(job->jobID()), int(number));
        }
        break;
    }
    default:
        break;
    }
}

// Matches a job's latest request, as each new one overwrites the number. The caller must hold the
// module lock, which guards the list that the bare pointer comes from.
KTPPrinterServerJob* KTPPrinterServer::jobWithNumber(int32_t number)
{
    for (int64_t i = 0; i < m_jobs->count(); ++i) {
        KTPPrinterServerJob* job = vCast<KTPPrinterServerJob>(m_jobs->rawObjectAtIndex(i));
        if (job && job->number() == uint32_t(number))
            return job;
    }
    return nullptr;
}

VResult KTPPrinterServer::handleCreateReply(const uint8_t* bytes, uint64_t length, int32_t number)
{
    // The fields below are read at fixed positions up to byte 12. A short reply is reported to the
    // viewer and also fails the message.
    if (length < kCreateReplyLength) {
        sendError(-1, "bad create response");
        V_RETURN_IF_FAILED(kVResultInsufficientData);
    }
    int32_t status = readNumber(bytes + 5);
    int32_t jobID = readNumber(bytes + 9);
    if (status != 0)
        return kVResultOK;
    VMutexLocker locker(m_lock);
    KTPPrinterServerJob* job = jobWithNumber(number);
    if (!job) {
        logMessage(kModule, this, 1, "create response unknown job");
        return kVResultOK;
    }
    logMessage(kModule, this, 2, "create resp, msgnum %d", int(number));
    // Stored before advance runs, because the JobData or CloseJob it sends carries this ID.
    job->setJobID(jobID);
    job->setState(KTPPrinterServerJob::kReady);
    advance(job);
    return kVResultOK;
}

VResult KTPPrinterServer::handleWriteReply(const uint8_t* bytes, uint64_t length, int32_t number)
{
    (void)bytes;
    if (length < kWriteReplyLength) {
        sendError(-1, "bad write response");
        V_RETURN_IF_FAILED(kVResultInsufficientData);
    }
    VMutexLocker locker(m_lock);
    KTPPrinterServerJob* job = jobWithNumber(number);
    if (!job) {
        logMessage(kModule, this, 1, "write response unknown job");
        return kVResultOK;
    }
    // The reply ends the wait, so advance can send the next chunk or, with none left in a complete
    // job, CloseJob.
    job->setState(KTPPrinterServerJob::kReady);
    logMessage(kModule, this, 3, "write response job %d", int(job->jobID()));
    advance(job);
    return kVResultOK;
}

void KTPPrinterServer::handleDriverStatus()
{
    obtainManager();
    VMutexLocker locker(m_lock);
    VSmartPtr<KTVirtualPrinterManager> manager = m_manager;
    locker.unlock();
    // Without a manager the status counts as 2, which the viewer gets as -3, the code
    // handleDevices also sends for a missing driver.
    int32_t status = manager ? manager->driverStatus() : 2;
    logMessage(kModule, this, 2, "printer driver status: [%d].", int(status));
    KTPPrinterMessageDriverStatus message;
    message.status = status == 0 ? 0 : status == 1 ? -5 : status == 2 ? -3 : -1;
    send(message);
}

void KTPPrinterServer::handleInstallDriver()
{
    logMessage(kModule, this, 2, "installing driver.");
    obtainManager();
    VMutexLocker locker(m_lock);
    VSmartPtr<KTVirtualPrinterManager> manager = m_manager;
    locker.unlock();
    int64_t result = 0;
    // A driver whose status is already 0 is not installed again, and the viewer gets 0.
    if (manager && manager->driverStatus() != 0) {
        VResult installed = manager->installDriver(nullptr);
        logMessage(kModule, this, 2, "driver installation result [%d].", int(installed.m_code));
        // The viewer gets a plain -1 for a failure; the detailed code goes to the log only.
        if (installed < 0)
            result = -1;
    }
    KTPPrinterMessageInstallResult message;
    message.result = result;
    send(message);
}

V_REGISTER_IMPLEMENTATION(KTPPrinterServer, KTPServerModule, 1)
