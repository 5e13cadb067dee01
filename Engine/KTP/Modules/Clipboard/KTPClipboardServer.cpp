/*
 * Serves a clipboard channel: viewer messages enter at handleMessage, are decoded by type and
 * turned into calls on the clipboard provider, and the answers leave through sendClipboardMessage.
 * Local changes take the opposite path, from the provider's listeners over the run loop to
 * onClipboardChanged and out as Promises. m_pendingTransaction ties an accepted Promises message
 * to the DataRequest and Data that follow, and zero means none is open. start must have found a
 * provider before anything but ClientCaps is served, and stop undoes its registrations. Methods
 * call each other while holding m_lock, so that lock has to allow re-entry.
 */
#include "Engine/KTP/Modules/Clipboard/KTPClipboardServer.h"

#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/Modules/Clipboard/KTAgentUserPBHelper.h"
#include "Engine/KTP/Modules/Clipboard/KTClipboard.h"
#include "Engine/KTP/Modules/Clipboard/KTPClipboardMessages.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

#include <cstring>

namespace {

const char* const kLogModule = "KTPClipboardServer";

// A missing dictionary, a missing key and a zero all read as false, so a capability the viewer
// doesn't mention counts as absent.
bool capsFlag(const VDictionary* caps, const char* name)
{
    if (!caps)
        return false;
    VSmartPtr<VNumber> value = caps->objectForKeyAsNumber(VString::stringWithUTF8String(name).get());
    return value && value->longLongValue() != 0;
}

}

KTPClipboardServer::KTPClipboardServer()
    : m_messageBuffer(VMutableData::dataWithCapacity(32768))
    , m_clientCaps(VDictionary::dictionary())
{
    // The encoder writes through a stream into m_messageBuffer, so the two belong together:
    // sendClipboardMessage empties the buffer and has this one encoder fill it again for the next
    // message.
    m_encoder = newObject<VBinaryEncoder>(VDataOutputStream::outputStreamWithData(m_messageBuffer).cast<VOutputStream>());
}

KTPClipboardServer::~KTPClipboardServer() { logMessage(kLogModule, this, 3, "~KTPClipboardServer."); }

bool KTPClipboardServer::accept(int64_t channel, const uint8_t* parameters, uint64_t length)
{
    VMutexLocker locker(m_lock);
    // The name has nine characters, and the length test comes first so that memcmp can't read past
    // a shorter buffer. A length of 8 is refused, 9 or more is compared, and bytes after the ninth
    // don't matter.
    if (length <= 8 || std::memcmp(parameters, "CLIPBOARD", 9) != 0)
        return false;
    setChannel(channel);
    return true;
}

// Joins the provider's listeners last, when the run loop and flags their work depends on are in
// place. Without a provider it returns before setting m_started, so local changes aren't sent, but
// ClientCaps still gets its answer.
void KTPClipboardServer::start(const VSmartPtr<KTPChannelParams>& params)
{
    VMutexLocker locker(m_lock);
    logMessage(kLogModule, this, 2, "starting.");
    VSmartPtr<MMultichannelDest> dest = params->transportDest() ? params->transportDest()->multichannelDest() : nullptr;
    setChannelStream(dest ? dest->streamForChannel(uint64_t(params->channel())) : nullptr);
    m_runLoop = params->runLoop();
    m_observeMode = params->serverParams() && params->serverParams()->observeMode();
    // A provider from the server parameters is taken only if it implements MKTClipboardProvider;
    // otherwise the shared helper stands in for it.
    VSmartPtr<VObject> provider = params->serverParams() ? params->serverParams()->clipboardProvider() : nullptr;
    if (!provider || !vCast<MKTClipboardProvider>(provider.get()))
        provider = KTAgentUserPBHelper::shared();
    // m_provider is a plain pointer into this same object, so m_providerObject must hold the
    // reference for as long as m_provider is used.
    m_providerObject = provider;
    m_provider = provider ? vCast<MKTClipboardProvider>(provider.get()) : nullptr;
    if (!m_provider) {
        logMessage(kLogModule, this, 1, "no clipboard provider.");
        return;
    }
    m_ignoreMissingData = m_provider->ignoresMissingPromiseData();
    // The lock order is m_lock first, then listenersMutex, here and in stop. A listener that took
    // m_lock while listenersMutex was held would reverse it and could deadlock, which is why the
    // listeners only post.
    std::lock_guard<std::recursive_mutex> listeners(m_provider->listenersMutex);
    m_provider->clipboardChanged.addListener(VSmartPtr<VSelectorMethod<>>(
        new VSelectorDetail::MemberListener<KTPClipboardServer, void (KTPClipboardServer::*)()>(this,
            &KTPClipboardServer::postClipboardChanged)));
    m_provider->statusChanged.addListener(VSmartPtr<VSelectorMethod<>>(
        new VSelectorDetail::MemberListener<KTPClipboardServer, void (KTPClipboardServer::*)()>(this,
            &KTPClipboardServer::postStatusChanged)));
    m_started = true;
}

