#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <mutex>

class KTClipboard;
class VArray;
class VDictionary;
class VString;

// The supplier of promised data: the clipboard module whose viewer's types
// are promised on the pasteboard.
class MKTClipboardPromiseKeeperDataSource : public MObject {
    V_INTERFACE(MKTClipboardPromiseKeeperDataSource, MObject)
public:
    // A local application wants the promised type; the answer comes later
    // through keepPromise.
    virtual VResult requestPromisedData(const VSmartPtr<VString>& type, bool isLast, bool notifyUser) = 0;
    // The pasteboard agent gave the promises up.
    virtual VResult promiseKeepingCanceled() = 0;
};

// What a clipboard module sees of the pasteboard agent. clipboardChanged is
// invoked when someone else than the agent changed the general pasteboard,
// statusChanged when the capabilities changed; both on the agent's thread
// (the main thread), so listeners post their work to their own loops.
class MKTClipboardProvider : public MObject {
    V_INTERFACE(MKTClipboardProvider, MObject)
public:
    virtual bool autoSyncAvailable() = 0;
    virtual bool getSetAvailable() = 0;
    virtual bool supportsPromises() = 0;
    virtual bool ignoresMissingPromiseData() = 0;
    virtual VResult setClipboard(const VSmartPtr<KTClipboard>& clipboard) = 0;
    // 0 or -1.
    virtual VResult makePromise(MKTClipboardPromiseKeeperDataSource* dataSource, const VSmartPtr<VArray>& types) = 0;
    // 0; -6 when the clipboard lacks the requested type's data; -1 when files
    // could not be put or the data source is not the one promised for.
    virtual VResult keepPromise(MKTClipboardPromiseKeeperDataSource* dataSource, const VSmartPtr<KTClipboard>& clipboard) = 0;
    // For that data source, or for whichever with null.
    virtual VResult cancelPromiseKeeping(MKTClipboardPromiseKeeperDataSource* dataSource) = 0;
    virtual void stopPromiseKeeping() = 0;
    virtual VSmartPtr<KTClipboard> currentClipboard() = 0;
    virtual VSmartPtr<KTClipboard> currentClipboardTypes() = 0;
    virtual VSmartPtr<KTClipboard> clipboardWithTypes(const VSmartPtr<VArray>& types) = 0;

    // Listeners join and leave, and the lists are invoked, under this mutex:
    // modules join from their own threads while the agent invokes on the main
    // thread. A listener holds no other lock while it runs.
    std::recursive_mutex listenersMutex;
    VCallback<> clipboardChanged;
    VCallback<> statusChanged;
};
