#pragma once

#include "agent/tasks/KTATask.h"

#include <memory>
#include <string>

class VHostMDQuery;

// The hub task "metadata_search": one condition of the hub (an attribute, an
// operator and a value) as a metadata query, answered once with the name,
// path and size of at most 100 matching files, {"files": [...]}, finished.
// Anything that keeps the query from running answers {"files": []} at once.
//
// The task lives on the thread that runs hub tasks (the main thread): start
// builds and starts the query there, the query gathers on that thread, and
// its finish notification, on the local notification center, sends the
// answer there. A second start does nothing; cancel stops the query, after
// which nothing is sent.
class KTATaskFileMetadataSearch : public KTATask {
    V_OBJECT(KTATaskFileMetadataSearch, KTATask)
public:
    static constexpr size_t kMaxResults = 100;

    KTATaskFileMetadataSearch();
    ~KTATaskFileMetadataSearch() override;

    VSmartPtr<VString> tag() override { return VSTR("metadata_search"); }
    void start(const VSmartPtr<VDictionary>& parameters, double timeout) override;
    void cancel() override;

    // The query text for the parameters, or null when they make none.
    VSmartPtr<VString> queryText(const VDictionary* parameters);

    // The hub's value escaped to stand only as literal text inside double
    // quotes: backslashes doubled, double quotes preceded by a backslash.
    static std::string escapedText(const std::string& value);

private:
    void run(const VSmartPtr<VDictionary>& parameters);
    void onQueryNotification(const std::string& name);
    void sendFiles(const VSmartPtr<VArray>& files);
    void stopObserving();

    // Hub attribute -> metadata attribute; hub operator -> [format, kind].
    VSmartPtr<VDictionary> m_attributes;
    VSmartPtr<VDictionary> m_formats;
    VSmartPtr<VDictionary> m_kinds;
    std::shared_ptr<VHostMDQuery> m_query;
    bool m_observing = false;
};