// Shuts down from the source outwards: promises and listeners go first so that no new work is
// posted, then the work already queued on the run loop, then the stream.
void KTPClipboardServer::stop()
{
    VMutexLocker locker(m_lock);
    logMessage(kLogModule, this, 2, "stopping.");
    if (m_provider) {
        (void)m_provider->cancelPromiseKeeping(this);
        std::lock_guard<std::recursive_mutex> listeners(m_provider->listenersMutex);
        m_provider->clipboardChanged.removeTarget(this);
        m_provider->statusChanged.removeTarget(this);
    }
    if (m_runLoop)
        m_runLoop->cancelPerformsForTarget(static_cast<VObject*>(this));
    // A handler that is already waiting for m_lock may be past cancelling; it finds this flag
    // false once it gets the lock and returns without sending.
    m_started = false;
    if (VSmartPtr<VOutputStream> stream = channelStream())
        stream->close();
    setChannelStream(nullptr);
}

void KTPClipboardServer::postClipboardChanged() { postToRunLoop(&KTPClipboardServer::onClipboardChanged); }
void KTPClipboardServer::postStatusChanged() { postToRunLoop(&KTPClipboardServer::onProviderStatusChanged); }

// Runs inside the provider's invocation: the run loop was kept before the
// listener joined, so no module lock is needed (and none may be taken here).
void KTPClipboardServer::postToRunLoop(void (KTPClipboardServer::*method)())
{
    // With no run loop the event is dropped rather than handled on the provider's thread.
    if (m_runLoop)
        m_runLoop->performSelector(VSelectorWithTarget::create(this, method), false);
}

// Encoding and sending happen under one hold of m_lock, because every message shares the same
// buffer and two threads would otherwise mix their bytes. A failed encode returns before anything
// is sent. kVResultOK means encoded and handed on, not received by the viewer.
VResult KTPClipboardServer::sendClipboardMessage(KTPClipboardMessage* message)
{
    VMutexLocker locker(m_lock);
    m_messageBuffer->setLength(0);
    VResult result = message->encode(m_encoder.get());
    if (V_FAILED(result))
        return result;
    sendMessage(m_messageBuffer->bytes(), m_messageBuffer->length());
    return kVResultOK;
}

VResult KTPClipboardServer::sendStatus(uint32_t transaction, uint8_t code)
{
    logMessage(kLogModule, this, 3, "sending: [%d] Status: %d.", int(transaction), int(code));
    VSmartPtr<KTPClipboardMessageStatus> status = newObject<KTPClipboardMessageStatus>(transaction, code);
    return sendClipboardMessage(status.get());
}

// Answers ClientCaps and runs again when the provider's status changes, so the viewer can follow
// flags that move during a session. With no provider all four flags are false.
VResult KTPClipboardServer::sendServerCaps()
{
    logMessage(kLogModule, this, 3, "sending server caps.");
    VSmartPtr<VMutableDictionary> caps = VMutableDictionary::dictionary();
    caps->setBoolForKey(m_provider && m_provider->autoSyncAvailable(), VSTR("autoSyncAvailable"));
    caps->setBoolForKey(m_provider && m_provider->getSetAvailable(), VSTR("getSetAvailable"));
    caps->setBoolForKey(m_provider && m_provider->supportsPromises(), VSTR("supportsPromises"));
    caps->setBoolForKey(false, VSTR("files"));
    VSmartPtr<KTPClipboardMessageServerCaps> message = newObject<KTPClipboardMessageServerCaps>(caps.cast<VDictionary>());
    return sendClipboardMessage(message.get());
}

