#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VString;

// What the updater shows the user: its status (checking, up to date,
// downloading with progress, an error, ready to update) and a newer build
// with its release notes, and where the skipped build is kept. The agent
// application registers one implementation; the service has none. Called on
// the thread on which the updater runs (the main thread).
class VUpdaterUIController : public VObject {
    V_OBJECT(VUpdaterUIController, VObject)
public:
    virtual void show() = 0;
    virtual void reset() = 0;
    virtual void showError(int32_t code, bool manualUpdatePossible) = 0;
    virtual void showChecking() = 0;
    virtual void showUpToDate(const VSmartPtr<VString>& version) = 0;
    virtual void showDownloading() = 0;
    virtual void setProgress(int64_t received, int64_t total) = 0;
    virtual void showReadyToUpdate(bool automatic) = 0;
    virtual void showNewUpdate(const VSmartPtr<VString>& newVersion, const VSmartPtr<VString>& ownVersion) = 0;
    // A short form of the new-update window; the updater does not use it.
    virtual void showNewUpdateShort(const VSmartPtr<VString>&, const VSmartPtr<VString>&) { }
    virtual void setChangelog(const VSmartPtr<VString>& html) = 0;
    virtual void openURL(const VSmartPtr<VString>& url) = 0;
    virtual void setSkippedVersion(int32_t build) = 0;
    virtual int32_t skippedVersion() = 0;
    virtual void setFlag(bool) { }
};
