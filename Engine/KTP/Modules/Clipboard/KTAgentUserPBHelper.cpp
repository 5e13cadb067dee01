/*
 * Moves clipboard content between the general pasteboard and the clipboard modules, either at once
 * or as promises whose bytes are fetched on demand. For a promise, makePromise puts flavors
 * without bytes and remembers the data source. When one of them is asked for,
 * promiseKeeperCallback passes the request through handlePromiseRequest to that data source and
 * waits until keepPromise has written the bytes and woken it. A local change, a different data
 * source or an explicit cancel ends the set through endPromises. The base's lock covers the
 * availability and skip flags, and a separate non-recursive mutex covers the promise state, so
 * methods that take it must be called with it released.
 */
#include "Engine/KTP/Modules/Clipboard/KTAgentUserPBHelper.h"

#include "Engine/KTP/Modules/Clipboard/KTClipboard.h"
#include "Engine/KTP/Modules/Clipboard/KTPasteboardHelper.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VNotification.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "host/Pasteboard/VHostPasteboard.h"

namespace {

const char* const kBaseLog = "AgentUserPBHelper";
const char* const kMacLog = "PBHelperMac";

// Null text, or text without a UTF-8 form, becomes an empty string, because constructing
// std::string from a null pointer is undefined.
std::string stdString(const VSmartPtr<VString>& text)
{
    const char* utf8 = text ? text->UTF8String() : nullptr;
    return utf8 ? std::string(utf8) : std::string();
}

}

KTAgentUserPBHelper::KTAgentUserPBHelper() = default;
KTAgentUserPBHelper::~KTAgentUserPBHelper() = default;

// The lookup uses the base's class name; the concrete class is the one registered for that name at
// the end of the file.
VSmartPtr<KTAgentUserPBHelper> KTAgentUserPBHelper::sharedInstance()
{
    return VClassFactory::sharedFactory()->singleton(true, KTAgentUserPBHelper::kClassName).cast<KTAgentUserPBHelper>();
}

VSmartPtr<KTAgentUserPBHelper> KTAgentUserPBHelper::shared() { return sharedInstance(); }

bool KTAgentUserPBHelper::autoSyncAvailable()
{
    VMutexLocker locker(m_lock);
    return m_available;
}

void KTAgentUserPBHelper::setAvailable(bool available)
{
    VMutexLocker locker(m_lock);
    m_available = available;
}

// The mark is good for one change: onLocalPasteboardModified clears it when it skips a
// notification.
void KTAgentUserPBHelper::setSkipNextChange()
{
    VMutexLocker locker(m_lock);
    m_skipNextChange = true;
}

// Merges the entries of every requested type into one dictionary. Types without data are passed
// over, and the result is null when no types are given or none of them yields an entry, so callers
// must check it.
VSmartPtr<KTClipboard> KTAgentUserPBHelper::clipboardWithTypes(const VSmartPtr<VArray>& types)
{
    if (!types)
        return nullptr;
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    VArrayIterator iterator(types);
    while (VSmartPtr<VString> type = iterator.nextAs<VString>()) {
        VSmartPtr<VDictionary> entries = dataForType(type);
        if (!entries)
            continue;
        VSmartPtr<VMutableArray> keys = entries->allKeys();
        for (int64_t i = 0; i < keys->count(); ++i)
            dictionary->setObjectForKey(entries->objectForKey(keys->rawObjectAtIndex(i)), keys->objectAtIndex(i));
    }
    if (!dictionary->count())
        return nullptr;
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    clipboard->initWithDictionary(dictionary.cast<VDictionary>(), true);
    return clipboard;
}

void KTAgentUserPBHelper::onLocalPasteboardModified(VSmartPtr<VNotification>)
{
    {
        VMutexLocker locker(m_lock);
        logMessage(kBaseLog, this, 3, "clipboard modified.");
        // Returning here also leaves the promises alone. Without the skip, the change caused by
        // makePromise itself would cancel the promises it had just made.
        if (m_skipNextChange) {
            logMessage(kBaseLog, this, 3, "should be our just pasted/promised clipboard, skipping.");
            m_skipNextChange = false;
            return;
        }
    }
    // The modules call the agent under their own locks, so the agent's lock
    // is not held while they are called.
    (void)cancelPromiseKeeping(nullptr);
    // Held during the whole call to the listeners; being recursive, it can be taken again by a
    // listener on this same thread.
    std::lock_guard<std::recursive_mutex> listeners(listenersMutex);
    clipboardChanged.invoke();
}