bool KTPClipboardServer::autoSync() { return capsFlag(m_clientCaps.get(), "autoSyncAvailable"); }
bool KTPClipboardServer::clientHandlesFiles() { return capsFlag(m_clientCaps.get(), "files"); }

void KTPClipboardServer::setClientCaps(const VSmartPtr<VDictionary>& caps)
{
    // The old state has to be read before the dictionary is replaced, since only the step from on
    // to off cancels anything. Null caps become an empty dictionary and so switch auto-sync off
    // too.
    bool wasOn = autoSync();
    m_clientCaps = caps ? caps : VDictionary::dictionary();
    if (wasOn && !autoSync()) {
        logMessage(kLogModule, this, 2, "client disables autosync, canceling promise keeping.");
        // Cleared before the cancel, so that a promiseKeepingCanceled call made in response finds
        // no open transaction and sends no status.
        m_pendingTransaction = 0;
        if (m_provider)
            (void)m_provider->cancelPromiseKeeping(this);
    }
}

// The first byte picks the message class, which then decodes itself from the same decoder.
// Refusals such as view-only mode are told to the viewer by a status and aren't failures here;
// unreadable bytes, an unknown type or a reply that can't be encoded are.
VResult KTPClipboardServer::handleMessage(const uint8_t* bytes, uint64_t length)
{
    VMutexLocker locker(m_lock);
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    VResult result = decoder->setData(bytes, length);
    uint8_t type = 0;
    if (result >= 0)
        result = decoder->readUInt8(&type, 0, 0);
    if (V_FAILED(result))
        return result;
    logMessage(kLogModule, this, 3, "got message from client: %d.", int(type));
    // The cases below use m_provider unchecked. Only ClientCaps may pass without one, because its
    // handlers test the pointer themselves.
    if (!m_provider && type != kKTPClipboardMessageClientCaps)
        return kVResultFail;
    switch (type) {
    case kKTPClipboardMessageClientCaps: {
        VSmartPtr<KTPClipboardMessageClientCaps> message = newObject<KTPClipboardMessageClientCaps>();
        if ((result = message->decode(decoder.get())) < 0)
            return result;
        logMessage(kLogModule, this, 2, "got: ClientCaps: %N", message->caps().get());
        setClientCaps(message->caps());
        return sendServerCaps();
    }
    case kKTPClipboardMessagePromises: {
        VSmartPtr<KTPClipboardMessagePromises> message = newObject<KTPClipboardMessagePromises>();
        if ((result = message->decode(decoder.get())) < 0)
            return result;
        uint32_t transaction = message->transaction();
        logMessage(kLogModule, this, 2, "got: [%d] Promises: %N", int(transaction), message->clipboard().get());
        if (m_observeMode) {
            logMessage(kLogModule, this, 2, "view-only viewer, refusing promises.");
            return sendStatus(transaction, kKTPClipboardStatusPromisesRefused);
        }
        if (!autoSync()) {
            logMessage(kLogModule, this, 1, "Promises in manual mode!");
            return sendStatus(transaction, kKTPClipboardStatusPromisesRefused);
        }
        // Success sends no status: the number is kept, and the viewer next hears of it in a
        // DataRequest carrying the same transaction.
        if (m_provider->makePromise(this, message->clipboard()->types().cast<VArray>()) == 0) {
            m_pendingTransaction = transaction;
            return kVResultOK;
        }
        result = sendStatus(transaction, kKTPClipboardStatusPromisesRefused);
        if (result >= 0)
            m_pendingTransaction = 0;
        return result;
    }
    case kKTPClipboardMessageDataRequest: {
        VSmartPtr<KTPClipboardMessageDataRequest> message = newObject<KTPClipboardMessageDataRequest>();
        if ((result = message->decode(decoder.get())) < 0)
            return result;
        logMessage(kLogModule, this, 2, "got: [%d] DataRequest: %N", int(message->transaction()), message->clipboard().get());
        return handleDataRequest(message->transaction(), message->clipboard());
    }
    case kKTPClipboardMessageData: {
        VSmartPtr<KTPClipboardMessageData> message = newObject<KTPClipboardMessageData>();
        if ((result = message->decode(decoder.get())) < 0)
            return result;
        uint32_t transaction = message->transaction();
        // Types and byte counts only: the data itself stays out of the log.
        logMessage(kLogModule, this, 2, "got: [%d] Data: %N", int(transaction), message->clipboard().get());
        if (m_observeMode) {
            logMessage(kLogModule, this, 2, "view-only viewer, refusing data.");
            return sendStatus(transaction, kKTPClipboardStatusSetFailed);
        }
        // Data keeps a promise only if it carries the open transaction. With 7 open, Data 7 goes
        // to keepPromise and Data 6 is ignored further down. The test for zero stops Data 0 from
        // matching when nothing is open.
        if (autoSync() && transaction == m_pendingTransaction && transaction) {
            logMessage(kLogModule, this, 3, "autosync, keeping promise.");
            VResult kept = m_provider->keepPromise(this, message->clipboard());
            // m_isLast comes from the latest requestPromisedData and starts out true. The last
            // piece closes the transaction with a final status, and an incomplete result counts as
            // a refusal here.
            if (m_isLast) {
                logMessage(kLogModule, this, 3, "was last promise.");
                result = sendStatus(transaction, kept != 0 ? kKTPClipboardStatusPromisesRefused : kKTPClipboardStatusDone);
                if (result >= 0) {
                    m_pendingTransaction = 0;
                    (void)m_provider->cancelPromiseKeeping(this);
                }
            } else {
                // Before the last piece, a provider that ignores missing promise data lets an
                // incomplete result pass as kept, so one absent type doesn't end the whole
                // transaction.
                if (kept == kVResultIncomplete && m_ignoreMissingData)
                    kept = kVResultOK;
                if (kept != 0) {
                    logMessage(kLogModule, this, 1, "error while keeping promise, failing.");
                    result = sendStatus(transaction, kKTPClipboardStatusPromisesRefused);
                    if (result >= 0) {
                        m_pendingTransaction = 0;
                        (void)m_provider->cancelPromiseKeeping(this);
                    }
                }
                if (result >= 0 && m_notifyUser)
                    result = sendStatus(transaction, kKTPClipboardStatusDone);
            }
            // The flag belongs to a single request; requestPromisedData sets it anew for the next
            // one.
            if (result >= 0)
                m_notifyUser = false;
            return result;
        }
        // Auto-sync is on but the number doesn't match, so the transaction was closed or replaced
        // and its late data must not overwrite the clipboard. That is an expected race and not an
        // error.
        if (autoSync()) {
            logMessage(kLogModule, this, 1, "terminated trx, ignoring.");
            return kVResultOK;
        }
        // In manual mode the transaction number isn't checked, only echoed in the status. The push
        // replaces the clipboard at once, so promises still standing are withdrawn after it.
        logMessage(kLogModule, this, 2, "manual, filling clipboard.");
        VResult set = m_provider->setClipboard(message->clipboard());
        (void)m_provider->cancelPromiseKeeping(this);
        return sendStatus(transaction, set != 0 ? kKTPClipboardStatusSetFailed : kKTPClipboardStatusDone);
    }
    default:
        return kVResultFail;
    }
}

