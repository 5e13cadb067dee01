#pragma once

#include "agent/tasks/KTATask.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VSet.h"

#include <memory>

class VHostMDItem;
class VHostMDQuery;

// The hub task "appsRequest": the application bundles in /Applications with
// their display name, path, version and icon, streamed while a metadata
// query gathers. Each progress of the query sends {"applications", "seq",
// "status": 0} with the bundles found since the previous record, each bundle
// once per task; the end of the gathering sends an empty finished record.
// A query that does not start sends {"applications": [], "status": -1}
// finished.
//
// No thread of its own: the query gathers on the run loop of the thread
// that called start (the main thread here), where its notifications and so
// every record arrive. Icons come from the bundle's Info.plist
// ("CFBundleIconFile", at most kMaxInfoPlistSize bytes; a name that is not
// one file name gets the generic icon) as PNG of the bitmap chosen among the
// icon file's representations. Destroying the task removes its observers
// and releases the query.
class KTATaskAppList : public KTATask {
    V_OBJECT(KTATaskAppList, KTATask)
public:
    static constexpr uint64_t kMaxInfoPlistSize = 1 << 20;

    KTATaskAppList();
    ~KTATaskAppList() override;

    VSmartPtr<VString> tag() override { return VSTR("appsRequest"); }
    void start(const VSmartPtr<VDictionary>& parameters, double timeout) override;
    void cancel() override;

    // The icon of the bundle at a macOS path as PNG bytes; null when it has
    // none.
    static VSmartPtr<VData> iconForApplication(const VString* bundlePath);

protected:
    // Whether progress notifications carry the items they added (macOS 10.9
    // and later); otherwise each progress walks all results.
    virtual bool progressHasAddedItems();
    // Where the query searches.
    virtual VSmartPtr<VString> searchScope() { return VSTR("/Applications/"); }

private:
    void run();
    void onProgress(const void* userInfo);
    void onFinish();
    void addItem(const VHostMDItem& item, VMutableArray* entries);
    void sendApplications(const VSmartPtr<VArray>& entries, int64_t status, bool finished);
    void removeObservers();

    VSmartPtr<VMutableSet> m_reportedPaths;
    std::shared_ptr<VHostMDQuery> m_query;
    bool m_observing = false;
};
