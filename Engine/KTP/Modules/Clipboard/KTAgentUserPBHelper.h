#pragma once

#include "Engine/KTP/Modules/Clipboard/MKTClipboardProvider.h"
#include "foundation/threads/VMutex.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

class KTPasteboardHelper;
class VHostPasteboard;
class VMutableArray;
class VNotification;

// The pasteboard agent: the one object of the agent application through
// which clipboard modules reach the general pasteboard. The base fans local
// changes out to the clipboardChanged listeners (skipping the one change the
// agent itself made last) and answers the default capabilities; the macOS
// class reads and fills through KTPasteboardHelper and keeps promises.
//
// Changes arrive on the main thread (the helper's timer and notification).
// The promise keeper runs on the thread on which the system asks for
// promised data and waits there (up to 62 steps of 0.5 s of its clock) until
// keepPromise, on the module's transport thread, marks the promise kept.
class KTAgentUserPBHelper : public VObject, public MKTClipboardProvider {
    V_OBJECT(KTAgentUserPBHelper, VObject, MKTClipboardProvider)
public:
    KTAgentUserPBHelper();
    ~KTAgentUserPBHelper() override;

    // The process-wide agent, made on first use through the class registry.
    static VSmartPtr<KTAgentUserPBHelper> sharedInstance();
    static VSmartPtr<KTAgentUserPBHelper> shared();

    virtual VSmartPtr<VDictionary> dataForType(const VSmartPtr<VString>& type) = 0;
    bool autoSyncAvailable() override;
    bool getSetAvailable() override { return false; }
    bool supportsPromises() override { return false; }
    bool ignoresMissingPromiseData() override { return false; }
    VSmartPtr<KTClipboard> clipboardWithTypes(const VSmartPtr<VArray>& types) override;
    void stopPromiseKeeping() override { }

    // The next detected change is the agent's own.
    void setSkipNextChange();
    void onLocalPasteboardModified(VSmartPtr<VNotification> notification);

protected:
    void setAvailable(bool available);

    VMutexInlineRec m_lock;

private:
    bool m_available = false;
    bool m_skipNextChange = false;
};

// The time of the promise keeper's wait: one step waits up to the seconds
// or until the condition is woken. Tests give a clock whose steps take no
// time.
class KTPromiseWaitClock {
public:
    virtual ~KTPromiseWaitClock() = default;
    virtual void waitStep(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, double seconds)
    {
        condition.wait_for(lock, std::chrono::duration<double>(seconds));
    }
};

class KTAgentUserPBHelperMac : public KTAgentUserPBHelper {
    V_OBJECT(KTAgentUserPBHelperMac, KTAgentUserPBHelper)
public:
    static constexpr int kWaitSteps = 62;
    static constexpr double kWaitStepSeconds = 0.5;

    KTAgentUserPBHelperMac();
    ~KTAgentUserPBHelperMac() override;

    // The clock of the promise wait (the real one by default); not owned.
    void setWaitClock(KTPromiseWaitClock* clock) { m_clock = clock ? clock : &m_realClock; }
    // The limit of file contents that a clipboard for the viewer carries.
    void setFileContentsLimit(uint64_t limit) { m_fileContentsLimit = limit; }

    bool getSetAvailable() override { return true; }
    bool supportsPromises() override { return true; }
    bool ignoresMissingPromiseData() override { return true; }
    VSmartPtr<VDictionary> dataForType(const VSmartPtr<VString>& type) override;
    VResult setClipboard(const VSmartPtr<KTClipboard>& clipboard) override;
    VResult makePromise(MKTClipboardPromiseKeeperDataSource* dataSource, const VSmartPtr<VArray>& types) override;
    VResult keepPromise(MKTClipboardPromiseKeeperDataSource* dataSource, const VSmartPtr<KTClipboard>& clipboard) override;
    VResult cancelPromiseKeeping(MKTClipboardPromiseKeeperDataSource* dataSource) override;
    void stopPromiseKeeping() override;
    VSmartPtr<KTClipboard> currentClipboardTypes() override;
    VSmartPtr<KTClipboard> currentClipboard() override;
    VSmartPtr<KTClipboard> clipboardWithTypes(const VSmartPtr<VArray>& types) override;

    const VSmartPtr<KTPasteboardHelper>& pasteboardHelper() const { return m_helper; }

    static int32_t promiseKeeperCallback(VHostPasteboard* pasteboard, uintptr_t item, const std::string& flavor, void* context);

private:
    bool handlePromiseRequest(uintptr_t item, const std::string& flavor);
    void endPromises();

    VSmartPtr<KTPasteboardHelper> m_helper;
    KTPromiseWaitClock m_realClock;
    KTPromiseWaitClock* m_clock = &m_realClock;
    uint64_t m_fileContentsLimit;

    // Guards the promise state; never held while the data source is called.
    std::mutex m_promiseMutex;
    std::condition_variable m_promiseKept;
    VHostPasteboard* m_promisePasteboard = nullptr;
    VSmartPtr<VMutableArray> m_pending;
    VSmartPtr<VString> m_requestedType;
    bool m_promisesDone = true;
    bool m_stopping = false;
    MKTClipboardPromiseKeeperDataSource* m_dataSource = nullptr;
};