KTAgentUserPBHelperMac::KTAgentUserPBHelperMac()
    : m_fileContentsLimit(KTClipboard::kDefaultFileContentsLimit)
    , m_pending(VMutableArray::array())
{
    logMessage(kMacLog, this, 2, "init.");
    m_helper = newObject<KTPasteboardHelper>();
    // Only a successful start (0) makes the agent available and subscribes it to changes;
    // otherwise autoSyncAvailable keeps answering false.
    if (m_helper->startMonitoring() == 0) {
        setAvailable(true);
        VNotificationCenter::defaultCenter()->addObserver(
            VSelectorWithTarget::create(this, &KTAgentUserPBHelper::onLocalPasteboardModified),
            VSTR("KTLocalPasteboardModified"), nullptr);
    }
}

KTAgentUserPBHelperMac::~KTAgentUserPBHelperMac()
{
    logMessage(kMacLog, this, 3, "dtor");
    // Unsubscribes before any state is torn down, so that a change is not delivered to a
    // half-destroyed agent.
    VNotificationCenter::defaultCenter()->removeObserver(this);
    {
        // The flag must be set before the promises are resolved below, so that a keeper call made
        // from there returns at once. The lock is dropped again first, because the callback takes
        // the same mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(m_promiseMutex);
        m_stopping = true;
    }
    if (m_promisePasteboard) {
        if (int32_t error = VHostPasteboardResolvePromises(m_promisePasteboard))
            logMessage(kMacLog, this, 1, "PasteboardResolvePromises() error: %d.", int(error));
        (void)VHostPasteboardSetPromiseKeeper(m_promisePasteboard, nullptr, nullptr);
        m_promisePasteboard->release();
    }
    // Gives back the reference that makePromise took.
    if (m_dataSource)
        MObject::releaseObject(m_dataSource);
}

VSmartPtr<VDictionary> KTAgentUserPBHelperMac::dataForType(const VSmartPtr<VString>& type)
{
    return m_helper->itemDataForType(type);
}

VResult KTAgentUserPBHelperMac::setClipboard(const VSmartPtr<KTClipboard>& clipboard)
{
    // Marked before the pasteboard is filled, so that the change cannot be noticed while still
    // unmarked.
    setSkipNextChange();
    return m_helper->fillGeneralPasteboard(clipboard);
}

VSmartPtr<KTClipboard> KTAgentUserPBHelperMac::currentClipboard()
{
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    clipboard->initWithDictionary(m_helper->readGeneralPasteboard().cast<VDictionary>(), true, m_fileContentsLimit);
    return clipboard;
}

VSmartPtr<KTClipboard> KTAgentUserPBHelperMac::currentClipboardTypes()
{
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    // Passes on just the type names, so no content is read through this path.
    clipboard->initWithTypes(m_helper->readGeneralPasteboardTypes()->allKeys().cast<VArray>());
    return clipboard;
}

// Same merge as in the base, except that the clipboard is built with this agent's limit on file
// contents.
VSmartPtr<KTClipboard> KTAgentUserPBHelperMac::clipboardWithTypes(const VSmartPtr<VArray>& types)
{
    if (!types)
        return nullptr;
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    VArrayIterator iterator(types);
    while (VSmartPtr<VString> type = iterator.nextAs<VString>()) {
        VSmartPtr<VDictionary> entries = dataForType(type);
        if (!entries)
            continue;
        VSmartPtr<VMutableArray> keys = entries->allKeys();
        for (int64_t i = 0; i < keys->count(); ++i)
            dictionary->setObjectForKey(entries->objectForKey(keys->rawObjectAtIndex(i)), keys->objectAtIndex(i));
    }
    if (!dictionary->count())
        return nullptr;
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    clipboard->initWithDictionary(dictionary.cast<VDictionary>(), true, m_fileContentsLimit);
    return clipboard;
}

