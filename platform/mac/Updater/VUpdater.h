#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/runtime/download/VDownloadQueue.h"
#include "foundation/text/VString.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class VData;
class VUpdaterTimer;
class VUpdaterTimerSource;
class VUpdaterUIController;

// Keeps the installed program up to date from an appcast: an RSS document on
// the update server that names the newest build. On a timer or when asked it
// fetches the appcast, compares the build with its own, downloads the
// package of a newer one, verifies its DSA signature against the built-in
// public key, writes it into a private folder and hands its path to the
// update-fetched listeners. Interactive in the agent application (a user
// interface asks before downloading and applying), automatic in the service.
//
// One per process (the registry's singleton). It lives on the main thread:
// its timers fire there and the download queue reports there; it has no
// lock. Appcast and package are taken only over verified HTTPS.
class VUpdater : public VObject, public MDownloadQueueDelegate {
    V_OBJECT(VUpdater, VObject, MDownloadQueueDelegate)
public:
    enum : int32_t {
        kErrorAppcastDownload = 2000,
        kErrorAppcastXML = 2001,
        kErrorNoItem = 2002,
        kErrorEnclosure = 2003,
        kErrorPackageDownload = 2004,
        kErrorPackageWrite = 2005,
        kErrorSignature = 2006,
        kErrorInstall = 2007,
    };
    enum : int32_t { kStateIdle = 0, kStateFetchingAppcast = 1, kStateFound = 2, kStateDownloading = 3, kStateWritten = 4 };
    static constexpr double kMinimumCheckInterval = 30;
    static constexpr int64_t kMaxDocumentSize = 4 << 20;
    static constexpr int64_t kMaxPackageSize = int64_t(2) << 30;

    VUpdater();
    ~VUpdater() override;

    static VSmartPtr<VUpdater> sharedInstance();

    void setCheckInterval(double seconds);
    double checkInterval() const { return m_checkInterval; }
    void setAutomaticallyChecks(bool on);
    void setAppcastURL(const VSmartPtr<VString>& url);
    void setDownloadsPageURL(const VSmartPtr<VString>& url);
    void setApplicationInfo(const VSmartPtr<VString>& bundleIdentifier, const VSmartPtr<VString>& version, int32_t build);
    void setSystemInfo(const VSmartPtr<VString>& text);
    void setDarkTheme(bool on);
    void setInstallsAutomatically(bool on);
    void setUpdatesDelayed(bool on);
    // The source of the check timers (the main thread's by default).
    void setTimerSource(std::shared_ptr<VUpdaterTimerSource> source);
    // The user interface (the registry's singleton by default; none in the
    // service).
    void setUIController(const VSmartPtr<VUpdaterUIController>& controller);
    // The DSA public key as PEM text (by default the one built in from the
    // KT_UPDATER_PUBLIC_KEY_FILE of the build, none without it).
    void setPublicKey(const std::string& pem);
    const std::string& publicKey() const { return m_publicKey; }

    // Called with the package path when the update is to be applied.
    VCallback<VString*>& updateFetchedListeners() { return m_updateFetched; }

    void checkForUpdates(bool silent);
    void downloadUpdate();
    void applyUpdate();
    void skipVersion();
    void updateManually();
    void cancelAll();
    void reportInstallFailure();
    // Ends the updater's work: downloads, timers, listeners and interface.
    void close();

    int32_t state() const { return m_state; }
    VSmartPtr<VString> packagePath() const { return m_packagePath; }
    VSmartPtr<VString> requestURL() const { return m_requestURL; }
    VSmartPtr<VMutableDictionary> parameters() const { return m_parameters; }

    // The standard alphabet; "=" and every other byte outside it are
    // skipped, a carriage return or line feed drops an incomplete group of
    // four, and decoding ends at the end of the text.
    static std::vector<uint8_t> decodeBase64(const std::string& text);
    // Whether the signature (Base64 DSA over the SHA-1 of the data's SHA-1)
    // verifies with the key.
    static bool verifySignature(const VData* data, const std::string& signature, const std::string& publicKeyPEM);
    // The outcome of an appcast: 0 and the item's dictionary (child names to
    // texts, "enclosure" to its attributes), or 2001 or 2002.
    [[nodiscard]] static int32_t parseAppcast(const VSmartPtr<VData>& data, VSmartPtr<VDictionary>* item);

    void downloadQueueDidReceiveData(VDownloadQueue* queue, VDownloadQueueItem* item) override;
    void downloadQueueDidFinish(VDownloadQueue* queue, VDownloadQueueItem* item) override;
    void downloadQueueDidFail(VDownloadQueue* queue, VDownloadQueueItem* item, VResult code) override;

private:
    void scheduleFirstCheck();
    void scheduleNextCheck();
    void firstCheckFired();
    void checkFired();
    void invalidateTimer();
    void onAppcastDownloaded(const VSmartPtr<VData>& data);
    void onAppcastFailed(int32_t code);
    void onUpdateDownloaded(const VSmartPtr<VData>& data);
    void onUpdateFailed();
    void reportError(int32_t code);
    void forgetPackage();
    // Whether the file at the package path is the one that was verified.
    bool packageIsIntact() const;
    // The package path in the private folder for the update URL; null when
    // the folder cannot be made.
    VSmartPtr<VString> makePackagePath();
    bool writePackage(const VSmartPtr<VData>& data);
    VSmartPtr<VString> displayVersion(const VSmartPtr<VString>& version, int32_t build) const;
    void cancelDownloads();

    double m_firstCheckDelay = 30;
    double m_checkInterval = 86400;
    bool m_automaticChecks = false;
    bool m_silent = false;
    bool m_checkStarted = false;
    int32_t m_state = kStateIdle;
    std::shared_ptr<VUpdaterTimerSource> m_timerSource;
    std::shared_ptr<VUpdaterTimer> m_checkTimer;
    VSmartPtr<VDownloadQueue> m_queue;
    VSmartPtr<VDownloadQueueItem> m_appcastRequest;
    VSmartPtr<VDownloadQueueItem> m_releaseNotesRequest;
    VSmartPtr<VDownloadQueueItem> m_updateRequest;
    int32_t m_foundBuild = 0;
    VSmartPtr<VString> m_foundVersion;
    VSmartPtr<VString> m_releaseNotesURL;
    VSmartPtr<VString> m_releaseNotes;
    VSmartPtr<VString> m_updateURL;
    int32_t m_updateLength = 0;
    VSmartPtr<VString> m_updateSignature;
    VSmartPtr<VString> m_packagePath;
    std::vector<uint8_t> m_packageDigest;
    std::string m_privateFolder;
    bool m_automaticMode = false;
    bool m_updatesDelayed = false;
    double m_lastProgressTime = 0;
    VSmartPtr<VUpdaterUIController> m_ui;
    VSmartPtr<VString> m_appcastURL;
    VSmartPtr<VString> m_downloadsPageURL;
    int32_t m_ownBuild = 1;
    VSmartPtr<VString> m_ownVersion;
    VSmartPtr<VString> m_bundleIdentifier;
    VSmartPtr<VMutableDictionary> m_parameters;
    VSmartPtr<VString> m_requestURL;
    std::string m_publicKey;
    VCallback<VString*> m_updateFetched;
};
