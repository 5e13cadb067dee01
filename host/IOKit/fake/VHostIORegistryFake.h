#pragma once

#include "host/IOKit/VHostIORegistry.h"

#include <map>
#include <mutex>

// A registry that tests build in code or load from a tree of values, with
// fixture S.M.A.R.T. blocks per entry. It records enable and disable
// commands and fails any command on request; it counts retains and
// releases. Install it with VHostIORegistry::setSharedForTesting. Any
// thread (one mutex).
class VHostIORegistryFake : public VHostIORegistry {
public:
    static constexpr int kMaximumDepth = 64;

    // The S.M.A.R.T. state of one drive.
    struct Smart {
        bool identifyOK = true;
        uint8_t identify[VHostATASmart::kBlockSize] = {};
        uint8_t data[VHostATASmart::kBlockSize] = {};
        uint8_t thresholds[VHostATASmart::kBlockSize] = {};
        bool thresholdExceeded = false;
        // Commands that fail: "identify", "enable", "disable", "status",
        // "data", "thresholds".
        std::vector<std::string> failing;
        // "enable" and "disable" in the order they came.
        std::vector<std::string> commands;
    };

    VHostIORegistryFake();
    ~VHostIORegistryFake() override;

    // Adds an entry under a parent (0 for the root) in the "IOService"
    // plane; classes lists the class and its ancestors, most derived first.
    VHostIOHandle addEntry(VHostIOHandle parent, const std::string& name, std::vector<std::string> classes,
        VHostIOValue properties = VHostIOValue::dictionary());
    // Makes child a child of parent in another plane as well.
    void attach(const std::string& plane, VHostIOHandle parent, VHostIOHandle child);
    void setSmart(VHostIOHandle handle, const Smart& smart);
    // The drive's recorded state (commands seen).
    Smart smart(VHostIOHandle handle);

    // Builds entries below the root from a tree: each node a dictionary with
    // "name" (text), "classes" (array of texts), "properties" (dictionary),
    // "children" (array of nodes), optionally "smart" (dictionary of
    // "identify", "data", "thresholds" data of 512 bytes and
    // "thresholdExceeded" boolean), optionally "planes" (array of plane
    // names the entry also belongs to, below the same parent, or below the
    // root when the name ends in ":/", as "IOUSB:/"). False for a malformed tree or one deeper
    // than kMaximumDepth (nothing is added then).
    bool loadTree(const VHostIOValue& tree);

    // Live retains minus releases.
    int64_t outstandingRetains();

    VHostIOHandle rootEntry() override;
    VHostIOHandle entryFromPath(const std::string& path) override;
    void retain(VHostIOHandle handle) override;
    void release(VHostIOHandle handle) override;
    bool name(VHostIOHandle handle, std::string* name) override;
    bool path(VHostIOHandle handle, const std::string& plane, std::string* path) override;
    bool property(VHostIOHandle handle, const std::string& key, VHostIOValue* value) override;
    bool properties(VHostIOHandle handle, VHostIOValue* dictionary) override;
    VHostIOHandle parent(VHostIOHandle handle, const std::string& plane) override;
    std::vector<VHostIOHandle> children(VHostIOHandle handle, const std::string& plane) override;
    bool conformsTo(VHostIOHandle handle, const std::string& className) override;
    std::vector<VHostIOHandle> matching(const std::string& className) override;
    std::unique_ptr<VHostATASmart> smartInterface(VHostIOHandle handle) override;

    // Used by the drive's command object.
    bool smartCommand(VHostIOHandle handle, const std::string& command, uint8_t* block, bool* exceeded);

private:
    struct Entry {
        std::string name;
        std::vector<std::string> classes;
        VHostIOValue properties;
        std::map<std::string, VHostIOHandle> parents;
        std::map<std::string, std::vector<VHostIOHandle>> children;
        bool hasSmart = false;
        Smart smart;
    };
    Entry* find(VHostIOHandle handle);
    bool checkTree(const VHostIOValue& node, int depth);
    void addTree(VHostIOHandle parent, const VHostIOValue& node);

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    int64_t m_retains = 0;
};