// Replaces the current promise set with one for the given types. A different data source first has
// the old set cancelled, while the same one simply promises anew and gets no cancel call. A
// failure to create, clear or attach the pasteboard returns before any type is promised.
VResult KTAgentUserPBHelperMac::makePromise(MKTClipboardPromiseKeeperDataSource* dataSource, const VSmartPtr<VArray>& types)
{
    logMessage(kMacLog, this, 2, "dataSource {%p} wants to make promise.", static_cast<void*>(dataSource));
    bool other;
    {
        // The comparison is made in a short lock of its own because endPromises takes this mutex
        // itself.
        std::lock_guard<std::mutex> lock(m_promiseMutex);
        other = dataSource != m_dataSource;
    }
    if (other)
        endPromises();
    std::unique_lock<std::mutex> lock(m_promiseMutex);
    // Compared again, since the mutex was free in between. The new source is retained before the
    // old one is released.
    if (dataSource != m_dataSource) {
        if (dataSource)
            MObject::retainObject(dataSource);
        if (m_dataSource)
            MObject::releaseObject(m_dataSource);
        m_dataSource = dataSource;
    }
    // The keeper is detached from the previous pasteboard before its reference is dropped, and the
    // pointer is nulled so that a failed create leaves no stale one behind.
    if (m_promisePasteboard) {
        (void)VHostPasteboardSetPromiseKeeper(m_promisePasteboard, nullptr, nullptr);
        m_promisePasteboard->release();
        m_promisePasteboard = nullptr;
    }
    int32_t error = VHostPasteboardCreate(kVHostPasteboardClipboard, &m_promisePasteboard);
    if (error) {
        logMessage(kMacLog, this, 1, "PasteboardCreate() error: %d.", int(error));
        return kVResultFail;
    }
    if ((error = VHostPasteboardClear(m_promisePasteboard)) != 0) {
        logMessage(kMacLog, this, 1, "PasteboardClear() error: %d.", int(error));
        return kVResultFail;
    }
    if ((error = VHostPasteboardSetPromiseKeeper(m_promisePasteboard, promiseKeeperCallback, this)) != 0) {
        logMessage(kMacLog, this, 1, "PasteboardSetPromiseKeeper() error: %d.", int(error));
        return kVResultFail;
    }
    // setSkipNextChange takes the base's lock, so the promise mutex is let go to avoid holding
    // both.
    lock.unlock();
    setSkipNextChange();
    lock.lock();
    m_pending = VMutableArray::array();
    if (types) {
        VArrayIterator iterator(types);
        while (VSmartPtr<VString> type = iterator.nextAs<VString>()) {
            logMessage(kMacLog, this, 3, "promising: [%N].", type.get());
            // Files are offered to the system under its own file flavor, while the pending list
            // keeps the module's name. Promising com.velmor.files thus puts public.file-url, and
            // handlePromiseRequest maps it back.
            std::string flavor = type->isEqual(VSTR("com.velmor.files")) ? std::string("public.file-url") : stdString(type);
            if ((error = VHostPasteboardPutItemFlavor(m_promisePasteboard, 1, flavor, nullptr, 0)) != 0) {
                logMessage(kMacLog, this, 1, "PasteboardPutItemFlavor() error: %d.", int(error));
                continue;
            }
            // Reached only if the flavor was put, so a type that failed is not treated as promised
            // later.
            m_pending->addObject(type);
        }
    }
    // Marks the set as outstanding, which is what lets endPromises withdraw it from the
    // pasteboard.
    m_promisesDone = false;
    return kVResultOK;
}

