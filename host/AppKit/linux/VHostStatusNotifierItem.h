#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

class NSMenuItem;
class NSStatusItem;

// The application's status item as the desktop's tray shows it: a
// StatusNotifierItem on the session bus (under the name
// "org.kde.StatusNotifierItem-<pid>-1", registered with the watcher whenever
// one appears) whose menu is a dbusmenu. The tray reads the menu's layout
// (labels, enabled and visible flags, separators, submenus); its "clicked"
// event on an item is the person's choice, sent to the item as a click, and
// Activate is a click on the status item itself. Main thread only: the bus's
// calls come on the main context.
class VHostStatusNotifierItem {
public:
    // afterAct runs after the person acted, so that the answer is drawn.
    VHostStatusNotifierItem(GDBusConnection* bus, std::function<void()> afterAct);
    ~VHostStatusNotifierItem();
    VHostStatusNotifierItem(const VHostStatusNotifierItem&) = delete;
    VHostStatusNotifierItem& operator=(const VHostStatusNotifierItem&) = delete;

    // The status item shown (null: none); its menu's changes reach the tray
    // as a new layout revision.
    void update(const std::shared_ptr<NSStatusItem>& item);

private:
    static void methodCall(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
    static GVariant* property(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
        const gchar* name, GError** error, gpointer data);
    void registerWithWatcher();
    GVariant* layout(int32_t parent, int32_t depth);

    GDBusConnection* m_bus;
    std::function<void()> m_afterAct;
    std::weak_ptr<NSStatusItem> m_item;
    std::string m_shape;
    uint32_t m_revision = 1;
    std::string m_name;
    guint m_nameOwner = 0;
    guint m_watch = 0;
    guint m_itemObject = 0;
    guint m_menuObject = 0;
    // The menu's items by their number in the layout (0 is the root).
    std::vector<std::weak_ptr<NSMenuItem>> m_items;
};
