#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One login item: an autostart entry of the session, named by its file.
class VHostLoginItem {
public:
    explicit VHostLoginItem(std::string entryPath) : m_entryPath(std::move(entryPath)) { }
    // The entry's file.
    const std::string& entryPath() const { return m_entryPath; }

private:
    std::string m_entryPath;
};

// The session's login items. Each item is an XDG autostart entry, a
// ".desktop" file in "$HOME/.config/autostart" whose Exec is the item's path
// and whose "X-KT-HideOnLaunch" is its hide-on-launch flag; the entries of
// other programs are items too.
//
// The list is made and used on the main thread. A watcher thread of its own
// follows the folder with inotify; the changes it sees, whoever made them, are
// reported to the change handler on the main thread, several changes that
// arrive together as one call. Dropping the list stops the watcher.
class VHostLoginItemList {
public:
    // Errors of the item operations, as the system numbers them.
    static constexpr int32_t kErrorNotFound = -43;
    static constexpr int32_t kErrorIO = -36;
    static constexpr int32_t kErrorParameter = -50;

    // The list of the session's login items; null when HOME is not set.
    static std::shared_ptr<VHostLoginItemList> createSessionLoginItems();
    ~VHostLoginItemList();

    // The autostart folder.
    const std::string& folder() const { return m_folder; }

    // The items now, in the order of their file names.
    std::vector<std::shared_ptr<VHostLoginItem>> snapshot() const;
    // The item's target path: 0, kErrorNotFound when the entry or its target
    // is gone or its Exec names no absolute path.
    int32_t resolve(const VHostLoginItem& item, std::string* path) const;
    // Adds an entry for the path at the end of the list: 0, kErrorParameter
    // for a path that is not absolute or holds a control character, or
    // kErrorIO.
    int32_t insertItemAtEnd(const std::string& path, bool hideOnLaunch);
    // Removes the item's entry: 0, kErrorNotFound or kErrorIO.
    int32_t removeItem(const VHostLoginItem& item);
    // 0, kErrorNotFound or kErrorIO.
    int32_t setHideOnLaunch(const VHostLoginItem& item, bool hide);
    // -1 when the entry has no flag or cannot be read.
    int32_t hideOnLaunch(const VHostLoginItem& item) const;

    // Called on the main thread after changes; replaces the previous handler.
    void setChangeHandler(std::function<void()> handler);

    // The text of the entry for a path (as written by insertItemAtEnd).
    static std::string entryText(const std::string& path, bool hideOnLaunch);

private:
    struct Watcher;
    explicit VHostLoginItemList(std::string folder);

    std::string m_folder;
    std::shared_ptr<Watcher> m_watcher;
};