// Runs one request from start to finish and blocks its thread meanwhile. It reports no error in
// every case, including a timeout or a request that was not passed on.
int32_t KTAgentUserPBHelperMac::promiseKeeperCallback(VHostPasteboard*, uintptr_t item, const std::string& flavor, void* context)
{
    KTAgentUserPBHelperMac* self = static_cast<KTAgentUserPBHelperMac*>(context);
    {
        // An agent on its way out answers at once (and is not retained).
        std::lock_guard<std::mutex> lock(self->m_promiseMutex);
        if (self->m_stopping) {
            logMessage(kMacLog, self, 1, "already cleaning up, do nothing.");
            return kVHostPasteboardNoErr;
        }
    }
    // Keeps the agent alive through the data source call and the wait.
    VSmartPtr<KTAgentUserPBHelperMac> protectedThis(self);
    logMessage(kMacLog, self, 2, "requested to keep promises!");
    if (!self->handlePromiseRequest(item, flavor))
        return kVHostPasteboardNoErr;
    logMessage(kMacLog, self, 3, "waiting for promised data.");
    std::unique_lock<std::mutex> lock(self->m_promiseMutex);
    // The data source may have delivered already during the request, in which case there is no
    // wait at all.
    bool kept = self->m_promisesDone;
    // The flag is checked again after each step, so a wake-up without a kept promise only uses up
    // a step. With the real clock, 62 steps of 0.5 s give up after about 31 s.
    for (int step = 0; step < kWaitSteps && !kept; ++step) {
        self->m_clock->waitStep(lock, self->m_promiseKept, kWaitStepSeconds);
        kept = self->m_promisesDone;
    }
    logMessage(kMacLog, self, 2, kept ? "promise keeped." : "timed out.");
    return kVHostPasteboardNoErr;
}

// Returns true only when a data source was asked, which tells the callback that waiting makes
// sense.
bool KTAgentUserPBHelperMac::handlePromiseRequest(uintptr_t item, const std::string& flavor)
{
    MKTClipboardPromiseKeeperDataSource* dataSource = nullptr;
    VSmartPtr<VString> type;
    bool isLast = false;
    {
        std::lock_guard<std::mutex> lock(m_promiseMutex);
        if (m_stopping) {
            logMessage(kMacLog, this, 1, "already cleaning up, do nothing.");
            return false;
        }
        logMessage(kMacLog, this, 2, "system requests to keep promise: #%d, contentType: [%s].", int(item),
            flavor.empty() ? "(null)" : flavor.c_str());
        // An exact match wins; the file flavor is tried under the module's name only after that.
        // With com.velmor.files pending, a request for public.file-url is not found as such and
        // resolves to com.velmor.files.
        VSmartPtr<VString> asked = VString::stringWithUTF8String(flavor.c_str());
        if (asked && m_pending->containsObject(asked.get()))
            type = asked;
        else if (flavor == "public.file-url" && m_pending->containsObject(VSTR("com.velmor.files")))
            type = VSTR("com.velmor.files");
        if (!type) {
            logMessage(kMacLog, this, 2, "not in pending, already responded?");
            return false;
        }
        // A type is taken off the list when asked for, so a second request for it is refused. With
        // two types promised, the first request leaves one pending and the second is passed on as
        // the last.
        m_pending->removeObject(type.get());
        if (!m_pending->count()) {
            logMessage(kMacLog, this, 3, "last promise in current promises.");
            isLast = true;
        }
        if (m_dataSource) {
            m_requestedType = type;
            // A request waits for its own data: the mark of an earlier kept
            // type of the set goes before the data source is asked, so that a
            // quick answer is not wiped afterwards.
            m_promisesDone = false;
            // A reference of its own keeps the source valid for the call after the unlock, even if
            // endPromises drops the agent's reference meanwhile.
            dataSource = m_dataSource;
            MObject::retainObject(dataSource);
        }
    }
    // Nobody can supply the data, so the whole set is ended rather than left on offer.
    if (!dataSource) {
        logMessage(kMacLog, this, 1, "no dataSource, canceling!");
        endPromises();
        return false;
    }
    (void)dataSource->requestPromisedData(type, isLast, false);
    MObject::releaseObject(dataSource);
    return true;
}