// Relies on handleMessage having checked m_provider. The viewer learns of a missing clipboard
// through a status, so the return value is kVResultOK even then. m_observeMode isn't consulted, so
// a view-only viewer can still fetch.
VResult KTPClipboardServer::handleDataRequest(uint32_t transaction, const VSmartPtr<KTClipboard>& request)
{
    VSmartPtr<KTClipboard> clipboard;
    if (!request || request->isEmpty()) {
        logMessage(kLogModule, this, 2, "requesting entire clipboard.");
        clipboard = m_provider->currentClipboard();
    } else {
        logMessage(kLogModule, this, 2, "requesting clipboard with types: %s.", request->types()->description()->UTF8String());
        clipboard = m_provider->clipboardWithTypes(request->types().cast<VArray>());
    }
    // Files are taken out unless the viewer's caps announced them. What remains is sent even if no
    // type is left.
    if (clipboard && !clientHandlesFiles())
        clipboard->removeType(VSTR("com.velmor.files"));
    if (!clipboard) {
        logMessage(kLogModule, this, 1, "clipboard retrieving failed.");
        (void)sendStatus(transaction, kKTPClipboardStatusNoClipboard);
        return kVResultOK;
    }
    logMessage(kLogModule, this, 2, "sending: [%d] Data.", int(transaction));
    VSmartPtr<KTPClipboardMessageData> data = newObject<KTPClipboardMessageData>(transaction, clipboard);
    (void)sendClipboardMessage(data.get());
    return kVResultOK;
}

// Announces types only; the data follows when the viewer asks for it, through handleDataRequest.
void KTPClipboardServer::onClipboardChanged()
{
    VMutexLocker locker(m_lock);
    logMessage(kLogModule, this, 3, "cb provider: clipboard modified.");
    if (!m_started || !m_provider)
        return;
    if (!autoSync()) {
        logMessage(kLogModule, this, 3, "autosync disabled, ignoring.");
        return;
    }
    VSmartPtr<KTClipboard> clipboard = m_provider->currentClipboardTypes();
    logMessage(kLogModule, this, 3, "got promises: %N", clipboard.get());
    if (!clipboard)
        return;
    // Incremented before use, so the first announcement is number 1. This numbering is the
    // server's own and has nothing to do with m_pendingTransaction, which holds a number chosen by
    // the viewer.
    ++m_promiseCounter;
    // The pasteboard's types name files by their URLs, which a viewer
    // fetches as the file list: without "files" neither is offered.
    if (!clientHandlesFiles()
        && (clipboard->containsType(VSTR("com.velmor.files")) || clipboard->containsType(VSTR("public.file-url")))) {
        logMessage(kLogModule, this, 3, "removing file promise.");
        clipboard->removeType(VSTR("com.velmor.files"));
        clipboard->removeType(VSTR("public.file-url"));
    }
    logMessage(kLogModule, this, 2, "sending: [%d] Promises.", int(m_promiseCounter));
    VSmartPtr<KTPClipboardMessagePromises> message = newObject<KTPClipboardMessagePromises>(m_promiseCounter, clipboard);
    (void)sendClipboardMessage(message.get());
}

void KTPClipboardServer::onProviderStatusChanged()
{
    VMutexLocker locker(m_lock);
    logMessage(kLogModule, this, 3, "cb provider: status changed.");
    if (m_started)
        (void)sendServerCaps();
}

// Returns once the request is sent, without waiting for the data. The viewer's Data arrives later
// in handleMessage, which reads the two flags stored here; a new request overwrites them.
VResult KTPClipboardServer::requestPromisedData(const VSmartPtr<VString>& type, bool isLast, bool notifyUser)
{
    VMutexLocker locker(m_lock);
    logMessage(kLogModule, this, 2, "helper: system requests to keep promise for [%s], isLast: %d, notify user: %d.",
        type ? type->UTF8String() : "(null)", int(isLast), int(notifyUser));
    m_isLast = isLast;
    m_notifyUser = notifyUser;
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    // The type is added without data, since its name alone tells the viewer what to send.
    clipboard->addType(type, nullptr);
    logMessage(kLogModule, this, 2, "sending: [%d] DataRequest.", int(m_pendingTransaction));
    VSmartPtr<KTPClipboardMessageDataRequest> message
        = newObject<KTPClipboardMessageDataRequest>(m_pendingTransaction, clipboard);
    return sendClipboardMessage(message.get());
}

VResult KTPClipboardServer::promiseKeepingCanceled()
{
    VMutexLocker locker(m_lock);
    logMessage(kLogModule, this, 2, "helper: promise keeping canceled.");
    // With no open transaction there is nothing to report, so a cancel that this class began after
    // clearing the number ends quietly here.
    if (!m_pendingTransaction)
        return kVResultOK;
    VResult result = sendStatus(m_pendingTransaction, kKTPClipboardStatusPromisesRefused);
    // The given-up transaction is over: a late Data of it fills nothing.
    if (result >= 0)
        m_pendingTransaction = 0;
    return result;
}

V_REGISTER_IMPLEMENTATION(KTPClipboardServer, KTPServerModule, 1)