// Writes the data for the type asked for last, then wakes the waiting callback. Without a
// requested type or a pasteboard nothing is written, but the promise still counts as done.
VResult KTAgentUserPBHelperMac::keepPromise(MKTClipboardPromiseKeeperDataSource* dataSource, const VSmartPtr<KTClipboard>& clipboard)
{
    logMessage(kMacLog, this, 2, "dataSource {%p} wants to keep promise.", static_cast<void*>(dataSource));
    std::unique_lock<std::mutex> lock(m_promiseMutex);
    // Only the module whose types are promised fills them.
    if (!dataSource || dataSource != m_dataSource) {
        logMessage(kMacLog, this, 1, "dataSource {%p} is not the one promised for.", static_cast<void*>(dataSource));
        return kVResultFail;
    }
    VResult result = kVResultOK;
    if (m_requestedType && m_promisePasteboard) {
        logMessage(kMacLog, this, 2, "keeping promise for type: [%N].", m_requestedType.get());
        VHostPasteboard* pasteboard = m_promisePasteboard;
        // makePromise may release the member while the mutex is free below, so this call holds its
        // own reference. The requested type is copied for the same reason.
        pasteboard->retain();
        VSmartPtr<VString> requested = m_requestedType;
        lock.unlock();
        if (requested->isEqual(VSTR("com.velmor.files"))) {
            result = KTPasteboardHelper::putFiles(pasteboard, clipboard ? clipboard->files() : nullptr);
        } else {
            VSmartPtr<VData> data = clipboard ? clipboard->dataForType(requested) : nullptr;
            // Empty data counts as missing and gives an incomplete result.
            if (data && data->length()) {
                std::vector<uint8_t> bytes(data->bytes(), data->bytes() + data->length());
                if (int32_t error = VHostPasteboardPutItemFlavor(pasteboard, 1, stdString(requested), &bytes, 0))
                    logMessage(kMacLog, this, 1, "PasteboardPutItemFlavor() error: %d.", int(error));
            } else {
                logMessage(kMacLog, this, 1, "no data.");
                result = kVResultIncomplete;
            }
        }
        pasteboard->release();
        lock.lock();
    }
    // Set even when there was no data, so that the callback returns now instead of waiting out its
    // steps.
    m_promisesDone = true;
    m_promiseKept.notify_all();
    return result;
}

// Null stands for whichever source is current, as used on a local change. A source that is not the
// current one changes nothing and still gets OK.
VResult KTAgentUserPBHelperMac::cancelPromiseKeeping(MKTClipboardPromiseKeeperDataSource* dataSource)
{
    logMessage(kMacLog, this, 2, "dataSource {%p} wants to cancel promise keeping.", static_cast<void*>(dataSource));
    bool matches;
    {
        std::lock_guard<std::mutex> lock(m_promiseMutex);
        matches = !dataSource || dataSource == m_dataSource;
    }
    if (matches)
        endPromises();
    return kVResultOK;
}

// Withdraws what is still outstanding, wakes a waiting callback and tells the data source. The
// source is told even if its promises were already kept, but a repeated call finds none and tells
// nobody.
void KTAgentUserPBHelperMac::endPromises()
{
    MKTClipboardPromiseKeeperDataSource* dataSource = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_promiseMutex);
        if (!m_promisesDone) {
            logMessage(kMacLog, this, 2, "cancelling promise keeping.");
            m_promisesDone = true;
            m_promiseKept.notify_all();
            // Only our own promises are withdrawn: when another application
            // has copied meanwhile, its content stays.
            if (m_promisePasteboard
                && (VHostPasteboardSynchronize(m_promisePasteboard) & kVHostPasteboardClientIsOwner)) {
                if (int32_t error = VHostPasteboardClear(m_promisePasteboard))
                    logMessage(kMacLog, this, 1, "PasteboardClear() error: %d.", int(error));
            }
        }
        // Takes over the agent's reference under the lock, so that only one caller notifies and
        // releases the source. The call itself comes after the unlock, so the source can call back
        // into the agent.
        dataSource = m_dataSource;
        m_dataSource = nullptr;
    }
    if (dataSource) {
        (void)dataSource->promiseKeepingCanceled();
        MObject::releaseObject(dataSource);
    }
}

void KTAgentUserPBHelperMac::stopPromiseKeeping()
{
    logMessage(kMacLog, this, 2, "stopping promise keeping.");
    // Comes before the lock because it takes the same mutex. Once the flag below is set, later
    // keeper calls return without asking or waiting.
    endPromises();
    std::lock_guard<std::mutex> lock(m_promiseMutex);
    m_stopping = true;
}

// Makes the macOS class the one that sharedInstance gets when it asks for the base by name.
V_REGISTER_IMPLEMENTATION(KTAgentUserPBHelperMac, KTAgentUserPBHelper, 1)
